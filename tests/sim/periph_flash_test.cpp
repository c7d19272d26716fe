// Flash interface model: ACR wait states and prefetch, the SYSCLK check, the
// FPEC key sequence, programming and erasing.
#include "sim/periph/flash_interface.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

constexpr uint32_t ACR = 0x00, KEYR = 0x04, SR = 0x0C, CR = 0x10, AR = 0x14;

struct PeriphFlash : ::testing::Test {
    VirtualClock clock;
    Diagnostics diag;
    FlashInterface flash{clock, &diag};
    void SetUp() override { diag.set_quiet(true); }
};

TEST_F(PeriphFlash, AcrResetAndFirmwareSettings) {
    EXPECT_EQ(flash.read(ACR, 4), 0x30u);
    EXPECT_EQ(flash.wait_states(), 0u);
    EXPECT_TRUE(flash.prefetch_enabled());
    // Prefetch on (read-modify-write of PRFTBE), then LATENCY = 2, as the
    // bring-up does at 8 MHz.
    flash.write(ACR, 4, (flash.read(ACR, 4) & ~0x10u) | 0x10);
    flash.write(ACR, 4, (flash.read(ACR, 4) & ~0x7u) | 2);
    EXPECT_EQ(flash.read(ACR, 4), 0x32u);
    EXPECT_EQ(flash.wait_states(), 2u);
    flash.check_clock(72'000'000);
    EXPECT_TRUE(diag.messages().empty());

    // PRFTBS mirrors PRFTBE and cannot be written.
    flash.write(ACR, 4, 0x20);
    EXPECT_EQ(flash.read(ACR, 4), 0x00u);
    EXPECT_FALSE(flash.prefetch_enabled());
    EXPECT_TRUE(diag.contains("prefetch buffer switched")) << "toggled at 72 MHz";
}

TEST_F(PeriphFlash, TooFewWaitStatesForClockIsReported) {
    struct Case {
        unsigned latency;
        uint32_t sysclk;
        bool error;
    };
    const Case cases[] = {
        {0, 24'000'000, false}, {0, 24'000'001, true},  {1, 48'000'000, false},
        {1, 56'000'000, true},  {2, 72'000'000, false},
    };
    for (const Case& c : cases) {
        Diagnostics d;
        d.set_quiet(true);
        FlashInterface f(clock, &d);
        f.write(ACR, 4, 0x30 | c.latency);
        f.check_clock(c.sysclk);
        EXPECT_EQ(d.contains("wait state"), c.error) << c.latency << " WS at " << c.sysclk;
    }
    // Lowering LATENCY under a fast clock is caught as well.
    flash.write(ACR, 4, 0x32);
    flash.check_clock(72'000'000);
    flash.write(ACR, 4, 0x31);
    EXPECT_TRUE(diag.contains("LATENCY lowered"));
}

TEST_F(PeriphFlash, KeySequenceUnlocksControlRegister) {
    EXPECT_EQ(flash.read(CR, 4), 0x80u);
    flash.write(KEYR, 4, FlashInterface::kKey1);
    flash.write(KEYR, 4, FlashInterface::kKey2);
    EXPECT_EQ(flash.read(CR, 4), 0u);
    EXPECT_EQ(flash.read(KEYR, 4), 0u) << "KEYR is write-only";
    flash.write(CR, 4, 0x80); // lock again
    EXPECT_EQ(flash.read(CR, 4), 0x80u);

    // A wrong key locks the FPEC until reset, even for the right sequence.
    flash.write(KEYR, 4, 0x12345678);
    flash.write(KEYR, 4, FlashInterface::kKey1);
    flash.write(KEYR, 4, FlashInterface::kKey2);
    EXPECT_EQ(flash.read(CR, 4), 0x80u);
    flash.write(CR, 4, 0x02);
    EXPECT_EQ(flash.read(CR, 4), 0x80u);
    EXPECT_TRUE(diag.contains("wrong FPEC key"));
    flash.reset();
    flash.write(KEYR, 4, FlashInterface::kKey1);
    flash.write(KEYR, 4, FlashInterface::kKey2);
    EXPECT_EQ(flash.read(CR, 4), 0u);
}

// The FPEC with a memory of its own: what a store does, how long BSY lasts,
// what the interrupt follows.
struct FlashProgramming : PeriphFlash {
    std::vector<uint8_t> memory = std::vector<uint8_t>(FlashInterface::kMemorySize, 0xFF);
    static constexpr uint32_t PG = 1, PER = 2, MER = 4, STRT = 0x40, ERRIE = 1u << 10,
                              EOPIE = 1u << 12, BSY = 1, PGERR = 4, EOP = 0x20;

    void SetUp() override {
        PeriphFlash::SetUp();
        flash.read_memory = [this](uint32_t off) {
            return static_cast<uint16_t>(memory[off] | (memory[off + 1] << 8));
        };
        flash.write_memory = [this](uint32_t off, const uint8_t* bytes, uint32_t n) {
            std::copy(bytes, bytes + n, memory.begin() + off);
        };
        flash.write(KEYR, 4, FlashInterface::kKey1);
        flash.write(KEYR, 4, FlashInterface::kKey2);
    }
    uint16_t half(uint32_t off) const {
        return static_cast<uint16_t>(memory[off] | (memory[off + 1] << 8));
    }
};

