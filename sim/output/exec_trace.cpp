/*
 * Writes begin and end events to a JSON file as the run proceeds, keeping a stack of open slice
 * names per track. begin() and leave() first pass through at(), which opens or closes the whole
 * stacks when time crosses an edge of the window; the stacks are kept up outside the window too,
 * though nothing is written then. open() must come before the first event, and finish() writes the
 * closing brackets.
 */
#include "sim/output/exec_trace.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace sim {

ExecTrace::ExecTrace(std::string path, Picoseconds from, Picoseconds to)
    : path_(std::move(path)), from_(from), to_(to) {}

ExecTrace::~ExecTrace() {
    if (file_)
        std::fclose(file_);
}

bool ExecTrace::open(const std::string& process_name, std::string* error) {
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", file_);
    const auto meta = [&](const char* what, int tid, const std::string& name) {
        nlohmann::json e = {
            {"ph", "M"}, {"pid", 1}, {"tid", tid}, {"name", what}, {"args", {{"name", name}}}};
        std::fprintf(file_, "%s%s", first_ ? "" : ",\n", e.dump().c_str());
        first_ = false;
    };
    // emit() starts with a comma unconditionally, so these entries must already be in the array.
    meta("process_name", 1, process_name);
    meta("thread_name", kThread, "thread mode");
    meta("thread_name", kExceptions, "exceptions");
    meta("thread_name", kPspThreads, "PSP threads");
    return true;
}

// An end event carries no name: a viewer closes the latest open slice of its tid, so ends must
// come in reverse order of begins. A time of 1234567 ps is written as 1.234567.
void ExecTrace::emit(char phase, int track, const std::string& name, Picoseconds t) {
    // ts in microseconds, to the picosecond.
    std::fprintf(file_, ",\n{\"ph\":\"%c\",\"pid\":1,\"tid\":%d,\"ts\":%llu.%06llu", phase, track,
                 static_cast<unsigned long long>(t / kMicrosecond),
                 static_cast<unsigned long long>(t % kMicrosecond));
    if (phase == 'B')
        std::fprintf(file_, ",\"name\":%s", nlohmann::json(name).dump().c_str());
    std::fputs("}", file_);
}

// Keeps the window: the slices open when it starts begin at its start, the
// ones open when it ends end there.
void ExecTrace::at(Picoseconds t) {
    // With a window of 10 to 20 us, a slice open since 4 us begins at 10 even if the first event
    // inside comes at 12; t equal to to_ is already outside.
    const bool inside = t >= from_ && t < to_;
    if (inside == active_)
        return;
    const Picoseconds edge = inside ? from_ : to_;
    for (int track = 1; track <= 3; ++track) {
        auto& names = open_[track];
        if (inside)
            for (const auto& n : names)
                emit('B', track, n, edge);
        else
            for (size_t i = names.size(); i-- > 0;)
                emit('E', track, names[i], edge);
    }
    active_ = inside;
}

void ExecTrace::begin(int track, const std::string& name, Picoseconds t) {
    // Must precede the push, or the new slice would be written twice when t enters the window.
    at(t);
    open_[track].push_back(name);
    if (active_)
        emit('B', track, name, t);
}

void ExecTrace::call(int track, const std::string& name, Picoseconds t) {
    begin(track, name, t);
}

void ExecTrace::leave(int track, Picoseconds t) {
    at(t);
    if (open_[track].empty())
        return;
    if (active_)
        emit('E', track, open_[track].back(), t);
    open_[track].pop_back();
}

void ExecTrace::exception_entry(const std::string& label, bool from_psp, uint32_t psp,
                                bool outermost, Picoseconds t) {
    if (outermost) {
        // Only the outermost entry interrupts thread mode, so its PSP is the one to compare when
        // the handlers are done.
        entry_on_psp_ = from_psp;
        entry_psp_ = psp;
    }
    begin(kExceptions, label, t);
}

void ExecTrace::exception_return(bool to_thread_psp, uint32_t psp, bool outermost, Picoseconds t) {
    leave(kExceptions, t);
    if (!outermost || !to_thread_psp)
        return;
    // Back to thread mode on a process stack other than the one the entry
    // left: the handler switched threads.
    if (seen_psp_ && entry_on_psp_ && psp == entry_psp_)
        return;
    if (seen_psp_ && running_psp_ == psp)
        return;
    // The old slice ends at the same t as the new one begins, which keeps one slice open on this
    // track.
    if (seen_psp_)
        leave(kPspThreads, t);
    char name[32];
    std::snprintf(name, sizeof name, "PSP 0x%08X", psp);
    begin(kPspThreads, name, t);
    seen_psp_ = true;
    running_psp_ = psp;
}

bool ExecTrace::finish(Picoseconds t, std::string* error) {
    if (!file_)
        return true;
    at(t);
    if (active_)
        for (int track = 1; track <= 3; ++track)
            for (size_t i = open_[track].size(); i-- > 0;)
                emit('E', track, open_[track][i], t);
    std::fputs("\n]}\n", file_);
    const bool ok = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    // Keeps the destructor from closing the file again and makes a second finish() return true
    // without writing.
    file_ = nullptr;
    if (!ok || !closed) {
        *error = "cannot write " + path_;
        return false;
    }
    return true;
}

} // namespace sim
