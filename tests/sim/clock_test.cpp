// The virtual clock's arithmetic: cycles to picoseconds and back must be
// exact (rounded down and up as documented) at every core clock the chip
// runs at and far into a long run, across clock changes, and an event must
// become due exactly at the first cycle whose time reaches it.
#include "sim/core/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::Picoseconds;
using u128 = unsigned __int128;
constexpr u128 kPs = 1'000'000'000'000ULL;

// The reference: the same quantities in 128-bit arithmetic.
Picoseconds ref_time(uint64_t dc, uint32_t hz) {
    return static_cast<Picoseconds>(u128{dc} * kPs / hz);
}
uint64_t ref_cycle(Picoseconds dt, uint32_t hz) {
    return static_cast<uint64_t>((u128{dt} * hz + kPs - 1) / kPs);
}

// HSI/HSE, the usual PLL outputs, an HCLK prescaled from them, odd values
// whose period has a long fraction, and the slowest and fastest there are.
const uint32_t kRates[] = {8'000'000,  72'000'000,     36'000'000, 48'000'000,
                           56'000'000, 24'000'000,     281'250,    7'372'800,
                           1,          4'000'000'000u, 999'983,    65'536};

TEST(VirtualClock, TimeOfCyclesIsExactAtEveryRateAndFarIntoARun) {
    // Counts small and large: up to days of cycles at 72 MHz, and every
    // remainder near a whole second's worth of cycles.
    std::vector<uint64_t> counts = {
        0, 1, 2, 3, 7, 1000, 123'456'789, 18'446'744, 18'446'745, 6'220'800'000'000ull};
    for (const uint32_t hz : kRates) {
        std::vector<uint64_t> all = counts;
        for (const uint64_t k : {1ull, 2ull, 3600ull, 86'400ull})
            for (const int64_t d : {-1, 0, 1})
                all.push_back(static_cast<uint64_t>(static_cast<int64_t>(k * hz) + d));
        for (const uint64_t c : all) {
            if (ref_time(c, hz) > (1ull << 62))
                continue; // beyond a run's time in 64-bit picoseconds
            sim::VirtualClock clock(hz);
            clock.advance_cycles(c);
            ASSERT_EQ(clock.now(), ref_time(c, hz)) << hz << " Hz, " << c << " cycles";
            ASSERT_EQ(clock.time_at_cycle(c), ref_time(c, hz)) << hz << " Hz, " << c;
            const Picoseconds t = ref_time(c, hz);
            ASSERT_EQ(clock.cycle_at(t), ref_cycle(t, hz)) << hz << " Hz, " << t << " ps";
            ASSERT_EQ(clock.cycle_at(t + 1), ref_cycle(t + 1, hz)) << hz << " Hz, " << t + 1;
        }
    }
}

TEST(VirtualClock, TimeAfterAClockChangeCountsFromTheChange) {
    sim::VirtualClock clock(8'000'000);
    clock.advance_cycles(8'000'003); // 1 s and 375 ns
    const Picoseconds at_switch = ref_time(8'000'003, 8'000'000);
    clock.set_cpu_hz(72'000'000);
    EXPECT_EQ(clock.now(), at_switch);
    const uint64_t later = 72ull * 1'000'000 * 3600 + 5; // an hour and five cycles
    clock.advance_cycles(later);
    EXPECT_EQ(clock.now(), at_switch + ref_time(later, 72'000'000));
    EXPECT_EQ(clock.cycle_at(clock.now()), clock.cycles());
    EXPECT_EQ(clock.cycle_at(at_switch), 8'000'003u); // not before the change
}

// An event at time t runs at the first cycle c with time_at_cycle(c) >= t,
// never a cycle earlier, at rates whose period is not a whole number of
// picoseconds.
TEST(VirtualClock, AnEventIsDueExactlyAtTheFirstCycleThatReachesIt) {
    for (const uint32_t hz : {72'000'000u, 7'372'800u, 999'983u}) {
        for (const Picoseconds t :
             {Picoseconds{1}, Picoseconds{13'888}, Picoseconds{13'889}, Picoseconds{1'000'000'007},
              Picoseconds{3'600'000'000'000'001}}) {
            sim::VirtualClock clock(hz);
            bool ran = false;
            clock.schedule_at(t, [&] { ran = true; });
            const uint64_t due = ref_cycle(t, hz);
            clock.advance_cycles(due - 1);
            clock.run_due();
            EXPECT_FALSE(ran) << hz << " Hz, event at " << t << " ps ran a cycle early";
            clock.advance_cycles(1);
            clock.run_due();
            EXPECT_TRUE(ran) << hz << " Hz, event at " << t << " ps not run at cycle " << due;
        }
    }
}

} // namespace
