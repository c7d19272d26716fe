// RCC model: oscillator readiness over virtual time, the clock switch, the
// derived clocks, clock gates and reset edges.
#include "sim/periph/rcc.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

// Drives the RCC model through its registers while a virtual clock, moved by hand, decides when
// the oscillators and the PLL become ready. The fixture owns the clock, the diagnostics, the
// options and the model, and collects the clock changes the model reports. A test that alters the
// options calls make() again before it touches a register. The usual path is oscillator on, time
// passes, PLL settings, PLL on, time passes, then the switch in CFGR.
constexpr uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
                   AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, CSR = 0x24;
constexpr uint32_t HSEON = 1u << 16, HSERDY = 1u << 17, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1;
constexpr uint32_t SW_HSE = 1, SW_PLL = 2;
constexpr uint32_t PLLSRC_HSE = 1u << 16, PLLXTPRE = 1u << 17;
// The field holds the factor less two, from bit 18 up: pllmul(9) is 7 << 18 = 0x1C0000. A factor
// below 2 would wrap round and set unrelated high bits.
constexpr uint32_t pllmul(unsigned m) {
    return (m - 2) << 18;
}
constexpr uint32_t HPRE_DIV2 = 0x8u << 4, PPRE1_DIV2 = 0x4u << 8;

// The model is declared after the clock, diagnostics and options it is built from, so it is
// destroyed before them.
struct PeriphRcc : ::testing::Test {
    VirtualClock clock;
    Diagnostics diag;
    RccOptions options;
    std::unique_ptr<Rcc> rcc;
    std::vector<ClockFrequencies> changes;

    // A second call replaces the model but keeps the same clock, diagnostics and list of changes,
    // so time and messages carry on. The callback is attached after construction, so the list
    // holds only what is reported from then on.
    void make() {
        diag.set_quiet(true);
        rcc = std::make_unique<Rcc>(clock, &diag, options);
        rcc->on_clock_change = [this](const ClockFrequencies& f) { changes.push_back(f); };
    }
    void SetUp() override { make(); }
    uint32_t rd(uint32_t off) { return rcc->read(off, 4); }
    void wr(uint32_t off, uint32_t v) { rcc->write(off, 4, v); }
    // ORs into what is read back, so a field that is already non-zero is merged, not replaced:
    // SW_PLL over SW_HSE would give 3. Tests use it on fields that are still zero, and mask first
    // otherwise.
    void set(uint32_t off, uint32_t bits) { wr(off, rd(off) | bits); }
    void clear(uint32_t off, uint32_t bits) { wr(off, rd(off) & ~bits); }
    unsigned sws() { return (rd(CFGR) >> 2) & 3; }

    // HSE on and ready, PLL configured with `pll_cfg`, on and locked.
    void start_pll(uint32_t pll_cfg) {
        set(CR, HSEON);
        // Once HSE is ready, the PLL settings go in before PLLON, because the multiplier is frozen
        // while the PLL is on. The lock time then counts from the PLLON write.
        clock.advance_time(options.hse_startup);
        set(CFGR, pll_cfg);
        set(CR, PLLON);
        clock.advance_time(options.pll_lock);
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(rd(CR) & PLLRDY);
    }
};

TEST_F(PeriphRcc, ResetStateRunsEverythingFromHsiAt8MHz) {
    EXPECT_EQ(rd(CR) & 0xFFFF00FF, HSION | HSIRDY | (0x10u << 3));
    EXPECT_EQ(rd(CFGR), 0u);
    EXPECT_EQ(rd(AHBENR), 0x14u);
    EXPECT_EQ(rd(APB2ENR), 0u);
    EXPECT_EQ(rd(APB1ENR), 0u);
    EXPECT_EQ(rd(CSR), 0x0C000000u);
    // The four values are SYSCLK, HCLK, PCLK1 and PCLK2, in that order.
    EXPECT_EQ(rcc->frequencies(), (ClockFrequencies{8'000'000, 8'000'000, 8'000'000, 8'000'000}));
    EXPECT_EQ(rcc->sysclk_source(), Rcc::Source::Hsi);
}

TEST_F(PeriphRcc, HseReadyOnlyAfterStartUpTime) {
    set(CR, HSEON);
    clock.advance_time(options.hse_startup - kMicrosecond);
    EXPECT_FALSE(rd(CR) & HSERDY);
    clock.advance_time(kMicrosecond);
    EXPECT_TRUE(rd(CR) & HSERDY);

    // Off drops the ready bit at once; on again takes the whole start-up.
    clear(CR, HSEON);
    EXPECT_FALSE(rd(CR) & HSERDY);
    set(CR, HSEON);
    // Half a start-up passes before the restart, so an event left from the first attempt would
    // fall due half way through the second and set HSERDY before the check one microsecond short
    // of the full time.
    clock.advance_time(options.hse_startup / 2);
    clear(CR, HSEON);
    set(CR, HSEON);
    clock.advance_time(options.hse_startup - kMicrosecond);
    EXPECT_FALSE(rd(CR) & HSERDY) << "an earlier start-up event must not survive HSEON = 0";
    clock.advance_time(kMicrosecond);
    EXPECT_TRUE(rd(CR) & HSERDY);
}

