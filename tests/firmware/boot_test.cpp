// Start-up, clock tree, LED port, exceptions and the panel bring-up, on the
// real images.
#include "harness.h"

#include "sim/periph/gpio.h"

using namespace fwtest;
using sim::kMillisecond;
using sim::kSecond;

namespace {

constexpr uint32_t kApb2GpioB = 1u << 3;
constexpr uint32_t kApb2GpioF = 1u << 7;

struct ClockCase {
    const char* image;
    bool crystal;
    bool pll_locks;
    uint32_t result;
    uint32_t sysclk;
};

} // namespace

// RCC_Config sets the 72 MHz tree, and otherwise falls back to the internal
// oscillator with the LED (and sensor) port clocks on all the same.
TEST(Boot, ClockTreeWithAndWithoutCrystalAndPll) {
    const ClockCase cases[] = {
        {VISTARO_ELF, true, true, 0, 72'000'000}, {TERMARO_ELF, true, true, 0, 72'000'000},
        {VISTARO_ELF, false, true, 1, 8'000'000}, {TERMARO_ELF, false, true, 1, 8'000'000},
        {VISTARO_ELF, true, false, 1, 8'000'000}, {TERMARO_ELF, true, false, 1, 8'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + (c.crystal ? "" : " no crystal") +
                     (c.pll_locks ? "" : " no PLL lock"));
        sim::BoardOptions o;
        o.crystal = c.crystal;
        o.pll_locks = c.pll_locks;
        auto b = boot(c.image, o);
        ASSERT_TRUE(b->run_to("main"));
        const auto r = b->call("RCC_Config");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.result);
        const auto f = b->rcc().frequencies();
        EXPECT_EQ(f.sysclk, c.sysclk);
        EXPECT_EQ(b->clock().cpu_hz(), f.hclk);
        if (c.result == 0) {
            EXPECT_EQ(f.hclk, 72'000'000u);
            EXPECT_EQ(f.pclk2, 72'000'000u);
            EXPECT_EQ(f.pclk1, 36'000'000u);
            EXPECT_EQ(b->flash().wait_states(), 2u);
            EXPECT_TRUE(b->flash().prefetch_enabled());
            EXPECT_EQ(b->rcc().sysclk_source(), sim::Rcc::Source::Pll);
        } else {
            EXPECT_EQ(b->rcc().sysclk_source(), sim::Rcc::Source::Hsi);
        }
        EXPECT_TRUE(b->rcc().apb2_enabled(kApb2GpioF));
        const bool termaro = std::string(c.image) == TERMARO_ELF;
        EXPECT_EQ(b->rcc().apb2_enabled(kApb2GpioB), termaro);
    }
}

// The order of the bring-up as the chip needs it, seen in the models' state
// at the moments that matter: the flash has its two wait states (and the
// prefetch buffer) when the system clock rises to 72 MHz, not after (the
// core would fetch from flash too fast in between); and after GPIO_Config the
// LED pins are driven low by the firmware itself, whatever the output latch
// held before (here: set high by the test, as a debugger might leave it).
TEST(Boot, FlashLatencyBeforeThePllAndLedsDrivenLowAtBringUp) {
    constexpr uint32_t kGpioF = 0x40011C00, kBsrr = 0x10, kOdr = 0x0C, kLeds = 0x03C0;
    for (const char* image : {VISTARO_ELF, TERMARO_ELF}) {
        SCOPED_TRACE(image);
        auto b = boot(image);
        struct AtSwitch {
            bool seen = false;
            unsigned wait_states = 0;
            bool prefetch = false;
        } at;
        auto board_hook = b->rcc().on_clock_change;
        b->rcc().on_clock_change = [&, board_hook](const sim::ClockFrequencies& f) {
            if (board_hook)
                board_hook(f);
            if (f.sysclk > 24'000'000 && !at.seen)
                at = {true, b->flash().wait_states(), b->flash().prefetch_enabled()};
        };
        ASSERT_TRUE(b->run_to("GPIO_Config"));
        ASSERT_TRUE(at.seen) << "the system clock never rose above 24 MHz";
        EXPECT_EQ(at.wait_states, 2u) << "flash wait states when the clock rose";
        EXPECT_TRUE(at.prefetch) << "prefetch buffer when the clock rose";

        b->write_u32(kGpioF + kBsrr, kLeds); // output latch high before the pins are set up
        ASSERT_EQ(b->read_u32(kGpioF + kOdr) & kLeds, kLeds);
        ASSERT_TRUE(b->run_to("STM3210E_LCD_Init"));
        EXPECT_EQ(b->read_u32(kGpioF + kOdr) & kLeds, 0u) << "LED pins driven low";
        for (int pin = 6; pin <= 9; ++pin)
            EXPECT_EQ(b->gpio('F').level(pin), sim::PinLevel::Low) << "PF" << pin;
    }
}

