// The board's buttons reaching EXTI handlers through the pins, AFIO_EXTICR
// and the NVIC.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(ExtiProbe, ButtonPressesRunTheirLineHandlers) {
    auto b = probe::load("exti_button");
    auto hold = [&](const char* button) {
        b->run_for(sim::kMillisecond);
        ASSERT_TRUE(b->set_button(button, true));
        b->run_for(sim::kMillisecond);
        ASSERT_TRUE(b->set_button(button, false));
    };
    hold("wakeup"); // rising edge on PA0: EXTI0
    hold("tamper"); // PC13: line 13 is not enabled (and selects port A)
    hold("key");    // falling edge on PG8: EXTI9_5
    hold("wakeup");
    const auto r = probe::run(*b, 10 * sim::kMillisecond);
    ASSERT_TRUE(r.done);
    // Releases are the other edge and run nothing.
    EXPECT_THAT(r.log, ElementsAre(1, 0xE0, 0xE8, 0xE0));
}

} // namespace
