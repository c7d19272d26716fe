// The debugger's reverse-execution history (sim/gdb/history.h) on
// blink-timer: going back restores the whole board, not only the core: the
// registers, RAM, the virtual clock, TIM2's counter and GPIOF's output
// register are those of the forward run at the same point; breakpoints and
// write watchpoints stop it in both directions; a write in the past makes a
// new history from there.
#include "harness.h"
#include "sim/gdb/history.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::gdb::History;
using sim::gdb::StopInfo;
using sim::gdb::StopReason;

constexpr uint32_t kTim2Cnt = 0x40000024;
constexpr uint32_t kGpiofOdr = 0x40011C0C;

struct State {
    std::vector<uint32_t> regs;
    std::vector<uint8_t> ram;
    sim::Picoseconds time;
    uint32_t tim2_cnt, gpiof_odr;
    bool operator==(const State&) const = default;
};

uint32_t peek(sim::Board& b, uint32_t address) {
    uint32_t v = 0;
    b.machine().debug_read(address, &v, 4);
    return v;
}

State state_of(sim::Board& b) {
    State s{
        {}, std::vector<uint8_t>(sim::kRam.size), b.now(), peek(b, kTim2Cnt), peek(b, kGpiofOdr)};
    for (int r = 0; r <= static_cast<int>(sim::Reg::CONTROL); ++r)
        s.regs.push_back(b.machine().cpu().reg(static_cast<sim::Reg>(r)));
    b.machine().debug_read(sim::kRam.base, s.ram.data(), sim::kRam.size);
    return s;
}

struct Bench {
    decltype(fwtest::boot("")) b =
        fwtest::boot(std::string(FIRMWARE_DIR) + "/examples/blink-timer.elf");
    History h{*b, 10 * sim::kSecond, nullptr};
    uint32_t isr = b->address_of("TIM2_IRQHandler") & ~1u;
    uint32_t lit = b->address_of("_ZN12_GLOBAL__N_16LitLedE"); // in an unnamed namespace
    std::vector<uint32_t> breakpoints;
    bool watching = false;
    History::Env env{&breakpoints,
                     [this]() -> std::optional<StopInfo> {
                         const auto hit = b->machine().last_watch_hit();
                         if (!watching || !hit || !hit->is_write)
                             return std::nullopt;
                         StopInfo s{StopReason::Watchpoint};
                         s.watch_address = lit;
                         return s;
                     },
                     nullptr,
                     nullptr,
                     {}};
    void watch(bool on) {
        watching = on;
        if (on)
            b->machine().add_watchpoint(lit, 4, sim::Machine::Watch::Write);
        else
            b->machine().remove_watchpoint(lit, 4, sim::Machine::Watch::Write);
    }
    StopReason go(bool forward) {
        return (forward ? h.forward(false, env) : h.backward(false, env)).reason;
    }
};

TEST(History, GoingBackRestoresTheWholeBoardAsTheForwardRunHadIt) {
    Bench t;
    const State start = state_of(*t.b);
    // Forward: the first update's handler, its store, the second update.
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);
    const State at_isr = state_of(*t.b);
    t.breakpoints.clear();
    t.watch(true);
    ASSERT_EQ(t.go(true), StopReason::Watchpoint);
    EXPECT_EQ(t.b->read_u32(t.lit), 0u) << "the first update lights LD1";
    const State after_store = state_of(*t.b);
    t.watch(false);
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);
    const State second = state_of(*t.b);
    ASSERT_GT(second.time, after_store.time + 400 * sim::kMillisecond);
    ASSERT_NE(second.gpiof_odr, at_isr.gpiof_odr) << "the first update moved the light";

    // Back: the last change of LitLed (before the store), the handler's
    // entry, the start; each the board of the forward run.
    t.breakpoints.clear();
    t.watch(true);
    ASSERT_EQ(t.go(false), StopReason::Watchpoint);
    EXPECT_EQ(t.b->read_u32(t.lit), 3u);
    t.watch(false);
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(false), StopReason::Breakpoint);
    EXPECT_TRUE(state_of(*t.b) == at_isr);
    t.breakpoints.clear();
    ASSERT_EQ(t.go(false), StopReason::HistoryBegin);
    EXPECT_TRUE(state_of(*t.b) == start);
    EXPECT_EQ(t.go(false), StopReason::HistoryBegin) << "and it stays there";

    // Forward again, re-executed, to the same boards.
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);
    EXPECT_TRUE(state_of(*t.b) == at_isr);
    t.breakpoints.clear();
    t.watch(true);
    ASSERT_EQ(t.go(true), StopReason::Watchpoint);
    EXPECT_TRUE(state_of(*t.b) == after_store);
    t.watch(false);
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);
    EXPECT_TRUE(state_of(*t.b) == second);
    EXPECT_FALSE(t.h.replaying());
}

