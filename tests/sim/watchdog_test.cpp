// The two watchdogs on their own: RM0008's timeout tables, the IWDG's key
// protocol and its LSI-domain registers, the WWDG's window, T6 rule, early
// wakeup and clocking.
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/periph/iwdg.h"
#include "sim/periph/wwdg.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

// ---------------------------------------------------------------------------
// IWDG

constexpr uint32_t KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C;

class IwdgTest : public ::testing::Test {
protected:
    VirtualClock clock{1'000'000'000};
    Diagnostics diag;
    Iwdg iwdg{clock, &diag};
    std::vector<Picoseconds> timeouts;

    void SetUp() override {
        diag.set_quiet(true);
        iwdg.on_timeout = [this] { timeouts.push_back(clock.event_now()); };
    }
    void key(uint32_t k) { iwdg.write(KR, 2, k); }
    void run(Picoseconds dt) { clock.advance_time(dt); }
    // The usual set-up: unlock, prescaler and reload, wait for them to
    // cross into the LSI domain, reload.
    void configure(uint32_t pr, uint32_t rlr) {
        key(0x5555);
        iwdg.write(PR, 2, pr);
        iwdg.write(RLR, 2, rlr);
        while (iwdg.read(SR, 2) != 0)
            run(10 * kMicrosecond);
        key(0xAAAA);
    }
};

// RM0008, "Min/max IWDG timeout period at 40 kHz (LSI)".
TEST_F(IwdgTest, TimeoutsMatchTheTableAt40kHz) {
    struct Row {
        uint32_t pr;
        Picoseconds min, max; // RLR = 0x000 and 0xFFF
    };
    const Row rows[] = {
        {0, 100 * kMicrosecond, 409'600 * kMicrosecond},
        {1, 200 * kMicrosecond, 819'200 * kMicrosecond},
        {2, 400 * kMicrosecond, 1'638'400 * kMicrosecond},
        {3, 800 * kMicrosecond, 3'276'800 * kMicrosecond},
        {4, 1'600 * kMicrosecond, 6'553'600 * kMicrosecond},
        {5, 3'200 * kMicrosecond, 13'107'200 * kMicrosecond},
        {6, 6'400 * kMicrosecond, 26'214'400 * kMicrosecond},
        {7, 6'400 * kMicrosecond, 26'214'400 * kMicrosecond}, // 7 is /256 too
    };
    for (const auto& row : rows) {
        for (const bool longest : {false, true}) {
            SCOPED_TRACE(testing::Message() << "PR " << row.pr << (longest ? " max" : " min"));
            const Picoseconds expected = longest ? row.max : row.min;
            EXPECT_EQ(Iwdg::timeout(row.pr, longest ? 0xFFF : 0), expected);
            iwdg.reset();
            timeouts.clear();
            configure(row.pr, longest ? 0xFFF : 0);
            const Picoseconds start = clock.now();
            key(0xCCCC);
            run(expected - kNanosecond);
            EXPECT_TRUE(timeouts.empty());
            run(kNanosecond);
            ASSERT_EQ(timeouts.size(), 1u);
            EXPECT_EQ(timeouts[0] - start, expected);
        }
    }
}

TEST_F(IwdgTest, ReloadsKeepItQuietAndStartCountsFromTheResetValue) {
    key(0xCCCC); // no reload yet: from 0xFFF at /4, 409.6 ms
    EXPECT_EQ(iwdg.deadline(), clock.now() + 409'600 * kMicrosecond);
    configure(0, 99); // 10 ms
    for (int i = 0; i < 20; ++i) {
        run(9 * kMillisecond);
        key(0xAAAA);
    }
    EXPECT_TRUE(timeouts.empty());
    const Picoseconds last = clock.now();
    run(20 * kMillisecond);
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], last + 10 * kMillisecond);
    key(0xAAAA); // too late; a reset is under way, no second timeout
    run(kSecond);
    EXPECT_EQ(timeouts.size(), 1u);

    iwdg.reset(); // a system reset stops it
    EXPECT_FALSE(iwdg.running());
    run(kSecond);
    EXPECT_EQ(timeouts.size(), 1u);
}

// PR and RLR: writable after 0x5555 only, protected again by any other key;
// a write crosses into the LSI domain in 5 LSI cycles (125 us), showing PVU
// or RVU and the old value meanwhile.
TEST_F(IwdgTest, WriteProtectionAndTheCrossingIntoTheLsiDomain) {
    iwdg.write(PR, 2, 3);
    EXPECT_EQ(iwdg.read(PR, 2), 0u);
    EXPECT_TRUE(diag.contains("write-protected"));
    key(0x5555);
    iwdg.write(PR, 2, 3);
    iwdg.write(RLR, 2, 0x123);
    EXPECT_EQ(iwdg.read(SR, 2), 3u); // PVU and RVU
    EXPECT_EQ(iwdg.read(PR, 2), 0u);
    EXPECT_EQ(iwdg.read(RLR, 2), 0xFFFu);
    iwdg.write(PR, 2, 5); // still crossing: lost
    EXPECT_TRUE(diag.contains("PVU is set"));
    run(125 * kMicrosecond - kNanosecond);
    EXPECT_EQ(iwdg.read(SR, 2), 3u);
    run(kNanosecond);
    EXPECT_EQ(iwdg.read(SR, 2), 0u);
    EXPECT_EQ(iwdg.read(PR, 2), 3u);
    EXPECT_EQ(iwdg.read(RLR, 2), 0x123u);
    key(0xAAAA); // protects again
    iwdg.write(RLR, 2, 1);
    EXPECT_EQ(iwdg.read(SR, 2), 0u);
}

// The order a HAL uses: start first (0xFFF at /4), then change PR and RLR
// while it runs, wait for SR, reload.
TEST_F(IwdgTest, PrescalerChangedWhileRunning) {
    key(0xCCCC);
    run(50 * kMillisecond);
    key(0x5555);
    iwdg.write(PR, 2, 6);    // /256: 6.4 ms a tick
    iwdg.write(RLR, 2, 9);   // 64 ms after the next reload
    run(125 * kMicrosecond); // crossed; the counter is at about 0xFFF - 500
    EXPECT_GT(iwdg.deadline(), clock.now() + 3000 * 6400 * kNanosecond);
    key(0xAAAA);
    const Picoseconds reload = clock.now();
    run(kSecond);
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], reload + 64 * kMillisecond);
}

// ---------------------------------------------------------------------------
// WWDG

constexpr uint32_t CR = 0x00, CFR = 0x04, WSR = 0x08;
constexpr uint32_t kWdga = 0x80, kEwi = 0x200;

class WwdgTest : public ::testing::Test {
protected:
    VirtualClock clock{1'000'000'000};
    Diagnostics diag;
    Wwdg wwdg{clock, &diag};
    uint32_t pclk1 = 36'000'000;
    bool clock_on = true;
    std::vector<Picoseconds> resets;

    void SetUp() override {
        diag.set_quiet(true);
        wwdg.pclk1_hz = [this] { return pclk1; };
        wwdg.clock_enabled = [this] { return clock_on; };
        wwdg.on_timeout = [this] { resets.push_back(clock.event_now()); };
        wwdg.reset();
    }
    void run(Picoseconds dt) { clock.advance_time(dt); }
    uint32_t counter() { return wwdg.read(CR, 4) & 0x7F; }
    Picoseconds tick(uint32_t wdgtb) { return Wwdg::timeout(pclk1, wdgtb, 0); }
};

// RM0008, "Timeout values at 36 MHz (fPCLK1)": T[5:0] = 0 gives the
// minimum, 0x3F the maximum. The table cuts the minimum to whole
// microseconds and the maximum to 10 us (113.78 us reads "113 us").
TEST_F(WwdgTest, TimeoutsMatchTheTableAt36MHz) {
    struct Row {
        uint32_t wdgtb;
        double min_us, max_us;
    };
    const Row rows[] = {{0, 113, 7'280}, {1, 227, 14'560}, {2, 455, 29'120}, {3, 910, 58'250}};
    for (const auto& row : rows) {
        for (const uint32_t t : {0x40u, 0x7Fu}) {
            SCOPED_TRACE(testing::Message() << "WDGTB " << row.wdgtb << " T " << t);
            const double printed = t == 0x40 ? row.min_us : row.max_us;
            const double unit = t == 0x40 ? 1 : 10;
            const Picoseconds expected = Wwdg::timeout(pclk1, row.wdgtb, t);
            const double us = static_cast<double>(expected) / kMicrosecond;
            EXPECT_GE(us, printed);
            EXPECT_LT(us, printed + unit);
            wwdg.reset();
            resets.clear();
            wwdg.write(CFR, 4, (row.wdgtb << 7) | 0x7F);
            const Picoseconds start = clock.now();
            wwdg.write(CR, 4, kWdga | t);
            run(expected - kNanosecond);
            EXPECT_TRUE(resets.empty());
            run(kNanosecond);
            ASSERT_EQ(resets.size(), 1u);
            EXPECT_EQ(resets[0] - start, expected);
        }
    }
}

// A refresh is allowed once the counter is at or below W; above it resets.
// So does writing T6 = 0 with WDGA.
TEST_F(WwdgTest, WindowAndT6Rules) {
    struct Case {
        uint32_t wait_ticks; // after loading 0x7F
        bool resets;
    };
    const Case cases[] = {
        {0, true}, {0x7F - 0x51, true}, {0x7F - 0x50, false}, {0x7F - 0x45, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait_ticks);
        wwdg.reset();
        resets.clear();
        wwdg.write(CFR, 4, 0x50);        // W = 0x50, WDGTB = 0
        wwdg.write(CR, 4, kWdga | 0x7F); // the enabling write is not a refresh
        run(c.wait_ticks * tick(0) + kNanosecond);
        EXPECT_EQ(counter(), 0x7F - c.wait_ticks);
        wwdg.write(CR, 4, 0x7F);
        EXPECT_EQ(resets.size(), c.resets ? 1u : 0u);
    }
    wwdg.reset();
    resets.clear();
    wwdg.write(CR, 4, kWdga | 0x3F); // software reset
    EXPECT_EQ(resets.size(), 1u);
}

// EWIF at 0x40 raises the interrupt with EWI; EWI cannot be cleared by
// software; without WDGA the counter free-runs and wraps.
TEST_F(WwdgTest, EarlyWakeupAndTheFreeRunningCounter) {
    Line* irq = wwdg.irq_line("");
    wwdg.write(CFR, 4, kEwi | 0x7F);
    wwdg.write(CR, 4, kWdga | 0x42);
    run(2 * tick(0) - kNanosecond);
    EXPECT_FALSE(irq->level());
    run(kNanosecond);
    EXPECT_EQ(counter(), 0x40u);
    EXPECT_EQ(wwdg.read(WSR, 4), 1u);
    EXPECT_TRUE(irq->level());
    wwdg.write(CFR, 4, 0x7F); // EWI stays
    EXPECT_EQ(wwdg.read(CFR, 4), kEwi | 0x7F);
    wwdg.write(WSR, 4, 0);
    EXPECT_FALSE(irq->level());
    wwdg.write(CR, 4, 0x7F); // refreshed in time
    EXPECT_TRUE(resets.empty());

    // Not activated: it runs on through 0x3F and wraps at 0x00 to 0x7F.
    wwdg.reset();
    resets.clear();
    wwdg.write(CR, 4, 0x41);
    run(3 * tick(0));
    EXPECT_EQ(counter(), 0x3Eu);
    EXPECT_EQ(wwdg.read(WSR, 4), 1u); // passed 0x40
    run(0x3F * tick(0));
    EXPECT_EQ(counter(), 0x7Fu);
    EXPECT_TRUE(resets.empty());
}

// The counter stands while the clock is off, and follows PCLK1 changes.
TEST_F(WwdgTest, CountsOnlyWhileClockedAndFollowsPclk1) {
    wwdg.write(CR, 4, kWdga | 0x7F);
    run(10 * tick(0));
    EXPECT_EQ(counter(), 0x75u);
    clock_on = false;
    wwdg.clock_changed();
    run(kSecond);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(counter(), 0x75u);
    clock_on = true;
    pclk1 = 8'000'000; // 512 us a tick
    wwdg.clock_changed();
    const Picoseconds t0 = clock.now();
    run(kSecond);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0] - t0, (0x75 - 0x3F) * Wwdg::timeout(8'000'000, 0, 0));
}

} // namespace
} // namespace sim
