#include "sim/core/diagnostics.h"

#include <cstdio>

namespace sim {

void Diagnostics::report(Kind kind, const std::string& text) {
    if (!seen_.insert(text).second)
        return;
    messages_.push_back({kind, text});
    if (kind != Kind::Info && kind != Kind::Warning && on_problem_)
        on_problem_(kind, text);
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
