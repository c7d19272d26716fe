// Messages about what the guest did wrong or what a model does not model.
//
// Every message is printed once (identical messages are folded), to stderr,
// prefixed with the virtual time, so that a firmware bug shows up without
// drowning the run. Tests read the collected list.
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
    // Called with every new guest error, unimplemented-feature and
    // reserved-bits report (--strict ends the run on the first of the first
    // two, --strict=reserved on any).
    void on_problem(std::function<void(Kind, const std::string&)> hook) {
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

private:
    std::function<Picoseconds()> now_;
    std::function<void(Kind, const std::string&)> on_problem_;
    bool quiet_ = false;
    std::set<std::string> seen_;
    std::vector<Message> messages_;
};

} // namespace sim
