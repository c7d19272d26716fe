// The sensor driver of termaro, called by name on the real image: the
// temperature register's bytes turned into the 9-bit reading, the bus
// sequence of a probe and of a read, the poll budgets, and what a read that
// gives up leaves behind.
#include "thermo_harness.h"

#include "sim/periph/i2c.h"

using namespace thermo;
using sim::kMicrosecond;
using sim::kMillisecond;

namespace {

struct ConversionCase {
    double celsius;
    uint8_t low_bits;
    const char* bytes; // the two register bytes on the wire, with the master's answers
    uint16_t reading;
};

// Instructions one call of a library function costs here, as the driver's
// waits make it (same arguments, same peripheral state).
uint64_t cost_of_one(sim::Board& b, const char* function, std::vector<uint32_t> args) {
    const auto before = b.machine().instructions();
    EXPECT_TRUE(b.call(function, args).has_value());
    return b.machine().instructions() - before;
}

} // namespace

// Register bytes -> reading, through the real read against the sensor: MSB
// acknowledged, LSB answered with NACK, bits 15..7 right-aligned, never
// sign-extended, the low seven bits of the LSB ignored.
TEST(ThermoDriver, ReadTurnsRegisterBytesIntoNineBitReading) {
    const ConversionCase cases[] = {
        {25.0, 0, "0x19 ACK 0x00 NACK", 0x032},  {25.5, 0, "0x19 ACK 0x80 NACK", 0x033},
        {0.0, 0, "0x00 ACK 0x00 NACK", 0x000},   {-0.5, 0, "0xFF ACK 0x80 NACK", 0x1FF},
        {-25.0, 0, "0xE7 ACK 0x00 NACK", 0x1CE}, {-55.0, 0, "0xC9 ACK 0x00 NACK", 0x192},
        {125.0, 0, "0x7D ACK 0x00 NACK", 0x0FA}, {25.0, 0x7F, "0x19 ACK 0x7F NACK", 0x032},
    };
    auto b = driver_board();
    Wire wire(*b);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.celsius << " C, low bits " << int(c.low_bits));
        b->sensor().set_temperature(c.celsius);
        b->sensor().set_low_bits(c.low_bits);
        wire.clear();
        EXPECT_EQ(init_and(*b, "LM75_ReadTemp"), std::optional<uint32_t>(c.reading));
        b->finish();
        ASSERT_EQ(wire.transactions.size(), 1u);
        EXPECT_EQ(wire.transactions[0],
                  std::string("START 0x90 ACK 0x00 ACK RESTART 0x91 ACK ") + c.bytes + " STOP");
    }
}

// The probe leaves its transfer open (address acknowledged, no STOP); the
// next LM75_Init abandons it and the read that follows finds the bus free.
// Both at 100 kHz, checked on the bare line levels as well.
TEST(ThermoDriver, ProbeThenReadOnTheWire) {
    auto b = driver_board();
    Wire wire(*b);
    EXPECT_EQ(init_and(*b, "LM75_GetStatus"), std::optional<uint32_t>(1)); // SUCCESS
    EXPECT_EQ(wire.starts, 1);
    EXPECT_EQ(wire.stops, 0);
    EXPECT_EQ(wire.clock_rises.size(), 9u) << "address byte and its acknowledge";
    EXPECT_TRUE(wire.transactions.empty()) << "the probe's transaction is still open";
    EXPECT_FALSE(wire.scl) << "the master keeps the bus, holding the clock low";

    wire.clear();
    EXPECT_EQ(init_and(*b, "LM75_ReadTemp"), std::optional<uint32_t>(0x032));
    ASSERT_EQ(wire.transactions.size(), 2u);
    EXPECT_EQ(wire.transactions[0], "START 0x90 ACK");
    EXPECT_EQ(wire.transactions[1],
              "START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0x19 ACK 0x00 NACK STOP");
    EXPECT_EQ(wire.starts, 2) << "START and repeated START";
    EXPECT_EQ(wire.stops, 1);
    EXPECT_EQ(wire.clock_rises.size(), 5u * 9);
    EXPECT_TRUE(wire.scl && wire.sda) << "bus released after the read";
    // Standard mode, 100 kHz: SCL high and low 180 periods of the 36 MHz
    // APB1 clock each, so a clock period of 10 us within a byte.
    EXPECT_EQ(b->i2c().state().ccr, 180);
    ASSERT_EQ(wire.clock_rises.size(), 45u);
    const auto period = (wire.clock_rises[8] - wire.clock_rises[0]) / 8;
    EXPECT_GE(period, 10 * kMicrosecond);
    EXPECT_LT(period, 11 * kMicrosecond);

    // The read waited for its STOP to be on the wire before returning.
    EXPECT_EQ(b->i2c().state().cr1 & sim::i2c_bits::kStop, 0);
    EXPECT_LE(wire.last_change, b->now());
    // DMA1 channel 7 disarmed, its transfer-complete flag cleared.
    EXPECT_FALSE(b->dma().enabled(7));
    EXPECT_EQ(b->dma().state().isr & (1u << 25), 0u) << "TCIF7";
    EXPECT_EQ(b->i2c().state().cr2 & sim::i2c_bits::kDmaEn, 0);
}