TEST_F(PeriphRcc, LsiReadyAfterItsStartUpAndFlagged) {
    constexpr uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, LSIRDYF = 1u << 0, LSIRDYIE = 1u << 8;
    set(CIR, LSIRDYIE);
    set(CSR, LSION);
    clock.advance_time(options.lsi_startup - kMicrosecond);
    EXPECT_FALSE(rd(CSR) & LSIRDY);
    clock.advance_time(kMicrosecond);
    EXPECT_TRUE(rd(CSR) & LSIRDY);
    EXPECT_TRUE(rd(CIR) & LSIRDYF);
    clear(CSR, LSION);
    EXPECT_FALSE(rd(CSR) & LSIRDY);
}

TEST_F(PeriphRcc, WithoutCrystalHseNeverBecomesReady) {
    options.crystal_present = false;
    make();
    set(CR, HSEON);
    clock.advance_time(kSecond);
    EXPECT_FALSE(rd(CR) & HSERDY);
    // Selecting it does not switch.
    set(CFGR, SW_HSE);
    EXPECT_EQ(sws(), 0u);
    EXPECT_EQ(rcc->frequencies().sysclk, 8'000'000u);
}

TEST_F(PeriphRcc, PllLocksAfterLockTimeOnlyWithRunningInput) {
    // Source HSE, HSE off: PLLON alone never locks.
    set(CFGR, PLLSRC_HSE | pllmul(9));
    set(CR, PLLON);
    clock.advance_time(10 * kMillisecond);
    EXPECT_FALSE(rd(CR) & PLLRDY);

    // HSE starts: the lock time counts from when the input runs.
    set(CR, HSEON);
    clock.advance_time(options.hse_startup + options.pll_lock - kMicrosecond);
    EXPECT_FALSE(rd(CR) & PLLRDY);
    clock.advance_time(kMicrosecond);
    EXPECT_TRUE(rd(CR) & PLLRDY);

    // The input stops: the PLL loses lock.
    clear(CR, HSEON);
    EXPECT_FALSE(rd(CR) & PLLRDY);
}

TEST_F(PeriphRcc, PllThatNeverLocks) {
    options.pll_locks = false;
    make();
    set(CR, HSEON);
    // HSE runs first, so a missing input cannot be the reason that the PLL stays unlocked.
    clock.advance_time(options.hse_startup);
    set(CFGR, PLLSRC_HSE | pllmul(9));
    set(CR, PLLON);
    clock.advance_time(kSecond);
    EXPECT_FALSE(rd(CR) & PLLRDY);
}

TEST_F(PeriphRcc, SwitchCompletesOnlyWhenSourceIsReady) {
    set(CR, HSEON);
    set(CFGR, PLLSRC_HSE | pllmul(9));
    set(CR, PLLON);
    set(CFGR, SW_PLL); // PLL not locked yet
    EXPECT_EQ(rd(CFGR) & 3, SW_PLL);
    EXPECT_EQ(sws(), 0u) << "SWS must stay on HSI until the PLL is locked";
    EXPECT_TRUE(changes.empty());
    // No register is written here: the pending SW request completes by itself at lock. It is the
    // only change reported, as HSE and the PLL becoming ready do not alter the running clocks.
    clock.advance_time(options.hse_startup + options.pll_lock);
    EXPECT_EQ(sws(), SW_PLL);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back().sysclk, 72'000'000u);
}

