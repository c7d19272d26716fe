// The Cortex-M3 core as probe programs see it: interrupts, exceptions,
// faults, SysTick, sleep and the core's own peripherals.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(NvicProbe, SoftwarePendRunsTheHandlerOncePerPend) {
    auto b = probe::load("nvic_software_pend");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(1, 0x28, 2, 0x28, 3));
}

TEST(ResetProbe, SoftwareResetKeepsRamAndSetsTheResetFlags) {
    auto b = probe::load("system_reset");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // SFTRSTF and PINRSTF (the chip pulses NRST on an internal reset).
    EXPECT_THAT(r.log, ElementsAre(0x14));
    ASSERT_EQ(b->resets().size(), 1u);
    EXPECT_EQ(b->resets()[0].cause, "software reset (SYSRESETREQ)");
}
} // namespace
