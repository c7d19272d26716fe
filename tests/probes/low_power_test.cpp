// Stop and Standby as a probe program sees them: what wakes the core, the
// clock it wakes with, what Standby loses and what its reset says.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(LowPowerProbe, StopWokenByExtiStandbyByTheRtcAlarm) {
    auto b = probe::load("low_power");
    ASSERT_TRUE(b->run_to("stop_entered"));
    const sim::Picoseconds stopped = b->now();
    b->run_until(stopped + sim::kMillisecond);
    EXPECT_EQ(b->machine().sleep_depth(), sim::Machine::DeepSleep::Stop);
    // An interrupt that does not come through the EXTI does not wake it: a
    // software pend of IRQ 20 (USB_LP, unused), enabled in the NVIC.
    b->write_u32(0xE000E100, 1u << 20);
    b->write_u32(0xE000E200, 1u << 20);
    EXPECT_EQ(b->run_until(stopped + 20 * sim::kMillisecond), sim::Machine::Stop::TimeReached);
    EXPECT_EQ(b->machine().sleep_depth(), sim::Machine::DeepSleep::Stop);
    b->write_u32(0xE000E180, 1u << 20); // take it back
    b->write_u32(0xE000E280, 1u << 20);
    // WAKEUP pressed 50 ms after the stop: EXTI line 0.
    b->run_until(stopped + 50 * sim::kMillisecond);
    ASSERT_TRUE(b->set_button("wakeup", true));
    ASSERT_TRUE(b->run_to("stop_left"));
    b->set_button("wakeup", false);
    EXPECT_NEAR(sim::to_seconds(b->now() - stopped), 0.050, 20e-6);
    EXPECT_EQ(b->clock().cpu_hz(), 8'000'000u); // the HSI

    ASSERT_TRUE(b->run_to("standby_entered"));
    const sim::Picoseconds standby = b->now();
    EXPECT_TRUE(b->leds()[0]);
    b->run_until(standby + 5 * sim::kMillisecond);
    EXPECT_EQ(b->machine().sleep_depth(), sim::Machine::DeepSleep::Standby);
    EXPECT_FALSE(b->leds()[0]); // every pin floats
    const auto r = probe::run(*b, 2 * sim::kSecond);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(3,      // SBF and WUF after the wakeup
                                   0,      // SRAM lost
                                   0xBEEF, // the backup registers kept
                                   1,      // one EXTI0 interrupt ended Stop
                                   0,      // SWS: the HSI after Stop
                                   0,      // HSEON cleared by Stop
                                   0));    // CSBF, CWUF clear the flags
    ASSERT_EQ(b->resets().size(), 1u);
    EXPECT_EQ(b->resets()[0].cause, "wakeup from Standby (RTC alarm)");
    // The alarm at the 20th tick after the LSI-clocked prescaler first
    // counted down from its reset value 0x8000: 0x8001 / 40 kHz + 19 ms.
    EXPECT_NEAR(sim::to_seconds(b->resets()[0].time - standby), 0x8001 / 40000.0 + 0.019, 0.002);
}

} // namespace
