// Asynchronous static RAM on the FSMC, x16 with byte enables: the board's
// 1 MB IS61WV51216-class part (512K x 16) on chip select NE3.
//
// What is modelled
//   - 19 address lines A[18:0] (half-word address); the FSMC's higher lines
//     are not connected, so the part repeats every 1 MB through its 64 MB
//     region.
//   - Reads of a whole half-word; writes of the half-word, or of one byte
//     under LB# (NBL0, D7:0) or UB# (NBL1, D15:8).
//   - Contents: zero at power-on (the real part powers up with random
//     contents; a fixed value keeps runs reproducible). A system reset of
//     the microcontroller does not touch the board's SRAM.
//
// What is not modelled: the part's access time (10 ns class) against the
// FSMC timing the firmware programs; CE2/OE# sequencing; standby current.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/devices/memory_bus.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim {

class Sram : public MemoryBus, public SnapshotPart {
public:
    static constexpr uint32_t kWords = 512 * 1024;
    static constexpr uint32_t kBytes = 2 * kWords;

    Sram() : words_(kWords, 0) {}

    uint16_t bus_read(uint32_t address) override { return words_[address & (kWords - 1)]; }
    void bus_write(uint32_t address, uint16_t value, unsigned lanes) override {
        uint16_t& w = words_[address & (kWords - 1)];
        const uint16_t mask = static_cast<uint16_t>(((lanes & kLowLane) ? 0x00FF : 0) |
                                                    ((lanes & kHighLane) ? 0xFF00 : 0));
        w = static_cast<uint16_t>((w & ~mask) | (value & mask));
    }

    // Power-on: the contents are gone.
    void power_on() { std::fill(words_.begin(), words_.end(), uint16_t{0}); }

    // The contents, half-word n at byte offset 2n (for tests and the debugger).
    const std::vector<uint16_t>& words() const { return words_; }

    bool snapshot_supported() const override { return true; }
    // The words in the host's byte order, as the rest of the archive's
    // plain data (a snapshot is read by the boardsim that wrote it).
    void save(SnapshotWriter& out) const override {
        out.memory(reinterpret_cast<const uint8_t*>(words_.data()), 2 * words_.size(), 0);
    }
    void restore(SnapshotReader& in) override {
        in.memory(reinterpret_cast<uint8_t*>(words_.data()), 2 * words_.size(), 0);
    }

private:
    std::vector<uint16_t> words_;
};

} // namespace sim
