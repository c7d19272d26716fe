// The LM75 model on its own: the temperature register's bytes, the register
// file behind the pointer, and the command-line forms of its options.
#include "sim/devices/lm75.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

// Checks the sensor model at three levels: the pure conversion from degrees to register bytes, the
// register file reached through start, address, byte and stop calls, and the parsers that turn
// option text into values. The fixture holds one sensor at 25.5 C, and its pointer carries over
// from one transaction to the next, so the order of writes and reads matters. Time moves only when
// a test advances the virtual clock.
struct Conversion {
    double celsius;
    uint8_t msb, lsb;
};

TEST(Lm75Conversion, TemperatureRegisterBytes) {
    // The register counts half degrees in its top nine bits, as two's complement. For example,
    // -18.5 is -37 half steps, and -37 * 128 is 0xED80. 24.75 is 49.5 steps and rounds to 50,
    // giving 25.0, while 24.7 is 49.4 and drops to 24.5.
    const Conversion table[] = {
        {25.0, 0x19, 0x00},
        {25.5, 0x19, 0x80},
        {0.0, 0x00, 0x00},
        {-0.5, 0xFF, 0x80},
        {-25.0, 0xE7, 0x00},
        {-55.0, 0xC9, 0x00},
        {125.0, 0x7D, 0x00},
        {-18.5, 0xED, 0x80},
        // Rounding half away from zero, then the sensor's range.
        {24.75, 0x19, 0x00},
        {24.7, 0x18, 0x80},
        {-0.25, 0xFF, 0x80},
        {0.2, 0x00, 0x00},
        {130.0, 0x7D, 0x00},
        {-60.0, 0xC9, 0x00},
    };
    for (const auto& c : table) {
        const uint16_t reg = Lm75::temperature_register(c.celsius);
        EXPECT_EQ(reg >> 8, c.msb) << c.celsius;
        EXPECT_EQ(reg & 0xFF, c.lsb) << c.celsius;
    }
    EXPECT_EQ(Lm75::temperature_register(25.0, 0x7F), 0x197F) << "low bits are the hook's";
}

// Drives the device-side interface as the bus does.
Lm75Options at(double celsius) {
    Lm75Options o;
    o.temperature_c = celsius;
    return o;
}

class Lm75Registers : public ::testing::Test {
protected:
    // Must stay declared before the sensor, which is constructed from it: members initialise in
    // declaration order.
    VirtualClock clock;
    Lm75 sensor{clock, at(25.5)};

    // True only if the address and every byte are acknowledged. After a refusal the remaining
    // bytes are not sent, but the stop still is.
    bool write(std::initializer_list<uint8_t> bytes) {
        sensor.on_start();
        bool ok = sensor.on_address(false);
        for (uint8_t b : bytes)
            ok = ok && sensor.on_write(b);
        sensor.on_stop();
        return ok;
    }
    // Sends no pointer byte, so it reads whichever register the last write selected.
    std::vector<uint8_t> read(int n) {
        sensor.on_start();
        EXPECT_TRUE(sensor.on_address(true));
        std::vector<uint8_t> out;
        for (int i = 0; i < n; ++i)
            out.push_back(sensor.on_read());
        sensor.on_stop();
        return out;
    }
};

TEST_F(Lm75Registers, PointerSelectsAndReadsRepeat) {
    EXPECT_EQ(read(4), (std::vector<uint8_t>{0x19, 0x80, 0x19, 0x80})) << "pointer 0 at power-on";
    ASSERT_TRUE(write({0x02}));
    EXPECT_EQ(read(2), (std::vector<uint8_t>{0x4B, 0x00})) << "Thyst 75 C";
    ASSERT_TRUE(write({0x03, 0x2D, 0xFF}));
    EXPECT_EQ(read(2), (std::vector<uint8_t>{0x2D, 0x80})) << "Tos keeps bits 15..7";
    ASSERT_TRUE(write({0x01, 0xFF}));
    EXPECT_EQ(read(3), (std::vector<uint8_t>{0x1F, 0x1F, 0x1F})) << "config: one byte, 7..5 zero";
    // The data bytes are acknowledged yet dropped, so the reading stays at 25.5 C.
    ASSERT_TRUE(write({0x00, 0x00, 0x00}));
    EXPECT_EQ(read(2), (std::vector<uint8_t>{0x19, 0x80})) << "temperature is read-only";
}

TEST(Lm75Profile, StepsFollowVirtualTime) {
    VirtualClock clock;
    Lm75Options o = at(20.0);
    o.profile = {{kSecond, 25.0}, {2 * kSecond, -18.5}};
    Lm75 sensor{clock, o};
    EXPECT_EQ(sensor.temperature_at(0), 20.0);
    EXPECT_EQ(sensor.temperature_at(kSecond), 25.0);
    EXPECT_EQ(sensor.temperature_at(2 * kSecond + 1), -18.5);
    // Lands exactly on the second step, which already applies: -18.5 C has the high byte 0xED.
    clock.advance_time(2 * kSecond);
    sensor.on_start();
    ASSERT_TRUE(sensor.on_address(true));
    EXPECT_EQ(sensor.on_read(), 0xED);
}

TEST(Lm75Parse, CommandLineForms) {
    std::string error;
    EXPECT_EQ(parse_temperature("-18.5", &error), -18.5);
    EXPECT_FALSE(parse_temperature("126", &error));
    EXPECT_NE(error.find("-55..125"), std::string::npos);
    EXPECT_FALSE(parse_temperature("20C", &error));

    const auto profile = parse_temp_profile("0s=25,4s=-18.5,8s=125", &error);
    ASSERT_TRUE(profile);
    EXPECT_EQ(*profile, (TempProfile{{0, 25.0}, {4 * kSecond, -18.5}, {8 * kSecond, 125.0}}));
    // In turn: empty text, a trailing comma, times running backwards, a temperature out of range,
    // a time without its unit, and a step without a temperature.
    for (const char* bad : {"", "0s=25,", "4s=1,2s=3", "0s=200", "5=1", "0s"})
        EXPECT_FALSE(parse_temp_profile(bad, &error)) << bad;

    const std::pair<const char*, SensorFault> faults[] = {
        {"present", SensorFault::Present},    {"absent", SensorFault::Absent},
        {"nack-data", SensorFault::NackData}, {"stuck-busy", SensorFault::StuckBusy},
        {"stall", SensorFault::Stall},
    };
    for (const auto& [text, fault] : faults)
        EXPECT_EQ(parse_sensor_fault(text, &error), fault) << text;
    EXPECT_FALSE(parse_sensor_fault("missing", &error));

    EXPECT_EQ(parse_sensor_after("500ms", &error), 500 * kMillisecond);
    EXPECT_FALSE(parse_sensor_after("soon", &error));
}

} // namespace
} // namespace sim
