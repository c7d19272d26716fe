// Progress is terminal decoration; only its text is checked.
#include "sim/output/progress.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(OutputProgress, FormatsVirtualTimeAgainstTheTotal) {
    Progress progress(30 * kSecond, false);
    EXPECT_EQ(progress.text(12'300 * kMillisecond), " boardsim: 12.3 s / 30.0 s virtual (41%)");
    EXPECT_EQ(progress.text(40 * kSecond), " boardsim: 40.0 s / 30.0 s virtual (100%)");
    Progress open_ended(0, true);
    EXPECT_EQ(open_ended.text(1500 * kMillisecond), " boardsim: 1.5 s virtual");
    open_ended.update(kSecond); // never prints this early, and never throws
    open_ended.finish();
}

} // namespace
} // namespace sim
