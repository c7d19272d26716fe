// Diagnostics in bounded memory: identical messages folded, different ones
// kept up to a limit and then only counted, and a --strict hook that still
// sees a problem past the limit.
#include "sim/core/diagnostics.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(Diagnostics, DifferentMessagesAreKeptUpToTheLimitThenCounted) {
    Diagnostics d;
    d.set_quiet(true);
    for (int i = 0; i < 3; ++i)
        d.guest_error("the same");
    EXPECT_EQ(d.messages().size(), 1u);
    const size_t extra = 500;
    for (size_t i = 1; i < Diagnostics::kMaxMessages + extra; ++i)
        d.info("read from " + std::to_string(i) + ": nothing there");
    EXPECT_EQ(d.messages().size(), Diagnostics::kMaxMessages);
    EXPECT_EQ(d.dropped(), extra);
    int problems = 0;
    d.on_problem([&](Diagnostics::Kind, const std::string&) {
        ++problems;
        return true;
    });
    d.guest_error("past the limit");
    EXPECT_EQ(problems, 1) << "--strict ends the run on it all the same";
}

} // namespace
} // namespace sim
