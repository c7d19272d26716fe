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

} // namespace
