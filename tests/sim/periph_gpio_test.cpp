// GPIO and AFIO models: clock gating, ODR/BSRR/BRR, pin configuration decode,
// driven levels and their change notification, IDR, the lock sequence.
#include "sim/periph/afio.h"
#include "sim/periph/gpio.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

constexpr uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14,
                   LCKR = 0x18;

struct PeriphGpio : ::testing::Test {
    Diagnostics diag;
    Gpio port{"GPIOF", &diag};
    bool clock_on = true;
    std::vector<uint16_t> changes;
    void SetUp() override {
        diag.set_quiet(true);
        port.clock_enabled = [this] { return clock_on; };
        port.on_output_change = [this](uint16_t m) { changes.push_back(m); };
    }
};

TEST_F(PeriphGpio, ClockOffIgnoresWritesAndReadsZero) {
    clock_on = false;
    port.write(CRL, 4, 0x22444444);
    port.write(BSRR, 4, 0x03C0);
    EXPECT_EQ(port.read(CRL, 4), 0u);
    EXPECT_TRUE(diag.contains("clock is off"));
    clock_on = true;
    EXPECT_EQ(port.read(CRL, 4), 0x44444444u);
    EXPECT_EQ(port.read(ODR, 4), 0u);
    EXPECT_EQ(port.pin_mode(6), PinMode::InputFloating);
    EXPECT_TRUE(changes.empty());
}

TEST_F(PeriphGpio, OutputRegisters) {
    struct Case {
        uint32_t odr_before, offset;
        unsigned size;
        uint32_t value, odr_after;
    };
    const Case cases[] = {
        {0x0000, ODR, 4, 0xFFFF03C0, 0x03C0},  // upper half of ODR is reserved
        {0x0000, BSRR, 4, 0x00000240, 0x0240}, // set
        {0x03C0, BSRR, 4, 0x01800000, 0x0240}, // reset
        {0x0000, BSRR, 4, 0x00400040, 0x0040}, // set wins over reset
        {0x0040, BSRR, 4, 0x00000000, 0x0040}, // nothing
        {0x03C0, BRR, 4, 0xFFFF0100, 0x02C0},  // BRR's upper half is reserved
        {0x0000, BSRR, 2, 0x0080, 0x0080},     // 16-bit store repeated: set and reset, set wins
        {0x00FF, ODR, 1, 0x12, 0x1212},        // byte store repeated over the word
        // A 16-bit store to the upper half reaches the whole word (it is not
        // merged into its lane): aimed at BSRR's reset half, it sets the pin.
        {0x0040, BSRR + 2, 2, 0x0040, 0x0040},
        {0x00FF, ODR + 2, 2, 0x1234, 0x1234},
    };
    for (const Case& c : cases) {
        port.write(ODR, 4, c.odr_before);
        port.write(c.offset, c.size, c.value);
        EXPECT_EQ(port.read(ODR, 4), c.odr_after)
            << "offset " << c.offset << " size " << c.size << " value " << std::hex << c.value;
    }
    EXPECT_EQ(port.read(BSRR, 4), 0u);
    EXPECT_EQ(port.read(BRR, 4), 0u);
}

TEST_F(PeriphGpio, PinConfigurationDecode) {
    struct Case {
        uint32_t nibble;
        bool odr;
        PinMode mode;
        PinSpeed speed;
    };
    const Case cases[] = {
        {0x0, false, PinMode::InputAnalog, PinSpeed::Input},
        {0x4, false, PinMode::InputFloating, PinSpeed::Input},
        {0x8, false, PinMode::InputPullDown, PinSpeed::Input},
        {0x8, true, PinMode::InputPullUp, PinSpeed::Input},
        {0xC, false, PinMode::InputReserved, PinSpeed::Input},
        {0x1, false, PinMode::OutputPushPull, PinSpeed::Max10MHz},
        {0x2, false, PinMode::OutputPushPull, PinSpeed::Max2MHz},
        {0x3, false, PinMode::OutputPushPull, PinSpeed::Max50MHz},
        {0x6, false, PinMode::OutputOpenDrain, PinSpeed::Max2MHz},
        {0xB, false, PinMode::AltPushPull, PinSpeed::Max50MHz},
        {0xD, false, PinMode::AltOpenDrain, PinSpeed::Max10MHz},
    };
    for (const Case& c : cases) {
        for (int pin : {3, 12}) {
            const uint32_t reg = pin < 8 ? CRL : CRH;
            port.write(reg, 4,
                       (0x44444444u & ~(0xFu << (4 * (pin & 7)))) | (c.nibble << (4 * (pin & 7))));
            port.write(ODR, 4, c.odr ? 1u << pin : 0);
            EXPECT_EQ(port.pin_mode(pin), c.mode) << "nibble " << c.nibble << " pin " << pin;
            EXPECT_EQ(port.pin_speed(pin), c.speed) << "nibble " << c.nibble << " pin " << pin;
        }
    }
}

TEST_F(PeriphGpio, LedPinsAsTheBringUpSetsThem) {
    // PF6..PF9 push-pull outputs at 2 MHz: CNF = 00, MODE = 10.
    port.write(CRL, 4, 0x22444444);
    port.write(CRH, 4, 0x44444422);
    for (int pin = 0; pin < 16; ++pin) {
        const bool led = pin >= 6 && pin <= 9;
        EXPECT_EQ(port.pin_mode(pin), led ? PinMode::OutputPushPull : PinMode::InputFloating);
        EXPECT_EQ(port.level(pin), led ? PinLevel::Low : PinLevel::HiZ) << pin;
    }
    // The mode changes took PF6/7, then PF8/9 from HiZ to driven low.
    EXPECT_EQ(changes, (std::vector<uint16_t>{0x00C0, 0x0300}));
    changes.clear();

    port.write(BSRR, 4, 0x0040);
    port.write(BSRR, 4, 0x0040); // no change, no notification
    port.write(BRR, 4, 0x03C0);
    port.write(ODR, 4, 0x0001); // pin 0 is an input: its drive does not change
    EXPECT_EQ(changes, (std::vector<uint16_t>{0x0040, 0x0040}));
    EXPECT_EQ(port.read(IDR, 4) & 0x03C0, 0u);
    port.write(BSRR, 4, 0x0200);
    EXPECT_EQ(port.level(9), PinLevel::High);
    EXPECT_EQ(port.read(IDR, 4) & 0x03C0, 0x0200u) << "an output reads back its own level";
}

