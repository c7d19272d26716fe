// --trace-insn: every instruction the core executes within a window of
// virtual time (--trace-from, --trace-to), one line each, disassembled by
// Capstone (Thumb-2, M profile):
//
//   <time in ns> <cycle> <address> <encoding> <mnemonic operands>  <function+offset>
//
// e.g. "1000123.456 72009 08000a3c f8d3 2004  ldr.w r2, [r3, #4]  <LCD_Clear+12>".
// The time and cycle are those of the block the instruction belongs to plus
// one cycle per instruction before it (the cost model charges a block as a
// whole). Passes of a loop that fast-forward charges at once are one line,
// "# N more instructions of the loop at ADDRESS, charged at once".
#pragma once

#include "sim/core/time.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace sim {

class CallTracker;

class InsnTrace {
public:
    InsnTrace(std::string path, Picoseconds from, Picoseconds to);
    ~InsnTrace();
    InsnTrace(const InsnTrace&) = delete;
    InsnTrace& operator=(const InsnTrace&) = delete;

    // `code` reads executed code; `names` names functions.
    bool open(std::function<bool(uint32_t, void*, uint32_t)> code, const CallTracker* names,
              std::string* error);
    // A block at time `t` (its cycle `cycle`): `instructions` more than the
    // block holds are fast-forwarded passes.
    void block(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycle,
               Picoseconds t, uint32_t hz);
    bool finish(std::string* error);

private:
    std::string path_;
    Picoseconds from_, to_;
    std::FILE* file_ = nullptr;
    size_t handle_ = 0; // Capstone's csh
    std::function<bool(uint32_t, void*, uint32_t)> code_;
    const CallTracker* names_ = nullptr;
    struct Skipped {
        uint32_t address, count;
        Picoseconds at;
    };
    std::optional<Skipped> skipped_;
    uint32_t count_thumb_instructions_in(uint32_t address, uint32_t size) const;
};

} // namespace sim