// reverse-stepi: one step back is the board one instruction earlier, again
// and again, across the exception entry (the stacking undone too).
TEST(History, StepsBackAreTheForwardSteps) {
    Bench t;
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);
    t.breakpoints.clear();
    std::vector<State> forward{state_of(*t.b)};
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(t.h.forward(true, t.env).reason, StopReason::Step);
        forward.push_back(state_of(*t.b));
    }
    for (int i = 11; i >= 0; --i) {
        ASSERT_EQ(t.h.backward(true, t.env).reason, StopReason::Step);
        const State now = state_of(*t.b), &then = forward[static_cast<size_t>(i)];
        ASSERT_EQ(now.regs, then.regs) << "step " << i;
        ASSERT_EQ(now.time, then.time) << "step " << i;
        ASSERT_EQ(now.tim2_cnt, then.tim2_cnt) << "step " << i;
        ASSERT_EQ(now.gpiof_odr, then.gpiof_odr) << "step " << i;
        ASSERT_TRUE(now.ram == then.ram) << "step " << i;
    }
    // One more: before the exception entry, in thread mode, asleep.
    ASSERT_EQ(t.h.backward(true, t.env).reason, StopReason::Step);
    EXPECT_EQ(t.b->machine().current_exception(), 0u);
    EXPECT_TRUE(t.b->machine().sleeping());
}

// A write in the past: the new history goes on from it; the old future is
// gone, so going forward is the run with the write.
TEST(History, AWriteInThePastMakesANewHistory) {
    Bench t;
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);  // the second update
    ASSERT_EQ(t.go(false), StopReason::Breakpoint); // back at the first
    ASSERT_TRUE(t.h.replaying());
    const uint32_t lit = t.lit;
    sim::Machine& m = t.b->machine();
    t.h.edit([&m, lit] {
        const uint32_t v = 1;
        m.debug_write(lit, &v, 4);
    });
    EXPECT_FALSE(t.h.replaying()) << "the old future is gone";
    t.breakpoints.clear();
    t.watch(true);
    ASSERT_EQ(t.go(true), StopReason::Watchpoint);
    EXPECT_EQ(t.b->read_u32(t.lit), 2u) << "(1 + 1) % 4: the handler read the written value";
    // Back before the write's position and forward again: the write is made
    // again by the re-execution.
    t.watch(false);
    t.breakpoints = {t.isr};
    ASSERT_EQ(t.go(false), StopReason::Breakpoint);
    EXPECT_EQ(t.b->read_u32(t.lit), 1u);
    ASSERT_EQ(t.go(false), StopReason::HistoryBegin);
    EXPECT_EQ(t.b->read_u32(t.lit), 0u) << "power-on: RAM is clear";
    ASSERT_EQ(t.go(true), StopReason::Breakpoint);
    EXPECT_EQ(t.b->read_u32(t.lit), 1u);
    t.watch(true);
    t.breakpoints.clear();
    ASSERT_EQ(t.go(true), StopReason::Watchpoint);
    EXPECT_EQ(t.b->read_u32(t.lit), 2u);
}

} // namespace

namespace {

// Positions: a run stopped at a breakpoint and single steps that reach the
// same place count the same instructions retired and the same cycles (the
// history's positions rest on it), at the handler's entry and inside its
// first block.
TEST(History, ARunAndStepsCountTheSameAtABreakpoint) {
    const std::string elf = std::string(FIRMWARE_DIR) + "/examples/blink-timer.elf";
    for (const uint32_t offset : {0u, 2u}) {
        SCOPED_TRACE(offset);
        auto run = fwtest::boot(elf);
        auto steps = fwtest::boot(elf);
        const uint32_t at = (run->address_of("TIM2_IRQHandler") & ~1u) + offset;
        sim::Machine& m = run->machine();
        m.add_breakpoint(at);
        ASSERT_EQ(m.run_until(2 * sim::kSecond), sim::Machine::Stop::Breakpoint);
        sim::Machine& s = steps->machine();
        for (uint64_t n = 0; (s.cpu().reg(sim::Reg::PC) & ~1u) != at; ++n) {
            ASSERT_LT(n, 10000000u);
            ASSERT_NE(s.step_exact(), sim::Machine::ExactStep::Ended);
        }
        EXPECT_EQ(s.exact_instructions(), m.exact_instructions());
        EXPECT_EQ(s.exact_cycles(), m.exact_cycles());
        EXPECT_EQ(s.exceptions_taken(), m.exceptions_taken());
    }
}

} // namespace
