// Timer model: the time base against RM0008's worked figures (period =
// (PSC+1)(ARR+1)/f, centre-aligned 2*ARR, repetition), preload and update
// event rules, compare modes and PWM on the outputs, the advanced timers'
// output control, triggers between timers, and that the model schedules only
// what can be seen.
#include "sim/periph/timer.h"
#include "sim/periph/timer_registers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {
namespace {

using namespace timer_regs;

struct Edge {
    int output;
    std::optional<bool> level;
    Picoseconds at;
};

// One timer on a bare clock; records output edges, interrupt-line rises and
// DMA request pulses with their exact times.
struct TimerBench {
    Diagnostics diag;
    VirtualClock clock{72'000'000};
    Timer tim;
    uint32_t hz; // 8 MHz unless a test says otherwise: 125 ns ticks, exact in ps
    std::vector<Edge> edges;
    std::vector<Picoseconds> irq_rises;
    std::vector<std::pair<std::string, Picoseconds>> dma;

    explicit TimerBench(Timer::Kind kind = Timer::Kind::General, const char* name = "TIM2",
                        uint32_t kernel_hz = 8'000'000)
        : tim(name, kind, clock, &diag), hz(kernel_hz) {
        diag.set_quiet(true);
        tim.clock_hz = [this] { return hz; };
        tim.on_output = [this](int o, std::optional<bool> level, Picoseconds at) {
            edges.push_back({o, level, at});
        };
        tim.irq_line(kind == Timer::Kind::Advanced ? "UP" : "")->connect([this](bool level) {
            if (level)
                irq_rises.push_back(clock.event_now());
        });
        for (const char* role : {"UP", "CH1", "CH2", "CH3", "CH4", "TRIG", "COM"})
            if (Line* l = tim.dma_line(role))
                l->connect([this, role](bool level) {
                    if (level)
                        dma.emplace_back(role, clock.event_now());
                });
        tim.reset();
    }
    void w(uint32_t offset, uint32_t value) { tim.write(offset, 4, value); }
    uint32_t r(uint32_t offset) { return tim.read(offset, 4); }
    void run(Picoseconds dt) { clock.advance_time(dt); }
    // Runs until `n` update interrupts have been raised, clearing UIF as a
    // handler would; returns their times.
    std::vector<Picoseconds> updates(size_t n, Picoseconds step) {
        irq_rises.clear();
        for (int guard = 0; irq_rises.size() < n && guard < 1'000'000; ++guard) {
            run(step);
            if (r(kSr) & kUif)
                w(kSr, ~uint32_t{kUif});
        }
        return irq_rises;
    }
    // Edges of one output, as (time, level).
    std::vector<std::pair<Picoseconds, bool>> edges_of(int o) const {
        std::vector<std::pair<Picoseconds, bool>> out;
        for (const auto& e : edges)
            if (e.output == o && e.level)
                out.emplace_back(e.at, *e.level);
        return out;
    }
};

Picoseconds ticks(uint64_t n, uint64_t hz = 8'000'000) {
    return cycle_start(n, hz); // as the timer and the core round (sim/core/time.h)
}

TEST(TimerTimeBase, UpdatePeriodIsPrescalerTimesReloadOverTheClock) {
    struct Case {
        uint32_t hz, psc, arr;
        Picoseconds period;
    };
    const Case cases[] = {
        {72'000'000, 7199, 9999, kSecond},            // RM0008's 1 s at 72 MHz
        {72'000'000, 71, 999, kMillisecond},          // the classic 1 ms tick
        {36'000'000, 0, 35999, kMillisecond},         // no prescaler
        {72'000'000, 7199, 2499, 250 * kMillisecond}, // the blink probe's period
        {8'000'000, 7, 0, kMicrosecond},              // ARR = 0: blocked (no update)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PSC " + std::to_string(c.psc) + " ARR " + std::to_string(c.arr));
        TimerBench b;
        b.hz = c.hz;
        b.tim.clock_changed();
        b.w(kPsc, c.psc);
        b.w(kArr, c.arr);
        b.w(kEgr, kUif); // load PSC now
        b.w(kSr, 0);
        b.w(kDier, kUif);
        const Picoseconds start = b.clock.now();
        b.w(kCr1, kCen);
        if (c.arr == 0) {
            b.run(kMillisecond);
            EXPECT_TRUE(b.irq_rises.empty());
            EXPECT_EQ(b.r(kCnt), 0u);
            continue;
        }
        const auto t = b.updates(3, c.period / 10);
        ASSERT_EQ(t.size(), 3u);
        // The first update a period after the start (within a tick of the
        // start's phase), then exactly one period apart.
        EXPECT_NEAR(static_cast<double>(t[0] - start), static_cast<double>(c.period),
                    static_cast<double>(ticks(1, c.hz)));
        EXPECT_EQ(t[1] - t[0], c.period);
        EXPECT_EQ(t[2] - t[1], c.period);
    }
}

// The core clock and TIMxCLK come from the same HCLK edges (TIMxCLK is HCLK
// or HCLK / 2, 4, 8), so a counter started at any core cycle counts exactly
// the kernel clocks that begin after it, and its update and compare events
// fall on the core cycles of those clocks. At 72 MHz a cycle is 13 888.9 ps:
// most cycles begin between two picoseconds, and the core and the timer must
// round those instants alike for the counter the core reads and the event
// the clock runs to agree with the cycle count.
TEST(TimerTimeBase, ACounterStartedAtAnyCoreCycleCountsItsCyclesExactly) {
    constexpr uint64_t kCore = 72'000'000;
    constexpr uint32_t kArrValue = 9, kCcr1Value = 4;
    for (const uint64_t divider : {1u, 2u}) {
        for (uint64_t start = 1; start <= 40; ++start) {
            SCOPED_TRACE("TIMxCLK = HCLK / " + std::to_string(divider) + ", CEN at cycle " +
                         std::to_string(start));
            TimerBench b(Timer::Kind::General, "TIM2", static_cast<uint32_t>(kCore / divider));
            b.w(kArr, kArrValue);
            b.w(kCcr1, kCcr1Value);
            b.w(kCcmr1, kToggle << 4);
            b.w(kDier, kUif | kCc1if);
            b.clock.advance_cycles(start);
            b.clock.run_due();
            b.w(kCr1, kCen);
            // The kernel clocks begun by `start` (its edges are at the
            // multiples of `divider` cycles from the timer's origin, cycle 0).
            const uint64_t base = start / divider;
            const auto cycle_of_tick = [&](uint64_t tick) { return (base + tick) * divider; };
            // Its first event is the compare match, the tick at which CNT
            // becomes CCR1, then the update, when CNT wraps from ARR to 0.
            EXPECT_EQ(b.tim.next_event(), b.clock.time_at_cycle(cycle_of_tick(kCcr1Value)));
            const uint64_t update = cycle_of_tick(kArrValue + 1);
            std::vector<uint32_t> seen, expected;
            for (uint64_t c = start; c <= update; ++c) {
                b.clock.advance_cycles(c - b.clock.cycles());
                b.clock.run_due();
                seen.push_back(b.r(kCnt));
                expected.push_back(static_cast<uint32_t>((c / divider - base) % (kArrValue + 1)));
                if (b.r(kSr))
                    b.w(kSr, 0); // as the handler would, so that the line can rise again
            }
            EXPECT_EQ(seen, expected);
            EXPECT_EQ(b.irq_rises,
                      (std::vector<Picoseconds>{b.clock.time_at_cycle(cycle_of_tick(kCcr1Value)),
                                                b.clock.time_at_cycle(update)}));
            // And the next match is due at its cycle too.
            EXPECT_EQ(b.clock.cycle_at(b.tim.next_event()), update + divider * kCcr1Value);
        }
    }
}

TEST(TimerTimeBase, OneMillisecondUpdatesNeverDrift) {
    TimerBench b(Timer::Kind::General, "TIM2", 72'000'000);
    b.w(kPsc, 71);
    b.w(kArr, 999);
    b.w(kEgr, kUif);
    b.w(kSr, 0);
    b.w(kDier, kUde); // a DMA request per update: one event each
    b.w(kCr1, kCen);
    b.run(kSecond + kMicrosecond);
    ASSERT_EQ(b.dma.size(), 1000u);
    // 72,000 timer clocks apart, to the picosecond, for a whole second.
    for (size_t i = 1; i < b.dma.size(); ++i)
        ASSERT_EQ(b.dma[i].second - b.dma[i - 1].second, kMillisecond) << i;
    EXPECT_EQ(b.dma.back().second - b.dma.front().second, 999 * kMillisecond);
}

TEST(TimerTimeBase, CountsUpDownAndCentreAligned) {
    struct Case {
        uint32_t cr1;
        std::vector<uint32_t> cnt; // CNT after 1, 2, ... counter clocks
    };
    // ARR = 3, no prescaler.
    const Case cases[] = {
        {kCen, {1, 2, 3, 0, 1, 2, 3, 0}},
        {kCen | kDir, {2, 1, 0, 3, 2, 1, 0, 3}},                     // from ARR after UG
        {kCen | (1u << kCmsShift), {1, 2, 3, 2, 1, 0, 1, 2}},        // period 2*ARR
        {kCen | (3u << kCmsShift) | kDir, {1, 2, 3, 2, 1, 0, 1, 2}}, // DIR ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("CR1 " + std::to_string(c.cr1));
        TimerBench b;
        b.hz = 1'000'000; // one tick per microsecond
        b.tim.clock_changed();
        b.w(kArr, 3);
        b.w(kCr1, c.cr1 & ~kCen);
        b.w(kEgr, kUif);
        b.w(kCr1, c.cr1);
        std::vector<uint32_t> seen;
        for (size_t i = 0; i < c.cnt.size(); ++i) {
            b.run(kMicrosecond);
            seen.push_back(b.r(kCnt));
        }
        EXPECT_EQ(seen, c.cnt);
    }
}

TEST(TimerTimeBase, DirectionReadsBackInCentreAlignedMode) {
    TimerBench b;
    b.hz = 1'000'000;
    b.tim.clock_changed();
    b.w(kArr, 10);
    b.w(kCr1, kCen | (2u << kCmsShift));
    b.run(12 * kMicrosecond); // past the top: counting down at 8
    EXPECT_EQ(b.r(kCnt), 8u);
    EXPECT_TRUE(b.r(kCr1) & kDir);
    b.run(10 * kMicrosecond); // 0 at 20, up again at 2
    EXPECT_EQ(b.r(kCnt), 2u);
    EXPECT_FALSE(b.r(kCr1) & kDir);
}

TEST(TimerTimeBase, CentreAlignedUpdatesAtOverflowAndUnderflow) {
    TimerBench b;
    b.w(kArr, 1000);
    b.w(kCr1, kCen | (3u << kCmsShift));
    b.w(kDier, kUde);
    b.run(ticks(4000) + 1);
    ASSERT_EQ(b.dma.size(), 4u);
    EXPECT_EQ(b.dma[2].second - b.dma[0].second, ticks(2000)); // period 2*ARR
    EXPECT_EQ(b.dma[1].second - b.dma[0].second, ticks(1000));
}

TEST(TimerTimeBase, CompareFlagsFollowTheCentreAlignedMode) {
    // CMS 1: CCxIF only counting down; 2: only up; 3: both.
    for (int cms = 1; cms <= 3; ++cms) {
        SCOPED_TRACE(cms);
        TimerBench b;
        b.hz = 1'000'000;
        b.tim.clock_changed();
        b.w(kArr, 100);
        b.w(kCcr1, 30);
        b.w(kCr1, kCen | static_cast<uint32_t>(cms << kCmsShift));
        b.run(50 * kMicrosecond); // 30 passed going up
        EXPECT_EQ((b.r(kSr) & kCc1if) != 0, cms != 1);
        b.w(kSr, 0);
        b.run(130 * kMicrosecond); // 30 passed going down at 170
        EXPECT_EQ((b.r(kSr) & kCc1if) != 0, cms != 2);
    }
}

TEST(TimerTimeBase, RepetitionCounterDividesTheUpdates) {
    TimerBench b(Timer::Kind::Advanced, "TIM1");
    b.w(kArr, 99);
    b.w(kRcr, 3);
    b.w(kEgr, kUif); // REP_CNT loads from RCR
    b.w(kDier, kUde);
    b.w(kCr1, kCen);
    b.run(ticks(1200) + 1);
    ASSERT_EQ(b.dma.size(), 3u); // every (RCR+1)(ARR+1) = 400 clocks
    EXPECT_EQ(b.dma[1].second - b.dma[0].second, ticks(400));
    // Centre-aligned, both overflow and underflow count: RCR = 1 makes one
    // update per full period of 2*ARR.
    TimerBench c(Timer::Kind::Advanced, "TIM1");
    c.w(kArr, 100);
    c.w(kRcr, 1);
    c.w(kCr1, 1u << kCmsShift);
    c.w(kEgr, kUif);
    c.w(kDier, kUde);
    c.w(kCr1, kCen | (1u << kCmsShift));
    c.run(ticks(800) + 1);
    ASSERT_EQ(c.dma.size(), 4u);
    EXPECT_EQ(c.dma[1].second - c.dma[0].second, ticks(200));
    EXPECT_EQ(c.r(kCnt), 0u); // the update comes at the underflow
}

TEST(TimerTimeBase, ClockChangeWhileRunningTakesEffectAtOnce) {
    TimerBench b(Timer::Kind::General, "TIM2", 72'000'000);
    b.w(kPsc, 1);
    b.w(kArr, 35'999); // 1 ms at 72 MHz
    b.w(kEgr, kUif);
    b.w(kDier, kUde);
    b.w(kCr1, kCen);
    b.run(kMillisecond + kMicrosecond / 2); // one update
    ASSERT_EQ(b.dma.size(), 1u);
    b.run(kMillisecond / 2 - kMicrosecond / 2); // CNT = 18,000 at 1.5 ms
    EXPECT_EQ(b.r(kCnt), 18'000u);
    b.hz = 36'000'000; // the other half of the period now takes 1 ms
    b.tim.clock_changed();
    b.run(kMillisecond + kMicrosecond);
    ASSERT_EQ(b.dma.size(), 2u);
    EXPECT_EQ(b.dma[1].second, kMillisecond * 5 / 2);
    b.hz = 0; // RCC stops the clock: the counter holds
    b.tim.clock_changed();
    const uint32_t held = b.r(kCnt);
    b.run(10 * kMillisecond);
    EXPECT_EQ(b.r(kCnt), held);
}

TEST(TimerUpdate, PreloadedRegistersWaitForTheUpdateEvent) {
    struct Case {
        const char* what;
        uint32_t cr1;
        Picoseconds second_period; // after ARR 999 -> 499 written mid-period
    };
    const Case cases[] = {
        {"ARR preloaded", kCen | kArpe, ticks(1000)},
        {"ARR direct", kCen, ticks(500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimerBench b;
        b.w(kArr, 999);
        b.w(kDier, kUde);
        b.w(kCr1, c.cr1);
        b.run(ticks(1000) + 1);
        ASSERT_EQ(b.dma.size(), 1u);
        b.run(ticks(100));
        b.w(kArr, 499); // at CNT = 100
        b.run(ticks(2000));
        ASSERT_GE(b.dma.size(), 3u);
        EXPECT_EQ(b.dma[1].second - b.dma[0].second, c.second_period);
        EXPECT_EQ(b.dma[2].second - b.dma[1].second, ticks(500));
    }
}

TEST(TimerUpdate, PrescalerChangesAtTheUpdateEventOrAtUg) {
    TimerBench b;
    b.w(kArr, 99);
    b.w(kDier, kUde);
    b.w(kCr1, kCen);
    b.run(ticks(50));
    b.w(kPsc, 1); // halves the count rate from the next update on
    b.run(ticks(50) + 1);
    ASSERT_EQ(b.dma.size(), 1u);
    b.run(ticks(400));
    ASSERT_EQ(b.dma.size(), 3u);
    EXPECT_EQ(b.dma[1].second - b.dma[0].second, ticks(200));
    b.w(kPsc, 3);
    b.w(kEgr, kUif); // now (at tick 500), and the counter restarts from 0
    EXPECT_EQ(b.r(kCnt), 0u);
    ASSERT_EQ(b.dma.size(), 4u);
    b.run(ticks(401));
    ASSERT_EQ(b.dma.size(), 5u);
    EXPECT_EQ(b.dma[4].second, ticks(900)); // 100 counts of 4 ticks
}

TEST(TimerUpdate, UgUrsAndUdis) {
    struct Case {
        uint32_t cr1;
        bool uif_on_ug, uif_on_overflow, preload_on_overflow;
    };
    const Case cases[] = {
        {0, true, true, true},
        {kUrs, false, true, true},    // only overflow/underflow set UIF
        {kUdis, false, false, false}, // no update event at all
        {kUdis | kUrs, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("CR1 " + std::to_string(c.cr1));
        TimerBench b;
        b.hz = 1'000'000;
        b.tim.clock_changed();
        b.w(kCr1, c.cr1 | kArpe);
        b.w(kArr, 9);
        b.w(kCnt, 5);
        b.w(kEgr, kUif);
        EXPECT_EQ(b.r(kCnt), 0u); // UG clears the counter even with UDIS
        EXPECT_EQ((b.r(kSr) & kUif) != 0, c.uif_on_ug);
        b.w(kSr, 0);
        b.w(kCr1, c.cr1 | kArpe | kCen);
        b.run(ticks(0xFFFF, 1'000'000) + 1); // with UDIS the shadow ARR is still 0xFFFF
        b.w(kArr, 4);
        b.run(ticks(20, 1'000'000));
        EXPECT_EQ((b.r(kSr) & kUif) != 0, c.uif_on_overflow);
        EXPECT_EQ(b.tim.state().arr_active, c.preload_on_overflow ? 4u : 0xFFFFu);
    }
}

TEST(TimerUpdate, OnePulseModeStopsAtTheUpdate) {
    TimerBench b;
    b.hz = 1'000'000;
    b.tim.clock_changed();
    // RM0008's one-pulse example: PWM2, the pulse from CCR1 to ARR.
    b.w(kCcr1, 40);
    b.w(kArr, 99);
    b.w(kCcmr1, kPwm2 << 4 | 0x08);
    b.w(kCcer, kCce);
    b.w(kEgr, kUif);
    b.w(kSr, 0);
    const Picoseconds start = b.clock.now();
    b.w(kCr1, kCen | kOpm);
    b.run(kMillisecond);
    EXPECT_FALSE(b.r(kCr1) & kCen);
    EXPECT_EQ(b.r(kCnt), 0u);
    EXPECT_TRUE(b.r(kSr) & kUif);
    const auto e = b.edges_of(0);
    ASSERT_EQ(e.size(), 3u); // low at enable, high at 40, low at 100
    EXPECT_FALSE(e[0].second);
    EXPECT_EQ(e[1].first - start, 40 * kMicrosecond);
    EXPECT_TRUE(e[1].second);
    EXPECT_EQ(e[2].first - start, 100 * kMicrosecond);
    EXPECT_FALSE(e[2].second);
    EXPECT_EQ(b.tim.next_event(), VirtualClock::kNever);
}

// TIM1's one-pulse mode with the repetition counter: CEN clears at the
// update event, which comes only when the repetition counter has run out,
// so RCR = N gives N + 1 pulses (RM0008: "the counter stops counting at
// the next update event").
TEST(TimerUpdate, OnePulseModeOfAnAdvancedTimerCountsItsRepetitions) {
    for (const uint32_t rcr : {0u, 2u}) {
        SCOPED_TRACE("RCR " + std::to_string(rcr));
        TimerBench b(Timer::Kind::Advanced, "TIM1", 1'000'000);
        b.tim.clock_changed();
        b.w(kCcr1, 40);
        b.w(kArr, 99);
        b.w(kRcr, rcr);
        b.w(kCcmr1, kPwm2 << 4 | 0x08);
        b.w(kCcer, kCce);
        b.w(kBdtr, kMoe);
        b.w(kEgr, kUif); // loads REP_CNT from RCR
        b.w(kSr, 0);
        const Picoseconds start = b.clock.now();
        b.w(kCr1, kCen | kOpm);
        b.run((rcr + 1) * 100 * kMicrosecond - kMicrosecond);
        EXPECT_TRUE(b.r(kCr1) & kCen) << "still counting before the last period ends";
        b.run(2 * kMillisecond);
        EXPECT_FALSE(b.r(kCr1) & kCen);
        EXPECT_EQ(b.r(kCnt), 0u);
        std::vector<Picoseconds> rises, falls;
        for (const auto& [at, high] : b.edges_of(0))
            (high ? rises : falls).push_back(at - start);
        ASSERT_EQ(rises.size(), rcr + 1);
        ASSERT_EQ(falls.size(), rcr + 2); // low at enable, then at each update
        for (uint32_t i = 0; i <= rcr; ++i) {
            EXPECT_EQ(rises[i], (100 * i + 40) * kMicrosecond);
            EXPECT_EQ(falls[i + 1], 100 * (i + 1) * kMicrosecond); // falls[0]: low at enable
        }
    }
}

TEST(TimerCompare, PwmWaveformsOnTheOutput) {
    struct Case {
        const char* what;
        uint32_t mode, ccer, cr1, ccr;
        Picoseconds high, low; // of one period; 0 = constant level
        bool constant_level;
    };
    // ARR = 99, 1 MHz: a 100 us period (edge-aligned), 198 us centre-aligned.
    const Case cases[] = {
        {"PWM1 25%", kPwm1, kCce, 0, 25, 25 * kMicrosecond, 75 * kMicrosecond, false},
        {"PWM2 25%", kPwm2, kCce, 0, 25, 75 * kMicrosecond, 25 * kMicrosecond, false},
        {"PWM1 inverted", kPwm1, kCce | kCcp, 0, 25, 75 * kMicrosecond, 25 * kMicrosecond, false},
        {"PWM1 down", kPwm1, kCce, kDir, 25, 26 * kMicrosecond, 74 * kMicrosecond, false},
        {"PWM1 centre", kPwm1, kCce, 1u << kCmsShift, 33, 66 * kMicrosecond, 132 * kMicrosecond,
         false},
        {"PWM1 CCR > ARR", kPwm1, kCce, 0, 100, 0, 0, true},
        {"PWM1 CCR 0", kPwm1, kCce, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimerBench b;
        b.hz = 1'000'000;
        b.tim.clock_changed();
        b.w(kArr, 99);
        b.w(kCcmr1, c.mode << 4 | 0x08);
        b.w(kCcr1, c.ccr);
        b.w(kCcer, c.ccer);
        b.w(kCr1, c.cr1);
        b.w(kEgr, kUif);
        b.edges.clear();
        b.w(kCr1, c.cr1 | kCen);
        b.run(kMillisecond);
        const auto e = b.edges_of(0);
        if (c.high == 0) {
            // A constant level: at most the one set when the counter started.
            EXPECT_LE(e.size(), 1u);
            EXPECT_EQ(*b.tim.output(0), c.constant_level);
            continue;
        }
        ASSERT_GE(e.size(), 6u);
        for (size_t i = 2; i + 1 < e.size(); ++i) {
            const Picoseconds len = e[i + 1].first - e[i].first;
            EXPECT_EQ(len, e[i].second ? c.high : c.low) << "edge " << i;
        }
    }
}

TEST(TimerCompare, MatchModesSetClearAndToggleTheReference) {
    struct Case {
        uint32_t mode;
        std::vector<bool> after_each_match; // output after 1, 2, 3 periods
    };
    const Case cases[] = {
        {kActiveOnMatch, {true, true, true}},
        {kInactiveOnMatch, {false, false, false}},
        {kToggle, {true, false, true}},
        {kFrozen, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TimerBench b;
        b.hz = 1'000'000;
        b.tim.clock_changed();
        b.w(kArr, 9);
        b.w(kCcr1, 5);
        b.w(kCcmr1, c.mode << 4);
        b.w(kCcer, kCce);
        b.w(kCr1, kCen);
        std::vector<bool> seen;
        for (int i = 0; i < 3; ++i) {
            b.run(10 * kMicrosecond);
            seen.push_back(*b.tim.output(0));
        }
        EXPECT_EQ(seen, c.after_each_match);
        EXPECT_TRUE(b.r(kSr) & kCc1if);
    }
    // Forced levels apply at once, counter running or not.
    TimerBench f;
    f.w(kCcer, kCce);
    f.w(kCcmr1, kForceActive << 4);
    EXPECT_EQ(f.tim.output(0), true);
    f.w(kCcmr1, kForceInactive << 4);
    EXPECT_EQ(f.tim.output(0), false);
    f.w(kCcer, 0);
    EXPECT_EQ(f.tim.output(0), std::nullopt); // not driven with CCxE = 0
}

TEST(TimerCompare, CompareValuePreloadAndDmaRequests) {
    TimerBench b;
    b.hz = 1'000'000;
    b.tim.clock_changed();
    b.w(kArr, 99);
    b.w(kCcmr1, kPwm1 << 4 | 0x08); // OC1PE
    b.w(kCcr1, 50);
    b.w(kEgr, kUif);
    b.w(kSr, 0);
    b.w(kDier, kCc1de);
    b.w(kCr1, kCen);
    b.run(30 * kMicrosecond);
    b.w(kCcr1, 10); // preloaded: this period still matches at 50
    b.run(70 * kMicrosecond + 1);
    ASSERT_EQ(b.dma.size(), 1u);
    EXPECT_EQ(b.dma[0].first, "CH1");
    EXPECT_EQ(b.dma[0].second, 50 * kMicrosecond);
    b.run(10 * kMicrosecond + 1); // the next period matches at 10
    ASSERT_EQ(b.dma.size(), 2u);
    EXPECT_EQ(b.dma[1].second, 110 * kMicrosecond);
    // CCDS: the channel's request moves to the update event.
    b.w(kCr2, kCcds);
    b.run(100 * kMicrosecond);
    ASSERT_EQ(b.dma.size(), 3u);
    EXPECT_EQ(b.dma[2].second, 200 * kMicrosecond);
}

TEST(TimerCompare, EventGenerationSetsTheFlags) {
    TimerBench b;
    b.w(kDier, kCc1if << 2 | kTif | kUif);
    b.w(kEgr, kCc1if << 2 | kTif); // CC3G, TG
    EXPECT_EQ(b.r(kSr), static_cast<uint32_t>(kCc1if << 2 | kTif));
    EXPECT_EQ(b.irq_rises.size(), 1u);
    EXPECT_EQ(b.r(kEgr), 0u);  // write-only
    b.w(kSr, ~uint32_t{kTif}); // rc_w0: only the 0 clears
    EXPECT_EQ(b.r(kSr), static_cast<uint32_t>(kCc1if << 2));
    b.w(kSr, 0xFFFF);
    EXPECT_EQ(b.r(kSr), static_cast<uint32_t>(kCc1if << 2));
}

TEST(TimerCapture, EdgesCopyTheCounterWithPolarityPrescalerAndOvercapture) {
    struct Case {
        const char* what;
        uint32_t ccmr1, ccer;
        std::vector<uint32_t> captures; // CCR1 after each rising/falling pair
    };
    // Edges at 10 us (rise), 20 (fall), 30 (rise), 40 (fall), ... 1 MHz counting.
    const Case cases[] = {
        {"rising", 1, kCce, {10, 30, 50, 70}},
        {"falling", 1, kCce | kCcp, {20, 40, 60, 80}},
        {"every second rising edge", 1 | 1u << 2, kCce, {0, 30, 30, 70}},
        {"channel off", 1, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimerBench b;
        b.hz = 1'000'000;
        b.tim.clock_changed();
        b.w(kCcmr1, c.ccmr1);
        b.w(kCcer, c.ccer);
        b.w(kDier, kCc1de);
        b.w(kCr1, kCen);
        std::vector<uint32_t> seen;
        for (int i = 0; i < 4; ++i) {
            b.run(10 * kMicrosecond);
            b.tim.input_changed(0, true);
            b.run(10 * kMicrosecond);
            b.tim.input_changed(0, false);
            seen.push_back(b.tim.state().ccr[0]);
        }
        EXPECT_EQ(seen, c.captures);
    }
    // A capture while the last one is unread sets CCxOF; reading CCRx clears
    // CCxIF (not CCxOF).
    TimerBench b;
    b.hz = 1'000'000;
    b.tim.clock_changed();
    b.w(kCcmr1, 1);
    b.w(kCcer, kCce);
    b.w(kCr1, kCen);
    b.run(5 * kMicrosecond);
    b.tim.input_changed(0, true);
    b.tim.input_changed(0, false);
    EXPECT_EQ(b.r(kSr), static_cast<uint32_t>(kCc1if));
    b.run(5 * kMicrosecond);
    b.tim.input_changed(0, true);
    EXPECT_EQ(b.r(kSr), static_cast<uint32_t>(kCc1if | kCc1of));
    EXPECT_EQ(b.r(kCcr1), 10u);
    EXPECT_EQ(b.r(kSr), static_cast<uint32_t>(kCc1of));
    b.w(kCcr1, 3); // read-only while an input
    EXPECT_EQ(b.r(kCcr1), 10u);
    EXPECT_TRUE(b.diag.contains("CCR1 written while the channel is an input"));
}

TEST(TimerCapture, PwmInputModeMeasuresPeriodAndDuty) {
    // RM0008's PWM input mode: TI1 to IC1 (rising) and IC2 (falling), the
    // counter reset by TI1FP1.
    TimerBench b;
    b.hz = 1'000'000;
    b.tim.clock_changed();
    b.w(kCcmr1, 1 | 2u << 8);               // CC1S = 01 (TI1), CC2S = 10 (TI1)
    b.w(kCcer, kCce | (kCce | kCcp) << 4);  // CC1 rising, CC2 falling
    b.w(kSmcr, 5u << kTsShift | kSmsReset); // TI1FP1 resets the counter
    b.w(kCr1, kCen);
    for (int period = 0; period < 3; ++period) {
        b.tim.input_changed(0, true);
        b.run(30 * kMicrosecond);
        b.tim.input_changed(0, false);
        b.run(70 * kMicrosecond);
    }
    b.tim.input_changed(0, true);
    EXPECT_EQ(b.r(kCcr1), 100u);    // period
    EXPECT_EQ(b.r(kCcr1 + 4), 30u); // high time
    EXPECT_EQ(b.r(kCnt), 0u);
}

TEST(TimerAdvanced, MainOutputEnableAndComplementaryOutputs) {
    TimerBench b(Timer::Kind::Advanced, "TIM1");
    b.w(kCcmr1, kForceActive << 4);
    b.w(kCcer, kCce | kCcne);
    EXPECT_EQ(b.tim.output(0), std::nullopt); // MOE = 0, OSSI = 0: off
    EXPECT_EQ(b.tim.output(4), std::nullopt);
    b.w(kBdtr, kMoe);
    EXPECT_EQ(b.tim.output(0), true);
    EXPECT_EQ(b.tim.output(4), false); // complement
    b.w(kCcer, kCcne | kCcnp);
    EXPECT_EQ(b.tim.output(0), std::nullopt);
    EXPECT_EQ(b.tim.output(4), false); // alone, OCxN follows OCxREF (inverted by CCxNP)
    b.w(kBdtr, kMoe | kOssr);
    EXPECT_EQ(b.tim.output(0), false); // off state with OSSR: inactive level CCxP = 0
    // A software break: MOE cleared, BIF set, the BRK line raised; with OSSI
    // the outputs take their idle levels.
    bool brk = false;
    b.tim.irq_line("BRK")->connect([&](bool level) { brk = level; });
    b.w(kCr2, 1u << 8 | 1u << 9); // OIS1, OIS1N
    b.w(kBdtr, kMoe | kOssi);
    b.w(kDier, kBif);
    b.w(kEgr, kBif);
    EXPECT_FALSE(b.r(kBdtr) & kMoe);
    EXPECT_TRUE(brk);
    EXPECT_EQ(b.tim.output(0), true);
    EXPECT_EQ(b.tim.output(4), true);
    // AOE: MOE comes back at the next update event.
    b.w(kBdtr, kAoe | kOssi);
    b.w(kEgr, kUif);
    EXPECT_TRUE(b.r(kBdtr) & kMoe);
}

TEST(TimerAdvanced, LockFreezesWhatItsLevelProtects) {
    TimerBench b(Timer::Kind::Advanced, "TIM8");
    b.w(kBdtr, 3u << kLockShift | 0x20 | kMoe);     // level 3, DTG 0x20
    b.w(kBdtr, 0 << kLockShift | 0x10);             // LOCK, DTG frozen; MOE still writable
    EXPECT_EQ(b.r(kBdtr), 3u << kLockShift | 0x20); // MOE cleared
    b.w(kCcmr1, kPwm1 << 4);
    EXPECT_EQ(b.r(kCcmr1), 0u);
    b.w(kCcer, kCcp);
    EXPECT_EQ(b.r(kCcer), 0u);
    EXPECT_TRUE(b.diag.contains("LOCK"));
    b.tim.reset();
    b.w(kBdtr, 0x10);
    EXPECT_EQ(b.r(kBdtr), 0x10u);
}

TEST(TimerRegisters, ResetValuesAndWhatEachKindHas) {
    TimerBench g;
    EXPECT_EQ(g.r(kArr), 0xFFFFu);
    for (uint32_t off : {kCr1, kCr2, kSmcr, kDier, kSr, kCcmr1, kCcer, kCnt, kPsc, kCcr1})
        EXPECT_EQ(g.r(off), 0u) << off;
    g.r(kRcr); // TIM2..5 have no RCR or BDTR
    EXPECT_TRUE(g.diag.contains("TIM2: read of reserved offset 0x30"));
    g.w(kBdtr, kMoe);
    EXPECT_TRUE(g.diag.contains("TIM2: write to reserved offset 0x44"));

    TimerBench basic(Timer::Kind::Basic, "TIM6");
    basic.w(kCcer, 1);
    EXPECT_TRUE(basic.diag.contains("TIM6: write to reserved offset 0x20"));
    basic.w(kCr1, kDir | kCen);
    EXPECT_EQ(basic.r(kCr1), kCen); // no DIR on a basic timer
    EXPECT_TRUE(basic.diag.contains("CR1 write sets reserved bits 0x0010"));
    EXPECT_EQ(basic.tim.irq_line("UP"), nullptr);
    EXPECT_NE(basic.tim.irq_line(""), nullptr);
    EXPECT_EQ(basic.tim.dma_line("CH1"), nullptr);

    TimerBench adv(Timer::Kind::Advanced, "TIM1");
    EXPECT_EQ(adv.tim.irq_line(""), nullptr);
    for (const char* role : {"BRK", "UP", "TRG_COM", "CC"})
        EXPECT_NE(adv.tim.irq_line(role), nullptr) << role;
}

TEST(TimerRegisters, AccessWidthsAndProtectedFields) {
    TimerBench b;
    b.tim.write(kArr, 2, 0x1234);
    EXPECT_EQ(b.r(kArr), 0x1234u);
    b.tim.write(kPsc, 1, 0x12); // the bridge repeats the byte
    EXPECT_EQ(b.r(kPsc), 0x1212u);
    EXPECT_EQ(b.tim.read(kArr, 1), 0x34u);
    // CCxS cannot change while the channel is on.
    b.w(kCcer, kCce);
    b.w(kCcmr1, 1);
    EXPECT_EQ(b.r(kCcmr1), 0u);
    EXPECT_TRUE(b.diag.contains("CC1S written while the channel is on"));
    // Known but unmodelled features are named.
    b.w(kCcer, 0);
    b.w(kCcmr1, 3);
    EXPECT_TRUE(b.diag.contains("capture on channel 1 from TRC (CCxS = 11) is not modelled"));
    b.w(kSmcr, kSmsEncoder3);
    EXPECT_TRUE(b.diag.contains("encoder mode"));
    b.w(kDcr, 0x0105);
    b.r(kDmar);
    EXPECT_TRUE(b.diag.contains("DMAR is not modelled"));
    b.w(kCr1, kCen);
    b.w(kCr1, kCen | 1u << kCmsShift);
    EXPECT_TRUE(b.diag.contains("edge-aligned to centre-aligned"));
}

TEST(TimerCost, SchedulesOnlyWhatCanBeSeen) {
    TimerBench b;
    b.w(kPsc, 7);
    b.w(kArr, 9); // 10 us updates
    b.w(kCcr1, 5);
    b.w(kEgr, kUif);
    b.w(kSr, 0);
    b.w(kCr1, kCen);
    // Nothing enabled: no events, yet the flags and CNT are right when read.
    EXPECT_EQ(b.tim.next_event(), VirtualClock::kNever);
    b.run(35 * kMicrosecond);
    EXPECT_EQ(b.r(kCnt), 5u);
    EXPECT_EQ(b.r(kSr), static_cast<uint32_t>(kUif | kCcifAll)); // CCR2..4 = 0 match too
    // The update interrupt: an event for the next update only while UIF is
    // clear (the line cannot rise twice).
    b.w(kDier, kUif);
    EXPECT_EQ(b.tim.next_event(), VirtualClock::kNever); // already pending
    b.w(kSr, 0);
    EXPECT_EQ(b.tim.next_event(), 40 * kMicrosecond);
    b.run(10 * kMicrosecond);
    EXPECT_EQ(b.tim.next_event(), VirtualClock::kNever);
    // A PWM output whose pin does not show it costs nothing either.
    b.w(kDier, 0);
    b.w(kCcmr1, kPwm1 << 4);
    b.w(kCcer, kCce);
    b.tim.output_visible = [](int) { return false; };
    b.tim.pins_changed();
    EXPECT_EQ(b.tim.next_event(), VirtualClock::kNever);
    b.tim.output_visible = nullptr;
    b.tim.pins_changed();
    EXPECT_NE(b.tim.next_event(), VirtualClock::kNever);
}

TEST(TimerCost, LongUnobservedRunsAreComputedNotWalked) {
    TimerBench b(Timer::Kind::General, "TIM2", 72'000'000);
    b.w(kArr, 71); // a 1 us period, toggling a channel nobody sees
    b.w(kCcmr1, kToggle << 4);
    b.w(kCcr1, 3);
    b.w(kCr1, kCen);
    b.tim.output_visible = [](int) { return false; };
    b.tim.pins_changed();
    b.run(3600 * kSecond + ticks(10, 72'000'000));
    EXPECT_EQ(b.r(kCnt), 10u);
    b.tim.output_visible = nullptr;
    b.tim.pins_changed();
    // 3.6e9 + 1 matches: an odd number, so OC1REF is high.
    EXPECT_EQ(b.tim.output(0), std::nullopt); // CC1E off
    b.w(kCcer, kCce);
    EXPECT_EQ(b.tim.output(0), true);
}

// Two timers wired as TIM3's ITR1 = TIM2 (RM0008's internal trigger table).
struct TimerPair : ::testing::Test {
    Diagnostics diag;
    VirtualClock clock{72'000'000};
    Timer master{"TIM2", Timer::Kind::General, clock, &diag};
    Timer slave{"TIM3", Timer::Kind::General, clock, &diag};
    void SetUp() override {
        diag.set_quiet(true);
        master.clock_hz = [] { return 1'000'000u; };
        slave.clock_hz = [] { return 1'000'000u; };
        master.reset();
        slave.reset();
        slave.connect_trigger(1, master);
    }
};

TEST_F(TimerPair, ExternalClockFromTheMastersUpdateMakesA32BitCounter) {
    master.write(kArr, 4, 9); // an update every 10 us
    master.write(kCr2, 4, kMmsUpdate << kMmsShift);
    slave.write(kSmcr, 4, 1u << kTsShift | kSmsExternal1);
    slave.write(kCr1, 4, kCen);
    master.write(kCr1, 4, kCen);
    clock.advance_time(1005 * kMicrosecond);
    EXPECT_EQ(slave.read(kCnt, 4), 100u);
    EXPECT_EQ(master.read(kCnt, 4), 5u);
    EXPECT_TRUE(slave.read(kSr, 4) & kTif);
}

TEST_F(TimerPair, GatedTriggerAndResetModes) {
    // Gated by the master's OC1REF (PWM1, high for 30 of 100 us).
    master.write(kArr, 4, 99);
    master.write(kCcmr1, 4, kPwm1 << 4);
    master.write(kCcr1, 4, 30);
    master.write(kCr2, 4, kMmsOc1Ref << kMmsShift);
    slave.write(kSmcr, 4, 1u << kTsShift | kSmsGated);
    slave.write(kCr1, 4, kCen);
    master.write(kCr1, 4, kCen);
    clock.advance_time(1000 * kMicrosecond);
    EXPECT_EQ(slave.read(kCnt, 4), 300u);

    // Trigger mode: the master's enable starts the slave.
    master.reset();
    slave.reset();
    master.write(kCr2, 4, kMmsEnable << kMmsShift);
    slave.write(kSmcr, 4, 1u << kTsShift | kSmsTrigger);
    clock.advance_time(50 * kMicrosecond);
    EXPECT_EQ(slave.read(kCnt, 4), 0u);
    master.write(kCr1, 4, kCen);
    clock.advance_time(50 * kMicrosecond);
    EXPECT_TRUE(slave.read(kCr1, 4) & kCen);
    EXPECT_EQ(slave.read(kCnt, 4), 50u);

    // Reset mode: each master update restarts the slave and (URS = 0) sets UIF.
    master.reset();
    slave.reset();
    master.write(kArr, 4, 24);
    master.write(kCr2, 4, kMmsUpdate << kMmsShift);
    slave.write(kSmcr, 4, 1u << kTsShift | kSmsReset);
    slave.write(kCr1, 4, kCen);
    master.write(kCr1, 4, kCen);
    clock.advance_time(110 * kMicrosecond);
    EXPECT_EQ(slave.read(kCnt, 4), 10u); // reset at 100 us
    EXPECT_TRUE(slave.read(kSr, 4) & kUif);
}

} // namespace
} // namespace sim