TEST_F(PeriphRcc, FirmwareBringUpGives72MHz) {
    // The library's clock-tree reset, then the board's 72 MHz configuration.
    set(CR, HSION);
    wr(CFGR, rd(CFGR) & 0xF8FF0000);
    wr(CR, rd(CR) & 0xFEF6FFFF);
    wr(CR, rd(CR) & 0xFFFBFFFF);
    // Clears bits 16 to 22, the PLL source and multiplier among them. PLLON was cleared two writes
    // earlier, since a running PLL would keep its multiplier.
    wr(CFGR, rd(CFGR) & 0xFF80FFFF);
    wr(CIR, 0x009F0000);
    set(CR, HSEON);
    // Allows 0x0500 = 1280 polls of one microsecond each. HSERDY must be seen with fewer than 1280
    // counted, so a start-up of 1280 µs already fails.
    int polls = 0;
    while (!(rd(CR) & HSERDY) && polls < 0x0500) {
        clock.advance_time(kMicrosecond); // a generous lower bound per poll
        ++polls;
    }
    ASSERT_LT(polls, 0x0500) << "the default start-up must fit the firmware's poll budget";
    wr(CFGR, (rd(CFGR) & ~0xF0u) | 0);           // HCLK = SYSCLK
    wr(CFGR, (rd(CFGR) & ~0x3800u) | 0);         // PCLK2 = HCLK
    wr(CFGR, (rd(CFGR) & ~0x700u) | PPRE1_DIV2); // PCLK1 = HCLK / 2
    wr(CFGR, (rd(CFGR) & ~0x3F0000u) | PLLSRC_HSE | pllmul(9));
    set(CR, PLLON);
    while (!(rd(CR) & PLLRDY))
        clock.advance_time(kMicrosecond);
    wr(CFGR, (rd(CFGR) & ~3u) | SW_PLL);
    EXPECT_EQ(sws(), SW_PLL);
    const ClockFrequencies expect{72'000'000, 72'000'000, 36'000'000, 72'000'000};
    EXPECT_EQ(rcc->frequencies(), expect);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), expect);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
}

