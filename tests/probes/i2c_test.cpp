// I2C1 and I2C2 as firmware for this board drives them: the two-byte POS
// read and an interrupt-driven read of the temperature sensor, and I2C2,
// whose bus has nothing on it.
#include "probe_harness.h"

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;

sim::BoardOptions at(double celsius) {
    sim::BoardOptions o;
    o.sensor.temperature_c = celsius;
    return o;
}

// The decoded transactions of a bus, one line each.
struct Recorder {
    std::vector<std::string> lines;
    void attach(sim::I2c& i2c) {
        i2c.on_transaction = [this](sim::Picoseconds, const std::string& t) { lines.push_back(t); };
    }
};

TEST(I2cProbe, TwoByteReadWithPosAckAndBtf) {
    auto b = probe::load("i2c_pos_read", at(25.5));
    Recorder wire;
    wire.attach(b->i2c());
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // MSB, LSB; then SR1 = 0 and SR2 = 0 (no flags, bus free, slave mode).
    EXPECT_THAT(r.log, ElementsAre(0x19, 0x80, 0, 0));
    b->finish();
    EXPECT_THAT(wire.lines, ElementsAre("START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0x19 ACK 0x80 "
                                        "NACK STOP"));
}

TEST(I2cProbe, InterruptDrivenReadServesEachEventOnce) {
    auto b = probe::load("i2c_irq_read", at(-20.5));
    Recorder wire;
    wire.attach(b->i2c());
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // SB, ADDR, TxE, BTF; SB, ADDR, RxNE x3; then the bytes (-20.5 C = 0xEB
    // 0x80, the register repeated for the third byte).
    EXPECT_THAT(r.log, ElementsAre(1, 2, 3, 4, 1, 2, 5, 5, 5, 0xEB, 0x80, 0xEB));
    b->finish();
    EXPECT_THAT(wire.lines, ElementsAre("START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0xEB ACK 0x80 "
                                        "ACK 0xEB NACK STOP"));
}

TEST(I2cProbe, I2c2AddressIsNotAcknowledged) {
    auto b = probe::load("i2c2_nack");
    Recorder wire;
    wire.attach(b->i2c2());
    bool scl_low_on_pb10 = false, sda_low_on_pb11 = false;
    b->on_pins([&](sim::Picoseconds, char port, uint16_t changed) {
        if (port != 'B')
            return;
        if ((changed & (1u << 10)) && b->gpio('B').level(10) == sim::PinLevel::Low)
            scl_low_on_pb10 = true;
        if ((changed & (1u << 11)) && b->gpio('B').level(11) == sim::PinLevel::Low)
            sda_low_on_pb11 = true;
    });
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // The error handler saw AF; then SR1 clear, SR2 MSL | BUSY until the
    // STOP is on the wire, then 0.
    EXPECT_THAT(r.log, ElementsAre(0x0400, 0, 0x3, 0));
    b->finish();
    EXPECT_THAT(wire.lines, ElementsAre("START 0x90 NACK STOP"));
    EXPECT_TRUE(scl_low_on_pb10 && sda_low_on_pb11) << "the master's drive shows on PB10/PB11";
    EXPECT_FALSE(b->gpio('B').level(10) == sim::PinLevel::Low) << "released after the STOP";
    EXPECT_EQ(b->sensor().seen().starts, 0) << "I2C1's bus is another bus";
}

} // namespace
