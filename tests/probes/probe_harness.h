// Runs the probe programs (tests/probes/*.c) on the simulated board and
// reads back what they recorded.
#pragma once

#include "sim/board/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace probe {

inline std::string elf(const std::string& name) {
    return std::string(PROBES_DIR) + "/" + name + ".elf";
}

inline std::unique_ptr<sim::Board> load(const std::string& name, sim::BoardOptions options = {}) {
    options.quiet = true;
    auto board = std::make_unique<sim::Board>(options);
    std::string error;
    if (!board->load(elf(name), error))
        ADD_FAILURE() << error;
    return board;
}

struct Result {
    bool done = false;
    sim::Machine::Stop stop = sim::Machine::Stop::TimeReached;
    std::vector<uint32_t> log; // what the probe noted, in order
};

// Runs until the probe sets probe_done (checked every `step` of virtual
// time), the core locks up or the program exits, or `limit` passes.
inline Result run(sim::Board& b, sim::Picoseconds limit = sim::kSecond,
                  sim::Picoseconds step = 100 * sim::kMicrosecond) {
    Result r;
    const uint32_t done = b.address_of("probe_done");
    const sim::Picoseconds end = b.now() + limit;
    while (b.now() < end) {
        r.stop = b.run_until(std::min(end, b.now() + step));
        if (b.read_u32(done)) {
            r.done = true;
            break;
        }
        if (r.stop == sim::Machine::Stop::Lockup || r.stop == sim::Machine::Stop::Exited ||
            r.stop == sim::Machine::Stop::Failed)
            break; // time stands still from here
    }
    const uint32_t count = b.read_u32(b.address_of("probe_count"));
    const uint32_t log = b.address_of("probe_log");
    for (uint32_t i = 0; i < count && i < 64; ++i)
        r.log.push_back(b.read_u32(log + 4 * i));
    return r;
}

} // namespace probe
