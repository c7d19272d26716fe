// The GDB target over the simulated STM3210E-EVAL board, and the run loop
// that boardsim's --gdb option uses.
//
// Registers are the core's (r0..r15, xPSR, MSP, PSP); memory is read and
// written as the debug port would. Flash (and its alias at 0) is not written
// by memory writes: GDB's `load` programs it through the memory map's flash
// region, page by page, and the board restarts from the new reset vector
// when the programming is done. boardsim knows only the symbols of the file
// it was started with: for other code loaded this way it names no fault
// handler, and a core spinning in one shows as a run that goes on.
// A continue runs the machine in slices of 1 ms of virtual time and polls the
// debugger between slices, so a Ctrl-C stops the board within a slice; the
// slices do not change what the board does, only where the host looks in.
//
// The run has an end in virtual time (--run-for). A continue that reaches it
// reports the "process" as exited. A debugger that detaches or hangs up
// leaves the board running on to that end; `kill` ends the run where it is.
// A reset (`monitor reset`, `run` or `start` in extended-remote mode, a
// `load`) starts a fresh run with the same length from where the clock
// stands. Without an end of its own (no --run-for) the run lasts until the
// debugger detaches, hangs up or kills it.
//
// Sleep under a debugger: while the core sleeps (WFI, WFE) through a
// continue, virtual time is paced against the wall clock (real time unless
// the pace says otherwise), so that a program waiting for its next tick
// waits as on the desk instead of spending the run's time in a moment. Only
// the wall time spent waiting changes; what the board does stays the same.
#pragma once

#include "sim/board/board.h"
#include "sim/gdb/history.h"
#include "sim/gdb/target.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::gdb {

// Called before every slice of the run with the current virtual time (the
// caller samples its outputs: GIF frames, screenshots at times); returns the
// virtual time at which it next wants to be called, so that slices end there.
using BetweenSlices = std::function<Picoseconds(Picoseconds now)>;

class BoardTarget : public Target {
public:
    static constexpr Picoseconds kSlice = kMillisecond;
    // The erase unit of the high-density parts' main flash.
    static constexpr uint32_t kFlashPage = 2048;

    BoardTarget(Board& board, Picoseconds run_end, BetweenSlices between_slices = {});

    uint32_t read_register(int n) override;
    void write_register(int n, uint32_t value) override;
    bool read_memory(uint32_t address, uint32_t length, std::vector<uint8_t>& out) override;
    bool write_memory(uint32_t address, const std::vector<uint8_t>& data,
                      std::string& error) override;
    bool flash_erase(uint32_t address, uint32_t length, std::string& error) override;
    bool flash_write(uint32_t address, const std::vector<uint8_t>& data,
                     std::string& error) override;
    bool flash_done(std::string& error) override;
    bool add_breakpoint(uint32_t address) override;
    bool remove_breakpoint(uint32_t address) override;
    bool add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) override;
    bool remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) override;
    StopInfo resume(bool single_step, bool (*interrupt_requested)(void*), void* ctx) override;
    std::string monitor(const std::string& command, bool& ok) override;
    std::string target_xml() const override;
    std::string memory_map_xml() const override;
    // With a debugger attached a BKPT halts the core instead of faulting.
    // A debugger's breakpoints and watchpoints are its own: they go when it
    // goes (it may hang up without removing them) and a new debugger starts
    // without any.
    void set_attached(bool attached) override;

    // One slice of the run with no debugger attached. False once the run is
    // over (its end reached, or the core locked up).
    bool run_slice();
    bool finished() const;

    // Virtual seconds per wall second while the core sleeps through a
    // continue; 0: as fast as the host can.
    void set_sleep_pace(double pace) { sleep_pace_ = pace; }

    // Reverse execution (sim/gdb/history.h): the debugger may go back up to
    // `window` of virtual time; runs under the debugger go at the machine's
    // speed, keeping snapshots every few milliseconds. `outputs` (may be null): the run's outputs,
    // kept to the newest history. Throws SnapshotError (one line) for a board that cannot be saved.
    void enable_reverse(Picoseconds window, OutputHistory* outputs);
    bool reverse_supported() const override { return history_ != nullptr; }
    StopInfo reverse(bool single_step, bool (*interrupt_requested)(void*), void* ctx) override;
    std::string console_text() override;

    // `monitor snapshot save|load NAME` (board_target_snapshot.cpp). A run
    // whose state the board's snapshot cannot hold (timed inputs of the
    // command line) refuses both with this line; empty: allowed.
    void refuse_snapshots(std::string why) { snapshot_refusal_ = std::move(why); }

private:
    std::string snapshot(const std::string& args, bool& ok);
    std::string snapshot_refusal_;
    void pace_sleep(uint64_t sleep_cycles_before, bool (*interrupt_requested)(void*), void* ctx);
    Picoseconds slice_end();
    // The stop for a watch hit, if it is one of the debugger's watchpoints
    // (kind and range); nullopt otherwise.
    std::optional<StopInfo> watch_stop();

    Board& board_;
    Picoseconds run_end_;
    Picoseconds budget_;    // the run's length, for a fresh run after a reset
    double sleep_pace_ = 0; // off unless the front end asks (the live page paces itself)
    double slept_s_ = 0;    // virtual time slept in this continue, and its wall start
    std::chrono::steady_clock::time_point sleep_wall_start_;
    void restart_budget();
    std::unique_ptr<History> history_;
    StopInfo recorded(bool forward, bool single_step, bool (*interrupt_requested)(void*),
                      void* ctx);
    bool peek(uint32_t address, uint32_t length, std::vector<uint8_t>& out);
    BetweenSlices between_slices_;
    std::vector<uint8_t>& staged_flash();
    std::vector<uint8_t> staged_; // flash as programmed so far; empty outside a session
    std::vector<uint32_t> breakpoints_;
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
    };
    std::vector<Watch> watches_;
};

// Runs the board to `run_end` with a GDB server on 127.0.0.1:port (0: any
// free port). It prints "boardsim: gdb server listening on 127.0.0.1:PORT"
// on stderr. With `wait_for_attach` the board stays halted at its reset
// vector until a debugger attaches; without, it runs and a debugger may
// attach at any time (the board halts then). Returns 0 when the run is over
// (end time reached, core locked up, or the debugger killed it) and 2 if the
// server could not listen (the reason printed).
// With `until_detach` the run has no end of its own and ends when the
// debugger detaches or hangs up. `sleep_pace`: see set_sleep_pace().
// Once `cancel_fd` (if not -1) is readable, the run is over too: the
// debugger is dropped, and a run that goes free stops at its next slice.
struct ServeOptions {
    bool until_detach = false;
    double sleep_pace = 1.0;
    Picoseconds reverse_window = 0;   // 0: no reverse execution
    OutputHistory* outputs = nullptr; // the run's outputs, for reverse execution
    std::string snapshot_refusal;     // non-empty: `monitor snapshot` refused with it
    int cancel_fd = -1;
};
int serve_gdb(Board& board, uint16_t port, bool wait_for_attach, Picoseconds run_end,
              BetweenSlices between_slices = {}, ServeOptions options = {});

} // namespace sim::gdb
