// The value forms users type for a run: durations without floating-point
// drift or wrap-round, plain decimal temperatures and voltages, pins and
// serial ports. Each bad form must be refused, not read as something else.
#include "sim/run/values.h"

#include <gtest/gtest.h>

using namespace sim;
using namespace sim::run;

TEST(RunValues, DurationsAreExactAndBounded) {
    const std::pair<const char*, Picoseconds> good[] = {
        {"0s", 0},
        {"250ms", 250 * kMillisecond},
        {"1.5s", 1500 * kMillisecond},
        {"20us", 20 * kMicrosecond},
        {"100ns", 100 * kNanosecond},
        {"0.001ns", 1},
        {"2min", 120 * kSecond},
        {"0.1s", 100 * kMillisecond}, // 0.1 has no exact double; the parser needs none
        {"8640000s", kMaxDuration},
    };
    for (const auto& [text, ps] : good) {
        SCOPED_TRACE(text);
        std::string why;
        const auto d = parse_duration(text, &why);
        ASSERT_TRUE(d) << why;
        EXPECT_EQ(*d, ps);
        EXPECT_EQ(parse_duration(format_duration(ps), nullptr), ps) << format_duration(ps);
    }
    const std::pair<const char*, const char*> bad[] = {
        {"", "empty"},
        {"5", "not a duration"},
        {"5parsecs", "not a duration"},
        {"-1s", "not a duration"},
        {"1e3s", "not a duration"},
        {" 1s", "not a duration"},
        {"1.2.3s", "not a duration"},
        {".5s", "not a duration"},
        {"0.0001ns", "finer than a picosecond"},
        // Past what a run may last: once a wrap round to a short run.
        {"8640000.000000000001s", "too long"},
        {"10000000s", "too long"},
        {"99999999999999999999999999min", "too long"},
    };
    for (const auto& [text, why_word] : bad) {
        SCOPED_TRACE(text);
        std::string why;
        EXPECT_FALSE(parse_duration(text, &why));
        EXPECT_NE(why.find(why_word), std::string::npos) << why;
    }
}

TEST(RunValues, FormattedDurationsAreShort) {
    EXPECT_EQ(format_duration(1500 * kMillisecond), "1.5s");
    EXPECT_EQ(format_duration(250 * kMillisecond), "250ms");
    EXPECT_EQ(format_duration(0), "0s");
    EXPECT_EQ(format_duration(90 * 60 * kSecond), "90min");
}

TEST(RunValues, NumbersArePlainDecimals) {
    for (const char* ok : {"25", "-18.5", "+3", "125", "-55", "0.25"})
        EXPECT_TRUE(parse_celsius(ok, nullptr)) << ok;
    // Hexadecimal, exponents, infinities, blanks and empty text are not
    // temperatures, whatever strtod makes of them.
    for (const char* bad : {"", "0x10", "1e1", "inf", "nan", " 25", "25 ", "25C", "125.5", "-56"})
        EXPECT_FALSE(parse_celsius(bad, nullptr)) << bad;
    EXPECT_TRUE(parse_pot_volts("3.3", nullptr));
    EXPECT_TRUE(parse_pot_volts("0", nullptr));
    EXPECT_FALSE(parse_pot_volts("3.31", nullptr));
    EXPECT_FALSE(parse_pot_volts("-0.1", nullptr));
    const auto p = parse_profile("0s=25,4s=-18.5", nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (TempProfile{{0, 25.0}, {4 * kSecond, -18.5}}));
    for (const char* bad : {"", "0s=25,", "0s=25,0s=26", "0s=0x10", "soon=25"})
        EXPECT_FALSE(parse_profile(bad, nullptr)) << bad;
}

TEST(RunValues, PinsAndSerialPorts) {
    EXPECT_EQ(parse_pin("PA0", nullptr), (PinId{'A', 0}));
    EXPECT_EQ(parse_pin("pg15", nullptr), (PinId{'G', 15}));
    EXPECT_EQ(parse_pin("PC12", nullptr)->name(), "PC12");
    for (const char* bad : {"", "PA", "PH0", "PA16", "PA01", "A0", "PA-1"})
        EXPECT_FALSE(parse_pin(bad, nullptr)) << bad;
    EXPECT_EQ(parse_serial_port("USART1", nullptr), 1);
    EXPECT_EQ(parse_serial_port("uart5", nullptr), 5);
    for (const char* bad : {"USART4", "UART1", "USART", "1"})
        EXPECT_FALSE(parse_serial_port(bad, nullptr)) << bad;
}
