// SysTick on its own: the tick period in core cycles over a long run (the
// counter is never stepped, so a rounding slip would show as drift), and the
// counter and COUNTFLAG as software reads them between ticks.
#include "sim/periph/systick.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kCsr = 0x0, kRvr = 0x4, kCvr = 0x8, kCalib = 0xC;
constexpr uint32_t kEnable = 1, kTickInt = 2, kCoreClock = 4, kCountFlag = 1u << 16;

struct Fixture {
    sim::VirtualClock clock{72'000'000};
    std::vector<uint64_t> pends;
    sim::SysTick tick{clock, [this] { pends.push_back(clock.cycles()); },
                      [this] { return clock.cycles(); }};

    // Runs the clock from event to event until `n` ticks were pended.
    void run_ticks(size_t n) {
        while (pends.size() < n) {
            const uint64_t next = clock.next_event_cycle();
            ASSERT_NE(next, ~uint64_t{0}) << "no tick scheduled";
            clock.advance_cycles(next - clock.cycles());
            clock.run_due();
        }
    }
    void advance(uint64_t cycles) {
        clock.advance_cycles(cycles);
        clock.run_due();
    }
};

struct PeriodCase {
    const char* name;
    uint32_t reload;
    uint32_t clock_source; // kCoreClock, or 0 for the HCLK/8 reference
    uint64_t period_cycles;
};

class SysTickPeriod : public testing::TestWithParam<PeriodCase> {};

// 1 ms at 72 MHz either way: RVR 71999 on the core clock, RVR 8999 on the
// 9 MHz reference. Every one of 1,000 periods is exact.
TEST_P(SysTickPeriod, ExactOverAThousandTicks) {
    const PeriodCase& c = GetParam();
    Fixture f;
    f.tick.write(kRvr, c.reload);
    f.tick.write(kCvr, 0);
    f.tick.write(kCsr, kEnable | kTickInt | c.clock_source);
    f.run_ticks(1001);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 1; i < f.pends.size(); ++i)
        ASSERT_EQ(f.pends[i] - f.pends[i - 1], c.period_cycles) << "period " << i;
    // The first wrap: one edge loads RVR from the cleared counter, then RVR
    // edges count it down to 0.
    EXPECT_LE(f.pends[0], c.period_cycles + (c.clock_source ? 1 : 8));
    EXPECT_GE(f.pends[0], c.period_cycles);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SysTickPeriod,
                         testing::Values(PeriodCase{"CoreClock", 71999, kCoreClock, 72000},
                                         PeriodCase{"Reference", 8999, 0, 72000},
                                         PeriodCase{"ShortReload", 1, kCoreClock, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SysTick, CounterAndCountFlagBetweenTicks) {
    Fixture f;
    f.tick.write(kRvr, 999);
    f.tick.write(kCvr, 0);
    f.tick.write(kCsr, kEnable | kCoreClock); // no TICKINT: nothing is pended
    f.advance(1);                             // the first edge loads RVR
    EXPECT_EQ(f.tick.read(kCvr), 999u);
    f.advance(499);
    EXPECT_EQ(f.tick.read(kCvr), 500u);
    EXPECT_EQ(f.tick.read(kCsr) & kCountFlag, 0u);
    f.advance(500); // reaches 0: COUNTFLAG, read once
    EXPECT_EQ(f.tick.read(kCvr), 0u);
    EXPECT_NE(f.tick.read(kCsr) & kCountFlag, 0u);
    EXPECT_EQ(f.tick.read(kCsr) & kCountFlag, 0u);
    f.advance(1); // reload
    EXPECT_EQ(f.tick.read(kCvr), 999u);
    f.advance(5000); // five more wraps, one flag
    EXPECT_NE(f.tick.read(kCsr) & kCountFlag, 0u);
    f.advance(3000);
    f.tick.write(kCvr, 123); // any write clears the counter and the flag
    EXPECT_EQ(f.tick.read(kCvr), 0u);
    EXPECT_EQ(f.tick.read(kCsr) & kCountFlag, 0u);
    EXPECT_TRUE(f.pends.empty());
    EXPECT_EQ(f.tick.read(kCalib), sim::SysTick::kCalib);
}

TEST(SysTick, NoEventUntilSomeoneWaitsForIt) {
    // Without TICKINT nothing visible happens unprompted: no event is kept
    // scheduled, so an enabled SysTick costs nothing until it is read.
    Fixture f;
    f.tick.write(kRvr, 71999);
    f.tick.write(kCsr, kEnable | kCoreClock);
    EXPECT_EQ(f.clock.next_event_cycle(), ~uint64_t{0});
    // A read of CSR with COUNTFLAG clear: a loop polling the flag. The wrap
    // that sets it is an event from then on (once), so the loop waits for
    // an event and its reads change nothing until then.
    EXPECT_EQ(f.tick.read(kCsr) & kCountFlag, 0u);
    EXPECT_EQ(f.clock.next_event_cycle(), 72000u);
    EXPECT_TRUE(f.tick.countflag_clear());
    f.clock.advance_cycles(72000);
    f.clock.run_due();
    EXPECT_FALSE(f.tick.countflag_clear());
    EXPECT_EQ(f.clock.next_event_cycle(), ~uint64_t{0});
    EXPECT_EQ(f.tick.read(kCsr) & kCountFlag, kCountFlag);
    EXPECT_TRUE(f.pends.empty());
    f.tick.write(kCsr, kEnable | kTickInt | kCoreClock);
    EXPECT_NE(f.clock.next_event_cycle(), ~uint64_t{0});
}

} // namespace
