// --trace-exec: what the firmware ran, as a Chrome trace-event JSON file
// (the "JSON Array/Object Format" that Perfetto's UI and chrome://tracing
// open): the functions entered and left, from the image's symbols, and the
// exceptions taken, with virtual times.
//
// Tracks (threads of process 1):
//   1 "thread mode"  the functions of thread mode, nested as called
//   2 "exceptions"   each exception taken ("SysTick", "IRQ 28 (TIM2)") with
//                    the functions of its handler inside; one that preempts
//                    another nests inside it
//   3 "PSP threads"  for an RTOS: the thread running in thread mode, named
//                    by its process stack pointer, from one switch to the
//                    next (a return to thread mode on the PSP with another
//                    PSP than the entry left: PendSV's context switch)
// Times are microseconds of virtual time ("ts"); every slice that begins
// ends (the ones still open at the end of the run or of the window end
// there). Within --trace-from/--trace-to only the window is written, and
// the slices open at its start begin there.
#pragma once

#include "sim/core/time.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

class ExecTrace {
public:
    ExecTrace(std::string path, Picoseconds from, Picoseconds to);
    ~ExecTrace();
    ExecTrace(const ExecTrace&) = delete;
    ExecTrace& operator=(const ExecTrace&) = delete;

    bool open(const std::string& process_name, std::string* error);

    void call(int track, const std::string& name, Picoseconds t);
    void leave(int track, Picoseconds t);
    // An exception entry on track 2 with the PSP state of the entry, and its
    // return.
    void exception_entry(const std::string& label, bool from_psp, uint32_t psp, bool outermost,
                         Picoseconds t);
    void exception_return(bool to_thread_psp, uint32_t psp, bool outermost, Picoseconds t);
    // Ends the open slices and the file; false with the reason if it could
    // not be written.
    bool finish(Picoseconds t, std::string* error);

    static constexpr int kThread = 1, kExceptions = 2, kPspThreads = 3;

private:
    void at(Picoseconds t);
    void emit(char phase, int track, const std::string& name, Picoseconds t);
    void begin(int track, const std::string& name, Picoseconds t);

    std::string path_;
    Picoseconds from_, to_;
    std::FILE* file_ = nullptr;
    bool active_ = false, first_ = true;
    std::vector<std::string> open_[4]; // the open slices of each track
    uint32_t entry_psp_ = 0;
    bool entry_on_psp_ = false;
    bool seen_psp_ = false;
    uint32_t running_psp_ = 0;
};

} // namespace sim