TEST_F(PeriphRcc, DerivedClocks) {
    struct Case {
        uint32_t pll_cfg, prescalers;
        ClockFrequencies f;
    };
    // HSI and the crystal both run at 8 MHz. The second case halves the crystal first: 8 / 2 x 9 =
    // 36 MHz. In the third the multiplier field is 15, which still means x16 and not x17: 8 x 16 =
    // 128 MHz, halved for HCLK. The fourth gives 16 MHz / 512 = 31250 Hz, which both peripheral
    // buses inherit.
    const Case cases[] = {
        {pllmul(16), 0, {64'000'000, 64'000'000, 64'000'000, 64'000'000}}, // HSI/2 x16
        {PLLSRC_HSE | PLLXTPRE | pllmul(9), 0, {36'000'000, 36'000'000, 36'000'000, 36'000'000}},
        {PLLSRC_HSE | (0xFu << 18), HPRE_DIV2, {128'000'000, 64'000'000, 64'000'000, 64'000'000}},
        {PLLSRC_HSE | pllmul(2), (0xFu << 4), {16'000'000, 31'250, 31'250, 31'250}}, // AHB /512
        {PLLSRC_HSE | pllmul(4),
         (0x7u << 8) | (0x5u << 11),
         {32'000'000, 32'000'000, 2'000'000, 8'000'000}}, // APB1 /16, APB2 /4
    };
    for (const Case& c : cases) {
        // A new model per case starts with the PLL off and CFGR zero, which the ORing writes rely
        // on.
        make();
        start_pll(c.pll_cfg);
        set(CFGR, c.prescalers | SW_PLL);
        EXPECT_EQ(rcc->frequencies(), c.f) << "CFGR " << std::hex << rd(CFGR);
    }
}

TEST_F(PeriphRcc, ProtectsClocksInUse) {
    start_pll(PLLSRC_HSE | pllmul(9));
    set(CFGR, SW_PLL);
    ASSERT_EQ(sws(), SW_PLL);

    // SYSCLK hangs on the PLL and the PLL on HSE, so both enable bits must survive the write.
    clear(CR, PLLON | HSEON);
    EXPECT_TRUE(rd(CR) & PLLON);
    EXPECT_TRUE(rd(CR) & HSEON);
    wr(CFGR, (rd(CFGR) & ~0x3C0000u) | pllmul(16));
    EXPECT_EQ(rd(CFGR) & 0x3C0000u, pllmul(9)) << "PLLMUL is frozen while the PLL is on";
    EXPECT_EQ(rcc->frequencies().sysclk, 72'000'000u);
    EXPECT_TRUE(diag.contains("PLLON cannot be cleared"));
    EXPECT_TRUE(diag.contains("PLLMUL"));

    // Back on HSI the PLL and HSE may go.
    clear(CFGR, 3);
    EXPECT_EQ(sws(), 0u);
    clear(CR, PLLON | HSEON);
    EXPECT_FALSE(rd(CR) & (PLLON | HSEON | PLLRDY | HSERDY));
}

TEST_F(PeriphRcc, ClockGatesAndResetEdges) {
    EXPECT_TRUE(rcc->ahb_enabled(rcc_bits::kAhbSram | rcc_bits::kAhbFlitf));
    EXPECT_FALSE(rcc->ahb_enabled(rcc_bits::kAhbFsmc));
    set(AHBENR, rcc_bits::kAhbFsmc);
    EXPECT_TRUE(rcc->ahb_enabled(rcc_bits::kAhbFsmc));
    wr(APB2ENR, 0x01E1); // AFIO, GPIOD..GPIOG
    EXPECT_TRUE(rcc->apb2_enabled(rcc_bits::apb2_gpio(5) | rcc_bits::kApb2Afio));
    // Port index 5 is among the gates just opened and index 1 is not, so the combined mask fails.
    EXPECT_FALSE(rcc->apb2_enabled(rcc_bits::apb2_gpio(1) | rcc_bits::apb2_gpio(5)))
        << "a mask is enabled only when all of its bits are";
    set(APB1ENR, rcc_bits::kApb1I2c1);
    EXPECT_TRUE(rcc->apb1_enabled(rcc_bits::kApb1I2c1));
    EXPECT_TRUE(diag.messages().empty());
    wr(APB2ENR, 1u << 1); // bit 1 is reserved
    EXPECT_TRUE(diag.contains("reserved"));

    std::vector<std::pair<int, uint32_t>> resets;
    rcc->on_reset = [&](int bus, uint32_t bits) { resets.emplace_back(bus, bits); };
    wr(APB1RSTR, rcc_bits::kApb1I2c1);
    wr(APB1RSTR, rcc_bits::kApb1I2c1); // still held: no new edge
    EXPECT_TRUE(rcc->in_reset(1, rcc_bits::kApb1I2c1));
    EXPECT_FALSE(rcc->in_reset(2, rcc_bits::kApb1I2c1));
    wr(APB1RSTR, 0);
    EXPECT_FALSE(rcc->in_reset(1, rcc_bits::kApb1I2c1));
    wr(APB2RSTR, rcc_bits::apb2_gpio(5) | rcc_bits::apb2_gpio(6));
    // Bit 6 stays held, bit 5 is released and AFIO goes into reset, so only AFIO is reported.
    // Releases and held bits add no entry, which leaves three entries from five writes.
    wr(APB2RSTR, rcc_bits::apb2_gpio(6) | rcc_bits::kApb2Afio);
    const std::vector<std::pair<int, uint32_t>> expect{
        {1, rcc_bits::kApb1I2c1},
        {2, rcc_bits::apb2_gpio(5) | rcc_bits::apb2_gpio(6)},
        {2, rcc_bits::kApb2Afio},
    };
    EXPECT_EQ(resets, expect);
}

TEST_F(PeriphRcc, ReadyInterruptFlags) {
    bool irq = false;
    rcc->on_irq = [&](bool level) { irq = level; };
    set(CR, HSEON); // HSERDYIE off: no flag
    clock.advance_time(options.hse_startup);
    EXPECT_EQ(rd(CIR) & 0x1F, 0u);
    clear(CR, HSEON);

    wr(CIR, 1u << 11); // HSERDYIE
    set(CR, HSEON);
    clock.advance_time(options.hse_startup);
    EXPECT_EQ(rd(CIR) & 0x1F, 1u << 3);
    EXPECT_TRUE(irq);
    // In CIR a flag at bit n has its enable at n + 8 and its clear bit at n + 16, here 3, 11 and
    // 19. The enable is written again because a write replaces it; the clear bit reads back as
    // zero.
    wr(CIR, (1u << 11) | (1u << 19)); // HSERDYC
    EXPECT_EQ(rd(CIR), 1u << 11);
    EXPECT_FALSE(irq);
}

TEST_F(PeriphRcc, SubWordWriteChangesOnlyItsLanes) {
    start_pll(PLLSRC_HSE | pllmul(9));
    clear(CR, PLLON);
    set(CFGR, PPRE1_DIV2);
    // The halfword lands in bits 16 to 31: 0x001C becomes 0x001C0000, equal to pllmul(9) with bit
    // 16 zero. The PLL was turned off above so that its settings may change, while HSE keeps
    // running for the switch below.
    rcc->write(CFGR + 2, 2, 0x001C); // upper half only: PLLMUL x9, PLLSRC cleared
    EXPECT_EQ(rd(CFGR) & 0xFFFF, PPRE1_DIV2);
    rcc->write(CFGR, 1, SW_HSE);
    EXPECT_EQ(rd(CFGR) & 0x3F0000u, 0x001C0000u);
    EXPECT_EQ(sws(), SW_HSE);
    // SW and SWS both show HSE, so the low byte is 1 | 4 = 5.
    EXPECT_EQ(rcc->read(CFGR, 1), SW_HSE | (SW_HSE << 2));
}

} // namespace
} // namespace sim