TEST_F(PeriphGpio, InputLevels) {
    struct Case {
        uint32_t nibble;
        bool odr;
        int external; // -1: nothing drives the pin
        bool idr;
        PinLevel level;
    };
    const Case cases[] = {
        {0x4, false, 1, true, PinLevel::HiZ},   // floating, driven high from outside
        {0x4, false, -1, false, PinLevel::HiZ}, // floating, undriven: 0 here
        {0x8, true, -1, true, PinLevel::HiZ},   // pull-up
        {0x8, true, 0, false, PinLevel::HiZ},   // pull-up overridden from outside
        {0x8, false, -1, false, PinLevel::HiZ}, // pull-down
        {0x0, false, 1, false, PinLevel::HiZ},  // analog: Schmitt trigger off
        {0x6, true, 1, true, PinLevel::HiZ},    // open-drain released, pulled high outside
        {0x6, false, 1, false, PinLevel::Low},  // open-drain pulling low
        {0xF, true, -1, false, PinLevel::HiZ},  // alternate function: peripheral's pin
    };
    for (const Case& c : cases) {
        port.write(CRL, 4, (0x44444444u & ~0xFu) | c.nibble);
        port.write(ODR, 4, c.odr);
        if (c.external < 0)
            port.release_input(0);
        else
            port.set_input(0, c.external == 1);
        EXPECT_EQ(port.read(IDR, 4) & 1, c.idr ? 1u : 0u) << "nibble " << c.nibble;
        EXPECT_EQ(port.level(0), c.level) << "nibble " << c.nibble;
    }
}

TEST_F(PeriphGpio, LockSequenceFreezesLockedPins) {
    port.write(CRL, 4, 0x44444422);
    port.write(LCKR, 4, 0x10001);
    port.write(LCKR, 4, 0x00001);
    port.write(LCKR, 4, 0x10001);
    EXPECT_EQ(port.read(LCKR, 4), 0x0001u);
    EXPECT_EQ(port.read(LCKR, 4), 0x10001u);
    ASSERT_TRUE(port.locked());
    port.write(CRL, 4, 0x44444433);
    EXPECT_EQ(port.read(CRL, 4), 0x44444432u) << "pin 0 locked, pin 1 free";
    port.reset();
    EXPECT_FALSE(port.locked());

    // A broken sequence does not lock.
    port.write(LCKR, 4, 0x10001);
    port.write(LCKR, 4, 0x00003);
    port.write(LCKR, 4, 0x10001);
    port.read(LCKR, 4);
    EXPECT_FALSE(port.locked());
}

TEST_F(PeriphGpio, ConfigurationChangesNameTheirPins) {
    std::vector<uint16_t> config;
    port.on_config_change = [&](uint16_t m) { config.push_back(m); };
    port.write(CRL, 4, 0x4B444444); // pin 6 to alternate-function push-pull
    port.write(CRL, 4, 0x4B444444); // no change
    port.write(CRH, 4, 0x44444443);
    port.reset();
    EXPECT_EQ(config, (std::vector<uint16_t>{0x0040, 0x0100, 0x0140}));
}

TEST(PeriphAfio, StoresRegistersAndReportsRemaps) {
    Diagnostics diag;
    diag.set_quiet(true);
    Afio afio(&diag);
    bool clock_on = false;
    afio.clock_enabled = [&] { return clock_on; };
    afio.write(0x04, 4, 0x2);
    EXPECT_EQ(afio.read(0x04, 4), 0u);
    EXPECT_FALSE(afio.i2c1_remapped());
    clock_on = true;
    afio.write(0x04, 4, 0x02000002); // I2C1 remap, SWJ_CFG = 010
    EXPECT_EQ(afio.read(0x04, 4), 0x2u) << "SWJ_CFG is write-only";
    EXPECT_EQ(afio.state().swj_cfg, 2u);
    EXPECT_TRUE(afio.i2c1_remapped());
    EXPECT_TRUE(diag.contains("remapping"));
    afio.write(0x10, 4, 0x5);
    EXPECT_EQ(afio.read(0x10, 4), 0x5u);
    EXPECT_EQ(afio.state().exticr[2], 0x5u);
    afio.read(0x18, 4);
    EXPECT_TRUE(diag.contains("unknown offset"));
}

TEST(PeriphAfio, TimerRemapsAreServedAndAnnounced) {
    Diagnostics diag;
    diag.set_quiet(true);
    Afio afio(&diag);
    int changes = 0;
    afio.on_mapr_change = [&] { ++changes; };
    afio.write(0x04, 4, 3u << 10 | 1u << 12); // TIM3 full, TIM4 remap: the board's
    afio.write(0x04, 4, 3u << 10 | 1u << 12);
    EXPECT_EQ(changes, 2); // told on every write: the board's routing is idempotent
    EXPECT_FALSE(diag.contains("remapping"));
    afio.write(0x04, 4, 1u << 0); // SPI1: not modelled
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(diag.contains("other than the USARTs', TIM1..TIM4's and CAN's is not modelled"));
}

} // namespace
} // namespace sim
