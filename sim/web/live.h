// The live page's side of a run: `boardsim --web`.
//
// One simulation thread (the one that calls serve_web) owns the Run, runs it
// in slices, carries out the page's commands between slices, and publishes
// what the pages show through the Hub. The HTTP server's threads only queue
// commands and read what was published; a signal thread turns Ctrl-C and
// SIGTERM into the end of the run, which then ends as any run does (outputs
// written, statistics printed).
//
// Slices are at most Run::kSlice of virtual time, shorter at slow paces so
// that the panel moves smoothly (a slice is at most 1/60 s of wall time).
// The page's inputs act at the virtual time between two slices; a pause at
// a virtual time (run-to, step) ends its slice there: at the first
// instruction boundary from that time on, where a run with --run-for of
// that time ends too. None of this
// changes what the firmware does: the same run without a page, under any
// pace, reaches the same state at the same virtual time.
//
// With --gdb as well, the GDB server runs the board (as without the page)
// and the page watches: a debugger that halts the board shows as "halted"
// with the reason, the page may halt it too (the debugger is told, as for
// its own Ctrl-C), and resuming, stepping and resetting are the debugger's
// while it is attached. Without a debugger attached the page has the run.
//
// A run that locks up or fails (--strict) stays on the page with the fault
// until the page resets the board or the process is stopped.
#pragma once

#include "sim/run/run.h"
#include "sim/web/hub.h"
#include "sim/web/pacer.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace sim::web {

struct WebOptions {
    int port = 0;      // 0: a free port
    double pace = 1.0; // 0: as fast as the host can
    std::string version;
};

// Serves the page and runs `run` (loaded, outputs open) to its end, or until
// Ctrl-C or SIGTERM. Prints "boardsim: live view at http://127.0.0.1:PORT/"
// on standard error once the page can be loaded. Returns 0, or 2 if a server
// could not listen (the reason printed). The caller finishes the run.
int serve_web(run::Run& run, const WebOptions& options);

class LiveRun {
public:
    LiveRun(run::Run& run, Hub& hub, double pace);

    // Runs without a debugger until the end of the run or stop().
    void run();
    // Runs under a GDB server on 127.0.0.1:port (as serve_gdb does); 0, or
    // 2 if it could not listen.
    int run_with_gdb(uint16_t port, bool wait_for_attach);
    // From any thread: end the run at the next slice.
    void stop();

private:
    class WatchedTarget;
    using WallClock = Hub::WallClock;

    // One turn of the loop without a debugger: commands, state, outputs;
    // runs a slice when one is due, else waits (at most `most`). False once
    // the run is over.
    bool turn(const std::function<void()>& slice, std::chrono::milliseconds most);
    void handle_commands();
    Reply handle(const Command& c);
    void update_state();
    void publish(bool force = false);
    void publish_frame(bool force);
    Picoseconds slice_length() const;
    // The GDB path: before each of the target's slices.
    Picoseconds between_slices(Picoseconds now);
    void set_state(RunState s, std::string message = {});

    run::Run& run_;
    Hub& hub_;
    Pacer pacer_;
    SpeedMeter speed_;
    RunState state_ = RunState::Running;
    std::string message_;
    Picoseconds end_;
    Picoseconds pause_at_;
    WallClock::time_point next_due_{};
    WallClock::time_point last_status_{};
    WallClock::time_point last_frame_{};
    uint64_t last_bus_writes_ = 0;
    bool frame_published_ = false;
    bool force_frame_ = true;
    std::array<bool, 4> lit_{}; // lit at some time since the last status
    std::array<size_t, Hub::kConsoles> serial_sent_{};
    size_t can_sent_ = 0;
    SensorFault sensor_;
    uint64_t resets_ = 0;
    bool debugger_ = false;                 // attached
    std::atomic<bool> halt_request_{false}; // the page asks to halt under gdb
    std::atomic<bool> quit_{false};
    int cancel_pipe_[2] = {-1, -1};
};

} // namespace sim::web
