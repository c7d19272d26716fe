// Messages about what the guest did wrong or what a model does not model.
//
// Every message is printed once (identical messages are folded), to stderr,
// prefixed with the virtual time, so that a firmware bug shows up without
// drowning the run. Tests read the collected list. Messages that differ
// (a loop over addresses that answer nothing) are kept and printed up to
// kMaxMessages; the rest are counted only, in bounded memory.
#pragma once

#include "sim/core/time.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Diagnostics {
public:
    // GuestError: the firmware did what the chip does not allow (an access
    // where nothing is, a forbidden sequence). Unimplemented: it used what
    // the simulator does not model. Reserved: it wrote reserved bits or
    // changed what must be kept at its reset value; the chip ignores most
    // such writes, and much working firmware does it (all ones to a reset
    // register). Warning: something about the image or the options worth
    // saying, that does not change the run. Info: notes.
    enum class Kind { GuestError, Unimplemented, Reserved, Warning, Info };

    // Where the time stamp comes from; unset prints no time.
    void set_time_source(std::function<Picoseconds()> now) { now_ = std::move(now); }
    void set_quiet(bool quiet) { quiet_ = quiet; }
    // While muted nothing is reported: a debugger's access to a register is
    // not the firmware's, and must neither be listed nor end a --strict run.
    void set_muted(bool muted) { muted_ = muted; }
    // Called with every new guest error, unimplemented-feature and
    // reserved-bits report. The hook returns true when it takes the problem
    // (--strict ends the run on it, and whoever ends the run tells it, once,
    // with the time it ended); false lets it be printed as usual (a
    // reserved-bits write under plain --strict).
    void on_problem(std::function<bool(Kind, const std::string&)> hook) {
        on_problem_ = std::move(hook);
    }

    void guest_error(const std::string& text) { report(Kind::GuestError, text); }
    void unimplemented(const std::string& text) { report(Kind::Unimplemented, text); }
    void reserved(const std::string& text) { report(Kind::Reserved, text); }
    void warning(const std::string& text) { report(Kind::Warning, text); }
    void info(const std::string& text) { report(Kind::Info, text); }

    void report(Kind kind, const std::string& text);

    struct Message {
        Kind kind;
        std::string text;
    };
    const std::vector<Message>& messages() const { return messages_; }
    bool contains(const std::string& fragment) const;
    static constexpr size_t kMaxMessages = 1000;
    // Messages beyond kMaxMessages: counted, not kept or printed.
    uint64_t dropped() const { return dropped_; }

private:
    std::function<Picoseconds()> now_;
    std::function<bool(Kind, const std::string&)> on_problem_;
    bool quiet_ = false;
    bool muted_ = false;
    uint64_t dropped_ = 0;
    std::set<std::string> seen_;
    std::vector<Message> messages_;
};

} // namespace sim