// What the driver leaves in the models' registers: the bus pins (SCL and SDA
// open-drain alternate function, the SMBus alert pin an input with its
// pull-up), I2C1 as SMBus host at 100 kHz from the 36 MHz APB1 clock with
// acknowledge and the error interrupt enable and nothing else, and DMA1
// channel 7 as the highest-priority byte-wide peripheral-to-memory channel
// into the read's buffer.
TEST(ThermoDriver, PinI2cAndDmaSettings) {
    using namespace sim::i2c_bits;
    auto b = driver_board();
    ASSERT_TRUE(b->call("LM75_Init"));
    auto& pb = b->gpio('B');
    for (int pin : {6, 7}) {
        EXPECT_EQ(pb.pin_mode(pin), sim::PinMode::AltOpenDrain) << "PB" << pin;
        EXPECT_EQ(pb.pin_speed(pin), sim::PinSpeed::Max50MHz) << "PB" << pin;
    }
    EXPECT_EQ(pb.pin_mode(5), sim::PinMode::InputPullUp) << "PB5 (SMBA)";
    const auto& i2c = b->i2c().state();
    EXPECT_EQ(i2c.cr1, kPe | kSmbus | kSmbType | kAck) << "CR1: SMBus host, ACK, no PEC/ARP/alert";
    EXPECT_EQ(i2c.cr2, 36 | kItErrEn) << "CR2: FREQ 36 MHz, error interrupt enable";
    EXPECT_EQ(i2c.ccr, 180) << "CCR: standard mode, 100 kHz";
    EXPECT_EQ(i2c.trise, 37) << "TRISE: 1000 ns at 36 MHz, plus one";
    EXPECT_EQ(i2c.oar1, 0x4000) << "OAR1: own address 0, 7-bit, bit 14 kept at 1";

    ASSERT_EQ(b->call("LM75_ReadTemp"), std::optional<uint32_t>(0x032));
    const auto& ch7 = b->dma().state().ch[6];
    // PL very high (13:12 = 11), MINC; byte sizes, peripheral source, not
    // circular, not memory to memory; EN cleared again after the read.
    EXPECT_EQ(ch7.ccr, 0x3080u) << "CCR7";
    EXPECT_EQ(ch7.cpar, 0x40005410u) << "CPAR7: I2C1 DR";
    EXPECT_EQ(ch7.cmar, b->address_of("_ZL13LM75_BufferRX")) << "CMAR7: the read's buffer";
    EXPECT_EQ(ch7.cndtr, 0u) << "both bytes moved";
}

// A sensor that never acknowledges: the probe sends 0x90, then spends its
// whole budget of 262144 event tests before it answers ERROR.
TEST(ThermoDriver, ProbeOfAbsentSensorUsesItsWholeBudget) {
    sim::Lm75Options s;
    s.fault = sim::SensorFault::Absent;
    auto b = driver_board(s);
    Wire wire(*b);
    ASSERT_TRUE(b->call("LM75_Init"));
    const auto before = b->machine().instructions();
    EXPECT_EQ(b->call("LM75_GetStatus"), std::optional<uint32_t>(0)); // ERROR
    const auto used = b->machine().instructions() - before;
    b->finish();
    ASSERT_EQ(wire.transactions.size(), 1u);
    EXPECT_EQ(wire.transactions[0], "START 0x90 NACK");

    const auto event_test =
        cost_of_one(*b, "I2C_CheckEvent", {kI2c1, 0x00070082}); // master transmitter selected
    constexpr uint64_t kPolls = 262144;
    EXPECT_GE(used, kPolls * event_test);
    EXPECT_LE(used, kPolls * (event_test + 8)) << "a poll is one event test and a few loop steps";
}

