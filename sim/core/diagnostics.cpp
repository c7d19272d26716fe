#include "sim/core/diagnostics.h"

#include <cstdio>

namespace sim {

void Diagnostics::report(Kind kind, const std::string& text) {
    if (muted_ || seen_.count(text))
        return;
    if (messages_.size() >= kMaxMessages) {
        if (kind != Kind::Info && kind != Kind::Warning && on_problem_)
            on_problem_(kind, text); // --strict still ends the run on it
        if (dropped_++ == 0 && !quiet_)
            std::fprintf(stderr,
                         "boardsim: %zu different messages so far: the next ones are not "
                         "shown\n",
                         kMaxMessages);
        return;
    }
    seen_.insert(text);
    messages_.push_back({kind, text});
    // A problem that the hook takes (--strict ends the run on it) is told by
    // whoever ends the run, once, with the time it ended.
    if (kind != Kind::Info && kind != Kind::Warning && on_problem_ && on_problem_(kind, text))
        return;
    if (quiet_)
        return;
    const char* tag = kind == Kind::GuestError      ? "guest error"
                      : kind == Kind::Unimplemented ? "unimplemented"
                      : kind == Kind::Reserved      ? "reserved bits"
                      : kind == Kind::Warning       ? "warning"
                                                    : "info";
    if (now_)
        std::fprintf(stderr, "boardsim: [%llu us] %s: %s\n",
                     static_cast<unsigned long long>(to_microseconds(now_())), tag, text.c_str());
    else
        std::fprintf(stderr, "boardsim: %s: %s\n", tag, text.c_str());
}

bool Diagnostics::contains(const std::string& fragment) const {
    for (const auto& m : messages_)
        if (m.text.find(fragment) != std::string::npos)
            return true;
    return false;
}

} // namespace sim
