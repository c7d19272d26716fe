// Reverse execution for the debugger: an execution log of the last stretch
// of the run, instruction by instruction, as GDB's own "record full" keeps
// one, served through the remote protocol's bs and bc.
//
// While a debugger runs the board forward with a reverse window, the board
// runs one instruction at a time (Machine::step; an exception entry is a
// step of its own, stopped at the handler's first instruction), and each
// step leaves an entry: every core register as it was before the step, and the RAM bytes
// the step changed as they were before it (the instruction's own stores,
// decoded; on a step that takes an exception, every byte of RAM that
// differs, found against a copy of RAM, which covers the stacking and
// anything else that changed meanwhile). Going back swaps an entry's
// registers and bytes with the machine's; going forward again swaps them
// back, so one entry serves both directions. At the end of the log the
// board runs on for real.
//
// The log is a ring: entries older than the window of virtual time (or
// past kMaxEntries, two million instructions) are dropped, and going back to the oldest entry
// stops with "replaylog:begin" (gdb: "No more reverse-execution history").
//
// Breakpoints stop it in both directions, write and access watchpoints on
// the stores it logged; read watchpoints only going forward for real (the
// log keeps what changed, not what was read).
//
// What going back does not rewind: the peripherals and devices, the
// virtual clock and what the board sent out (they stay as at the end of
// the log, and the debugger reads them as they are there); RAM that a
// step changed without a store of its own and without an exception (a DMA
// transfer between two exception-free steps) is found only at the next
// exception. A write from the debugger while in the past ends the log
// there: the run goes on for real from that point, with the peripherals as
// they were at the end.
#pragma once

#include "sim/core/machine.h"
#include "sim/gdb/target.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sim::gdb {

class Recorder {
public:
    struct WatchRange {
        uint32_t address, length;
        WatchKind kind;
    };
    // At most this many entries (about 150 bytes each: some 300 MB).
    static constexpr size_t kMaxEntries = 2'000'000;

    Recorder(Machine& machine, Picoseconds window);

    // In the past: some entries can be gone forward again.
    bool replaying() const { return position_ < log_.size(); }
    size_t entries() const { return log_.size(); }
    // One line for the debugger: how many instructions the log holds, the
    // virtual times it spans and where in it the board stands.
    std::string describe() const;
    // Forgets the log (a reset, a debugger's write in the past).
    void clear();
    void truncate_here();

    struct Env {
        const std::vector<uint32_t>* breakpoints;
        const std::vector<WatchRange>* watches;
        bool (*interrupt_requested)(void*);
        void* ctx;
        // Called now and then while running live (outputs, pacing); true
        // when the run's end is reached.
        std::function<bool()> live_slice;
    };
    StopInfo forward(bool single_step, const Env& env);
    StopInfo backward(bool single_step, const Env& env);

private:
    static constexpr int kRegs =
        23; // R0..R15, XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL
    struct Entry {
        uint32_t regs[kRegs];
        // (address, length, bytes...) records of RAM.
        std::vector<uint8_t> memory;
        Picoseconds time;
    };
    void capture_registers(uint32_t regs[kRegs]) const;
    void swap(Entry& e);
    enum class Live { Stepped, Slept, Ended };
    Live step_live(Entry& e, const Env& env, StopInfo& stop);
    void diff_ram(Entry& e);
    void add_bytes(Entry& e, uint32_t address, uint32_t length);
    bool hits(const Entry& e, uint32_t pc_before, const Env& env, bool forward,
              StopInfo& stop) const;
    void trim();

    Machine& m_;
    Picoseconds window_;
    std::deque<Entry> log_;
    size_t position_ = 0;         // entries before it are in the past of the machine's state
    std::vector<uint8_t> shadow_; // RAM as of the last step
    bool shadow_valid_ = false;
};

} // namespace sim::gdb