// A bus that never becomes free: the read gives up in its first wait, after
// 40961 polls of BUSY, without a START and without touching DMA1.
TEST(ThermoDriver, ReadOnStuckBusGivesUpBeforeStart) {
    sim::Lm75Options s;
    s.fault = sim::SensorFault::StuckBusy;
    auto b = driver_board(s);
    Wire wire(*b);
    ASSERT_TRUE(b->call("LM75_Init"));
    const auto dma_before = b->dma().state();
    const auto before = b->machine().instructions();
    EXPECT_EQ(b->call("LM75_ReadTemp"), std::optional<uint32_t>(kReadFailed));
    const auto used = b->machine().instructions() - before;

    EXPECT_EQ(b->sensor().seen().starts, 0);
    EXPECT_EQ(wire.starts, 0);
    EXPECT_EQ(b->i2c().state().cr1 & sim::i2c_bits::kStart, 0);
    EXPECT_EQ(b->read_u32(kRccAhbenr) & kAhbDma1, 0u) << "DMA1 clock never switched on";
    const auto& ch7 = b->dma().state().ch[6];
    EXPECT_EQ(b->dma().state().isr, dma_before.isr);
    EXPECT_EQ(ch7.ccr, dma_before.ch[6].ccr);
    EXPECT_EQ(ch7.cndtr, dma_before.ch[6].cndtr);
    EXPECT_EQ(ch7.cmar, dma_before.ch[6].cmar);
    EXPECT_EQ(ch7.cpar, dma_before.ch[6].cpar);

    const auto busy_test = cost_of_one(*b, "I2C_GetFlagStatus", {kI2c1, 0x00020000});
    constexpr uint64_t kPolls = 40961;
    EXPECT_GE(used, kPolls * busy_test);
    EXPECT_LE(used, kPolls * (busy_test + 16));
}

// A sensor that stretches the clock before its second byte: the read's
// transfer-complete wait runs out and the read fails, abandoning its transfer
// (DMA disarmed, I2C1 reset). When the sensor lets go of the clock later,
// nothing takes the transfer up again: no further byte on the wire, and
// nothing in RAM but the read's own buffer changes (the CPU meanwhile runs
// Delay, which touches no memory at all).
TEST(ThermoDriver, TimedOutReadLeavesNothingToArriveLater) {
    sim::Lm75Options s;
    s.fault = sim::SensorFault::Stall;
    s.stall_time = 100 * kMillisecond;
    s.temperature_c = 25.5;
    s.low_bits = 0x2A; // an LSB of 0xAA, unlike anything the read left in memory
    auto b = driver_board(s);
    // Past 25 ms the stall is an SMBus timeout on the chip, which the I2C
    // model reports as not modelled (its master just waits on).
    fwtest::expect_diagnostic(b, "SMBus timeout");
    EXPECT_EQ(init_and(*b, "LM75_ReadTemp"), std::optional<uint32_t>(kReadFailed));
    EXPECT_EQ(b->sensor().seen().read, 1) << "the read gave up during the stall";
    EXPECT_FALSE(b->dma().enabled(7)) << "channel disarmed before the read returned";
    EXPECT_EQ(b->i2c().state().cr2 & sim::i2c_bits::kDmaEn, 0);
    EXPECT_EQ(b->i2c().state().cr1 & sim::i2c_bits::kPe, 0) << "I2C1 reset";

    const uint32_t buffer = b->address_of("_ZL13LM75_BufferRX");
    std::vector<uint8_t> before(sim::kRam.size), after(sim::kRam.size);
    b->machine().debug_read(sim::kRam.base, before.data(), sim::kRam.size);
    // Past the end of the stall: about 150 ms of Delay passes.
    ASSERT_TRUE(b->call("Delay", {2'000'000}));
    EXPECT_EQ(b->sensor().seen().read, 1) << "the abandoned read went on";
    b->machine().debug_read(sim::kRam.base, after.data(), sim::kRam.size);
    for (uint32_t i = 0; i < sim::kRam.size; ++i) {
        const uint32_t a = sim::kRam.base + i;
        if (a == buffer || a == buffer + 1)
            continue;
        ASSERT_EQ(before[i], after[i]) << "RAM at 0x" << std::hex << a << " changed";
    }

    // The next read starts afresh and gets as far as the same stall.
    EXPECT_EQ(init_and(*b, "LM75_ReadTemp"), std::optional<uint32_t>(kReadFailed));
    EXPECT_EQ(b->sensor().seen().read, 2);
}

// A sensor that refuses the pointer byte. The read does not look at the
// acknowledge failure: its repeated START ends the refused write, as the
// chip's reference manual has a master do after a NACK, and the read goes on
// from the register the sensor still points at (the temperature).
TEST(ThermoDriver, ReadGoesOnAfterRefusedPointerByte) {
    sim::Lm75Options s;
    s.fault = sim::SensorFault::NackData;
    s.temperature_c = -25.0;
    auto b = driver_board(s);
    Wire wire(*b);
    EXPECT_EQ(init_and(*b, "LM75_GetStatus"), std::optional<uint32_t>(1)); // SUCCESS
    EXPECT_EQ(init_and(*b, "LM75_ReadTemp"), std::optional<uint32_t>(0x1CE));
    b->finish();
    ASSERT_EQ(wire.transactions.size(), 2u);
    EXPECT_EQ(wire.transactions[1],
              "START 0x90 ACK 0x00 NACK RESTART 0x91 ACK 0xE7 ACK 0x00 NACK STOP");
}