TEST_F(FlashProgramming, StoresTheBusRefuses) {
    struct Case {
        uint32_t cr;
        uint32_t offset;
        unsigned size;
        const char* why;
    };
    const Case cases[] = {
        {0, 0x100, 2, "PG clear"},   // no PG: not a programming store
        {PG, 0x100, 4, "half-word"}, // a word
        {PG, 0x100, 1, "half-word"}, // a byte
        {PG, 0x101, 2, "half-word"}, // not aligned
    };
    for (const Case& c : cases) {
        flash.write(CR, 4, c.cr);
        const auto refused = flash.cpu_store(c.offset, c.size, 0);
        ASSERT_TRUE(refused.has_value()) << c.why;
        EXPECT_NE(refused->find(c.why), std::string::npos) << *refused;
        EXPECT_EQ(half(0x100), 0xFFFFu);
        EXPECT_FALSE(flash.busy());
    }
}

TEST_F(FlashProgramming, HalfWordTakesTprogAndSetsEop) {
    flash.write(CR, 4, PG | EOPIE);
    EXPECT_FALSE(flash.cpu_store(0x10, 2, 0xBEEF).has_value());
    EXPECT_EQ(half(0x10), 0xBEEFu);
    EXPECT_EQ(flash.read(SR, 4), BSY);
    // The clock moves in whole CPU cycles (125 ns at 8 MHz).
    clock.advance_time(FlashInterface::kProgramTime - kMicrosecond);
    EXPECT_EQ(flash.read(SR, 4), BSY);
    EXPECT_FALSE(flash.irq_line("")->level());
    clock.advance_time(kMicrosecond);
    EXPECT_EQ(flash.read(SR, 4), EOP);
    EXPECT_TRUE(flash.irq_line("")->level());
    flash.write(SR, 4, EOP);
    EXPECT_FALSE(flash.irq_line("")->level());
    // A second store while the first is in progress starts after it.
    flash.cpu_store(0x12, 2, 1);
    flash.cpu_store(0x14, 2, 2);
    clock.advance_time(2 * FlashInterface::kProgramTime - kMicrosecond);
    EXPECT_EQ(flash.read(SR, 4) & BSY, BSY);
    clock.advance_time(kMicrosecond);
    EXPECT_EQ(flash.read(SR, 4) & BSY, 0u);
    // Over a value that is not erased: PGERR (the error interrupt with
    // ERRIE), unchanged; 0x0000 is written anyway.
    flash.write(CR, 4, PG | ERRIE);
    EXPECT_FALSE(flash.cpu_store(0x10, 2, 0x1111).has_value());
    EXPECT_EQ(half(0x10), 0xBEEFu);
    EXPECT_EQ(flash.read(SR, 4), EOP | PGERR);
    EXPECT_TRUE(flash.irq_line("")->level());
    flash.cpu_store(0x10, 2, 0);
    EXPECT_EQ(half(0x10), 0u);
}

TEST_F(FlashProgramming, PageAndMassErase) {
    memory.assign(memory.size(), 0);
    flash.write(CR, 4, PER);
    flash.write(AR, 4, 0x08001FFE); // in page 3 (0x1800..0x1FFF)
    flash.write(CR, 4, PER | STRT);
    EXPECT_EQ(flash.read(CR, 4), PER | STRT);
    EXPECT_EQ(half(0x17FE), 0u);
    EXPECT_EQ(half(0x1800), 0xFFFFu);
    EXPECT_EQ(half(0x1FFE), 0xFFFFu);
    EXPECT_EQ(half(0x2000), 0u);
    flash.write(CR, 4, PER); // STRT written 0: the erase goes on
    clock.advance_time(FlashInterface::kEraseTime - kMicrosecond);
    EXPECT_EQ(flash.read(SR, 4), BSY);
    clock.advance_time(kMicrosecond);
    EXPECT_EQ(flash.read(SR, 4), EOP);
    EXPECT_EQ(flash.read(CR, 4), PER); // STRT cleared by the hardware
    flash.write(CR, 4, MER);
    flash.write(CR, 4, MER | STRT);
    EXPECT_EQ(memory, std::vector<uint8_t>(memory.size(), 0xFF));
    // A page outside the main memory erases nothing.
    flash.reset();
    flash.write(KEYR, 4, FlashInterface::kKey1);
    flash.write(KEYR, 4, FlashInterface::kKey2);
    memory[0] = 0;
    flash.write(CR, 4, PER);
    flash.write(AR, 4, 0x08080000);
    flash.write(CR, 4, PER | STRT);
    EXPECT_FALSE(flash.busy());
    EXPECT_TRUE(diag.contains("outside the main memory"));
}

} // namespace
} // namespace sim
