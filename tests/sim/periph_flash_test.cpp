// Flash interface model: ACR wait states and prefetch, the SYSCLK check, the
// FPEC key sequence.
#include "sim/periph/flash_interface.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr uint32_t ACR = 0x00, KEYR = 0x04, CR = 0x10;

struct PeriphFlash : ::testing::Test {
    Diagnostics diag;
    FlashInterface flash{&diag};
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
        FlashInterface f(&d);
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

} // namespace
} // namespace sim