// Without a crystal the HSE wait gives up after its poll budget: well under
// the 500 us start-up of a real crystal times several.
TEST(Boot, MissingCrystalGivesUpAfterPollBudget) {
    sim::BoardOptions o;
    o.crystal = false;
    auto b = boot(VISTARO_ELF, o);
    ASSERT_TRUE(b->run_to("main"));
    const auto before = b->machine().instructions();
    ASSERT_TRUE(b->call("RCC_Config").has_value());
    const auto used = b->machine().instructions() - before;
    // 0x0500 polls of a flag, each at least a load, a test and a branch.
    EXPECT_GT(used, 0x500u * 3);
    EXPECT_LT(used, 0x500u * 40);
}

TEST(Boot, DelayRunsItsPassCount) {
    auto b = boot(VISTARO_ELF);
    ASSERT_TRUE(b->run_to("main"));
    auto cost = [&](uint32_t n) {
        const auto before = b->machine().instructions();
        EXPECT_TRUE(b->call("Delay", {n}).has_value());
        return b->machine().instructions() - before;
    };
    const auto c0 = cost(0), c1 = cost(1), c2 = cost(2), c100 = cost(100);
    const auto pass = c2 - c1;
    EXPECT_EQ(c1 - c0, pass) << "Delay(0) must make no pass, Delay(1) one";
    EXPECT_EQ(c100 - c0, 100 * pass);
    EXPECT_GE(pass, 4u) << "a pass is two NOPs plus the decrement and the branch";
}

TEST(Boot, LedPinsArePushPullOutputsDrivenLow) {
    for (const char* image : {VISTARO_ELF, TERMARO_ELF}) {
        auto b = boot(image);
        b->run_for(500 * kMillisecond);
        auto& f = b->gpio('F');
        for (int pin = 6; pin <= 9; ++pin) {
            EXPECT_EQ(f.pin_mode(pin), sim::PinMode::OutputPushPull) << image << " PF" << pin;
            EXPECT_EQ(f.pin_speed(pin), sim::PinSpeed::Max2MHz);
            EXPECT_EQ(f.level(pin), sim::PinLevel::Low);
        }
    }
}

TEST(Boot, HardFaultSpinsInItsHandler) {
    auto b = boot(VISTARO_ELF);
    ASSERT_TRUE(b->run_to("main"));
    // Jump into a hole in the memory map: an instruction bus error, escalated
    // to HardFault because BusFault is not enabled.
    EXPECT_FALSE(b->machine().call(0x30000000, {}).has_value());
    ASSERT_TRUE(b->machine().lockup().has_value());
    EXPECT_EQ(b->machine().lockup()->handler, "HardFault_Handler");
    EXPECT_NE(b->machine().lockup()->fault.find("escalated from BusFault"), std::string::npos);
    EXPECT_EQ(b->machine().scs().hfsr() & (1u << 30), 1u << 30);
}

// A peripheral interrupt made pending by hand runs its (empty) handler and
// returns; the four USB/CAN slots go to Default_Handler, which spins.
TEST(Boot, PendedInterruptsReturnExceptOnUsbCanSlots) {
    struct Case {
        int irq;
        bool spins;
    };
    for (const Case c : {Case{0, false}, Case{31, false}, Case{59, false}, Case{19, true},
                         Case{20, true}, Case{21, true}, Case{22, true}}) {
        SCOPED_TRACE("IRQ " + std::to_string(c.irq));
        auto b = boot(VISTARO_ELF);
        b->run_for(300 * kMillisecond);
        const uint32_t word = 4u * static_cast<uint32_t>(c.irq / 32);
        const uint32_t bit = 1u << (c.irq % 32);
        b->write_u32(0xE000E100 + word, bit); // ISER
        b->write_u32(0xE000E200 + word, bit); // ISPR
        const auto pc_before = b->machine().cpu().reg(sim::Reg::PC);
        const auto stop = b->run_for(50 * kMillisecond);
        if (c.spins) {
            EXPECT_EQ(stop, sim::Machine::Stop::Lockup);
            ASSERT_TRUE(b->machine().lockup().has_value());
            EXPECT_EQ(b->machine().lockup()->handler, "Default_Handler");
        } else {
            EXPECT_EQ(stop, sim::Machine::Stop::TimeReached);
            EXPECT_FALSE(b->machine().scs().pending(16 + c.irq));
            EXPECT_FALSE(b->machine().scs().active(16 + c.irq));
            EXPECT_EQ(b->machine().cpu().reg(sim::Reg::IPSR) & 0x1FF, 0u);
            (void)pc_before;
        }
    }
}
