// Machine::step_exact, the way the debugger's reverse-execution history runs
// it: run one instruction at a time, the board must make the
// very run it makes without stepping. Both images and blink-timer (an
// interrupt every 500 ms, asleep in between) run to a function (the images:
// past the clock bring-up and its wait for the crystal), once freely and
// once step by step; the time, the counts, the registers and RAM must
// be the same.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct State {
    uint64_t cycles, instructions;
    std::vector<uint32_t> regs;
    std::vector<uint8_t> ram;
};

State state_of(sim::Board& b) {
    State s{
        b.clock().cycles(), b.machine().instructions(), {}, std::vector<uint8_t>(sim::kRam.size)};
    for (int r = 0; r <= static_cast<int>(sim::Reg::CONTROL); ++r)
        s.regs.push_back(b.machine().cpu().reg(static_cast<sim::Reg>(r)));
    b.machine().debug_read(sim::kRam.base, s.ram.data(), sim::kRam.size);
    return s;
}

TEST(ExactStep, MakesTheRunTheBoardMakesWithoutStepping) {
    const struct {
        std::string image;
        const char* function;
        int hit; // the n-th time the function is entered
    } cases[] = {
        {std::string(FIRMWARE_DIR) + "/examples/blink-timer.elf", "TIM2_IRQHandler", 2},
        {TERMARO_ELF, "STM3210E_LCD_Init", 1},
        {VISTARO_ELF, "STM3210E_LCD_Init", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + " to " + c.function);
        auto free_run = fwtest::boot(c.image);
        auto stepped = fwtest::boot(c.image);
        const uint32_t target = free_run->address_of(c.function) & ~1u;
        free_run->machine().add_breakpoint(target);
        for (int i = 0; i < c.hit; ++i) {
            if (i > 0)
                free_run->machine().step(); // off the breakpoint
            ASSERT_EQ(free_run->machine().run_until(10 * sim::kSecond),
                      sim::Machine::Stop::Breakpoint);
        }
        int hits = 0;
        for (uint64_t n = 0; n < 50'000'000; ++n) {
            const auto s = stepped->machine().step_exact();
            ASSERT_NE(s, sim::Machine::ExactStep::Ended);
            if ((stepped->machine().cpu().reg(sim::Reg::PC) & ~1u) == target && ++hits == c.hit)
                break;
        }
        ASSERT_EQ(hits, c.hit);
        const State a = state_of(*free_run), s = state_of(*stepped);
        EXPECT_EQ(a.cycles, s.cycles);
        EXPECT_EQ(a.instructions, s.instructions);
        EXPECT_EQ(a.regs, s.regs);
        EXPECT_TRUE(a.ram == s.ram);
    }
}

// A fault handler's `b .` that nothing can preempt: the stepped run finds
// the same lockup, at the same time, as the run does.
TEST(ExactStep, FindsTheLockupTheRunFinds) {
    const std::string elf = std::string(FIRMWARE_DIR) + "/probes/core_lockup_named.elf";
    auto free_run = fwtest::boot(elf);
    auto stepped = fwtest::boot(elf);
    ASSERT_EQ(free_run->machine().run_until(10 * sim::kSecond), sim::Machine::Stop::Lockup);
    uint64_t n = 0;
    while (stepped->machine().step_exact() != sim::Machine::ExactStep::Ended)
        ASSERT_LT(++n, 10'000'000u) << "no lockup found";
    ASSERT_TRUE(stepped->machine().lockup().has_value());
    EXPECT_EQ(stepped->machine().lockup()->handler, free_run->machine().lockup()->handler);
    EXPECT_EQ(stepped->machine().lockup()->fault, free_run->machine().lockup()->fault);
    EXPECT_EQ(stepped->clock().cycles(), free_run->clock().cycles());
}

} // namespace
