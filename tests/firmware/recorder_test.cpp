// The debugger's execution log (sim/gdb/recorder.h) on blink-timer: back to
// the start of what was recorded gives the registers and RAM of the start,
// forward again those of the end, the timer's interrupt (with its stacking)
// included; breakpoints and write watchpoints stop it in both directions.
#include "harness.h"
#include "sim/gdb/recorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Core {
    std::vector<uint32_t> regs;
    std::vector<uint8_t> ram;
    bool operator==(const Core&) const = default;
};

Core core_of(sim::Board& b) {
    Core c{{}, std::vector<uint8_t>(sim::kRam.size)};
    for (int r = 0; r <= static_cast<int>(sim::Reg::CONTROL); ++r)
        c.regs.push_back(b.machine().cpu().reg(static_cast<sim::Reg>(r)));
    b.machine().debug_read(sim::kRam.base, c.ram.data(), sim::kRam.size);
    return c;
}

TEST(Recorder, BackToTheStartAndForwardToTheEnd) {
    auto b = fwtest::boot(std::string(FIRMWARE_DIR) + "/examples/blink-timer.elf");
    sim::gdb::Recorder r(b->machine(), 10 * sim::kSecond);
    const uint32_t isr = b->address_of("TIM2_IRQHandler") & ~1u;
    const uint32_t lit = b->address_of("_ZN12_GLOBAL__N_16LitLedE"); // in an unnamed namespace
    std::vector<uint32_t> breakpoints{isr};
    std::vector<sim::gdb::Recorder::WatchRange> watches;
    sim::gdb::Recorder::Env env{&breakpoints, &watches, nullptr, nullptr, {}};
    const Core start = core_of(*b);

    // Forward to the interrupt handler, then on to the end of its store.
    auto stop = r.forward(false, env);
    ASSERT_EQ(stop.reason, sim::gdb::StopReason::Breakpoint);
    ASSERT_EQ(b->machine().cpu().reg(sim::Reg::PC) & ~1u, isr);
    const Core at_isr = core_of(*b);
    breakpoints.clear();
    watches.push_back({lit, 4, sim::gdb::WatchKind::Write});
    stop = r.forward(false, env);
    ASSERT_EQ(stop.reason, sim::gdb::StopReason::Watchpoint);
    EXPECT_EQ(stop.watch_address, lit);
    EXPECT_EQ(b->read_u32(lit), 0u) << "the first update lights LD1";
    const Core end = core_of(*b);

    // Back: the watchpoint stops at the store (the old value again), the
    // breakpoint at the handler's entry, then the start of the log.
    stop = r.backward(false, env);
    ASSERT_EQ(stop.reason, sim::gdb::StopReason::Watchpoint);
    EXPECT_EQ(b->read_u32(lit), 3u);
    watches.clear();
    breakpoints.push_back(isr);
    stop = r.backward(false, env);
    ASSERT_EQ(stop.reason, sim::gdb::StopReason::Breakpoint);
    EXPECT_TRUE(core_of(*b) == at_isr);
    breakpoints.clear();
    stop = r.backward(false, env);
    EXPECT_EQ(stop.reason, sim::gdb::StopReason::HistoryBegin);
    EXPECT_TRUE(core_of(*b) == start);

    // Forward again, replayed, to where the board stands.
    breakpoints.push_back(isr);
    stop = r.forward(false, env);
    ASSERT_EQ(stop.reason, sim::gdb::StopReason::Breakpoint);
    EXPECT_TRUE(core_of(*b) == at_isr);
    breakpoints.clear();
    watches.push_back({lit, 4, sim::gdb::WatchKind::Write});
    stop = r.forward(false, env);
    ASSERT_EQ(stop.reason, sim::gdb::StopReason::Watchpoint);
    EXPECT_TRUE(core_of(*b) == end);
    EXPECT_FALSE(r.replaying());
}

} // namespace
