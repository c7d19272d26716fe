// The value forms a user types for a run, on the command line and in
// scenario files: durations, temperatures, voltages, pins, serial ports.
//
// Each parser takes the whole text and either returns the value or sets a
// one-line reason and returns nothing. They accept only the plain forms the
// help shows: no leading or trailing blanks, no hexadecimal or exponent for
// a decimal quantity, no empty text meaning "the default".
#pragma once

#include "sim/core/time.h"
#include "sim/devices/lm75.h"

#include <optional>
#include <string>

namespace sim::run {

// The longest duration a run accepts: 100 days of virtual time. Virtual time
// is a 64-bit count of picoseconds (213 days); the margin keeps the end of a
// run plus a slice or a press far from wrapping round.
constexpr Picoseconds kMaxDuration = 100ull * 24 * 3600 * kSecond;

// "250ms", "3s", "1.5s", "20us", "100ns", "2min", "0s": a decimal number
// (digits, optionally a point and more digits) and a unit. Exact to the
// picosecond (no floating point); a fraction finer than a picosecond is
// refused. Longer than kMaxDuration: "too long".
std::optional<Picoseconds> parse_duration(const std::string& text, std::string* error);
// The shortest form parse_duration reads back as the same time ("1.5s",
// "250ms", "0s").
std::string format_duration(Picoseconds t);
// A moment of the run for a person: seconds to the microsecond with the
// unit ("1.250000 s").
std::string format_seconds(Picoseconds t);

// A plain decimal number: optional sign, digits, optional point and digits.
std::optional<double> parse_decimal(const std::string& text, std::string* error);
// Degrees Celsius within the sensor's -55..125.
std::optional<double> parse_celsius(const std::string& text, std::string* error);
// "0s=25,4s=-18.5": steps at strictly increasing times.
std::optional<TempProfile> parse_profile(const std::string& text, std::string* error);
// Volts on the potentiometer: 0 to 3.3.
std::optional<double> parse_pot_volts(const std::string& text, std::string* error);

// A GPIO pin as the board's schematic names it: "PA0".."PG15".
struct PinId {
    char port = 'A';
    int pin = 0;
    std::string name() const { return std::string("P") + port + std::to_string(pin); }
    bool operator==(const PinId&) const = default;
};
std::optional<PinId> parse_pin(const std::string& text, std::string* error);

// "USART1", "USART2", "USART3", "UART4", "UART5" (any case): port 1..5;
// "USB": the USB host's CDC-ACM port, kUsbPort.
std::optional<int> parse_serial_port(const std::string& text, std::string* error);
std::string serial_port_name(int port);
// A scenario's serial steps also read the semihosting console, as this port.
constexpr int kSemihostingPort = 6;
constexpr int kUsbPort = 7; // Board::kUsbSerialPort
constexpr int kLastPort = kUsbPort;
// The ports a firmware transmits on, in the order they are listed.
constexpr int kSerialPorts[] = {1, 2, 3, 4, 5, kUsbPort};

// "yes/no", "true/false", "on/off", "1/0".
std::optional<bool> parse_bool(const std::string& text, std::string* error);

// How fast a run goes against the wall clock: "realtime" (1), "max" (0: as
// fast as the host can), or a factor "10x", "0.5x" (0.01x to 1000x). Pacing
// only sleeps between slices of the run; it never changes what the run does.
std::optional<double> parse_pace(const std::string& text, std::string* error);
// "realtime", "max" or the factor as parse_pace reads it back ("10x").
std::string format_pace(double pace);

} // namespace sim::run
