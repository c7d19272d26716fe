// The timers as probe programs see them: an update interrupt at a period set
// by the prescaler and auto-reload on the 72 MHz timer clock (APB1 at 36 MHz
// doubled), PWM waveforms on the pins with preloaded duty changes, and a
// timer clocked by another's update events.
#include "probe_harness.h"

namespace {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::Picoseconds;
using ::testing::Each;
using ::testing::ElementsAre;

// Records the level changes of one pin.
struct PinTrace {
    std::vector<std::pair<Picoseconds, bool>> edges;
    PinTrace(sim::Board& b, char port, int pin) {
        b.on_pins([this, &b, port, pin](Picoseconds t, char p, uint16_t changed) {
            if (p != port || !(changed & (1u << pin)))
                return;
            const bool high = b.pin_high(port, pin);
            if (edges.empty() || edges.back().second != high)
                edges.emplace_back(t, high);
        });
    }
    // Durations of the high phases (complete ones only).
    std::vector<Picoseconds> highs() const {
        std::vector<Picoseconds> out;
        for (size_t i = 0; i + 1 < edges.size(); ++i)
            if (edges[i].second)
                out.push_back(edges[i + 1].first - edges[i].first);
        return out;
    }
    // Times between rising edges.
    std::vector<Picoseconds> periods() const {
        std::vector<Picoseconds> out;
        Picoseconds last = 0;
        for (const auto& [t, high] : edges) {
            if (!high)
                continue;
            if (last)
                out.push_back(t - last);
            last = t;
        }
        return out;
    }
};

// Edges come from timer events, which the core sees at the end of the block
// it is in: the idle loops here are a few cycles long.
constexpr double kJitter = 100e3; // ps

::testing::Matcher<Picoseconds> about(Picoseconds t) {
    return ::testing::AllOf(::testing::Ge(t - static_cast<Picoseconds>(kJitter)),
                            ::testing::Le(t + static_cast<Picoseconds>(kJitter)));
}

TEST(TimerProbe, UpdateInterruptBlinksTheLedEveryQuarterSecond) {
    auto b = probe::load("timer_blink");
    PinTrace led(*b, 'F', 6);
    const auto r = probe::run(*b, 3 * kSecond);
    ASSERT_TRUE(r.done);
    // Eight handler runs, each finding the counter just past 0 (10 kHz
    // counting); then the timer is stopped.
    ASSERT_EQ(r.log.size(), 9u);
    EXPECT_THAT(std::vector<uint32_t>(r.log.begin(), r.log.end() - 1), Each(0u));
    EXPECT_EQ(r.log.back() & 1u, 0u);
    // The pin: low when configured, then toggled every 250 ms.
    ASSERT_EQ(led.edges.size(), 9u);
    for (size_t i = 2; i < led.edges.size(); ++i)
        EXPECT_THAT(led.edges[i].first - led.edges[i - 1].first, about(250 * kMillisecond)) << i;
    EXPECT_EQ(b->timer(2).kernel_hz(), 72'000'000u);
}

TEST(TimerProbe, PwmOnThePinsWithAPreloadedDutyChange) {
    auto b = probe::load("timer_pwm");
    PinTrace ch1(*b, 'A', 6), ch3(*b, 'B', 0);
    const auto r = probe::run(*b, 20 * kMillisecond, 10 * kMicrosecond);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(1, 2));
    b->run_for(5 * kMillisecond);

    // CH1: 1 kHz, 25 %.
    ASSERT_GE(ch1.periods().size(), 10u);
    EXPECT_THAT(ch1.periods(), Each(about(kMillisecond)));
    EXPECT_THAT(ch1.highs(), Each(about(250 * kMicrosecond)));
    // CH3: 75 % until the period after the write, then 40 %; never a pulse
    // cut short by the write in the middle of a period.
    const auto h = ch3.highs();
    ASSERT_GE(h.size(), 10u);
    size_t i = 0;
    while (i < h.size() && h[i] > 500 * kMicrosecond)
        EXPECT_THAT(h[i++], about(750 * kMicrosecond));
    EXPECT_GE(i, 6u);
    EXPECT_LE(h.size() - i, 6u);
    for (; i < h.size(); ++i)
        EXPECT_THAT(h[i], about(400 * kMicrosecond));
    EXPECT_THAT(ch3.periods(), Each(about(kMillisecond)));
}

TEST(TimerProbe, SlaveClockedByTheMastersUpdateEvents) {
    auto b = probe::load("timer_chain");
    PinTrace led(*b, 'F', 7);
    const auto r = probe::run(*b, kSecond);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0, 0, 0, 0, 0, 0));
    ASSERT_EQ(led.edges.size(), 6u); // configured low, then five toggles
    for (size_t i = 2; i < led.edges.size(); ++i)
        EXPECT_THAT(led.edges[i].first - led.edges[i - 1].first, about(10 * kMillisecond)) << i;
}

} // namespace
