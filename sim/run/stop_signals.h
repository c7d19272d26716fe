// SIGINT (Ctrl-C) and SIGTERM (a CI job's timeout, `kill`) end a run the
// same way for every front end: the run stops at its next slice, memories
// the firmware changed are written back, every output is finished as at the
// end of a run, and boardsim exits with 128 + the signal (130, 143). A
// second signal, for a user who does not want to wait, ends the process at
// once with the same status.
//
// The signals are taken by one thread of our own (sigwait), never by a
// handler in the middle of the simulation: install_stop_signals() blocks
// them in the calling thread, so it must run before any other thread is
// started (they inherit the mask).
#pragma once

#include <functional>

namespace sim::run {

// Starts listening (once; later calls do nothing).
void install_stop_signals();

// 0, or the first of SIGINT and SIGTERM received.
int stop_signal();
// 128 + stop_signal(), or 0 if none came.
int stop_exit_status();
// "SIGINT", "SIGTERM" (or "" if none came).
const char* stop_signal_name();
// A descriptor that becomes readable at the first signal, for front ends
// that wait in poll() (the GDB server with a debugger attached). -1 before
// install_stop_signals().
int stop_fd();

// While it lives, `action` is called (on the signals' thread) at the first
// signal, or at once if the signal came before.
class OnStop {
public:
    explicit OnStop(std::function<void()> action);
    ~OnStop();
    OnStop(const OnStop&) = delete;
    OnStop& operator=(const OnStop&) = delete;

private:
    int id_;
};

} // namespace sim::run
