// The watchdogs as probe programs see them: a system reset that keeps RAM,
// counted by the board, with the cause in RCC_CSR.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

// RCC_CSR >> 24: IWDGRSTF (bit 29) or WWDGRSTF (bit 30), with PINRSTF
// (bit 26), as the chip pulses NRST on every internal reset.
constexpr uint32_t kIwdgAndPin = 0x24;
constexpr uint32_t kWwdgAndPin = 0x44;

TEST(WatchdogProbe, IndependentWatchdogRunsOutFiveMillisecondsAfterTheLastReload) {
    auto b = probe::load("iwdg_reset");
    ASSERT_TRUE(b->run_to("reloads_stopped"));
    const sim::Picoseconds stopped = b->now();
    EXPECT_TRUE(b->resets().empty()); // forty reloads kept it quiet
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(2, 40, kIwdgAndPin));
    ASSERT_EQ(b->resets().size(), 1u);
    EXPECT_EQ(b->resets()[0].cause, "independent watchdog (IWDG)");
    // The last reload came a few instructions before the stop.
    EXPECT_GE(b->resets()[0].time, stopped + 5 * sim::kMillisecond - 10 * sim::kMicrosecond);
    EXPECT_LE(b->resets()[0].time, stopped + 5 * sim::kMillisecond);
}

TEST(WatchdogProbe, WindowWatchdogEarlyWakeupTimeoutAndWindow) {
    auto b = probe::load("wwdg_ewi");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // Three early wakeups, each at 0x40; the third one left to run out;
    // then the refresh above the window.
    EXPECT_THAT(r.log, ElementsAre(3, 0x40, kWwdgAndPin, kWwdgAndPin));
    ASSERT_EQ(b->resets().size(), 2u);
    EXPECT_EQ(b->resets()[0].cause, "window watchdog (WWDG)");
    EXPECT_EQ(b->resets()[1].cause, "window watchdog (WWDG)");
    // From the activation: three times 63 steps down to 0x40, one more to
    // 0x3F, 512 us each.
    EXPECT_NEAR(sim::to_seconds(b->resets()[0].time), (3 * 63 + 1) * 512e-6, 100e-6);
}

} // namespace
