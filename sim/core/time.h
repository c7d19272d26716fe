// Virtual time of the simulated board.
//
// Time is kept in picoseconds so that every clock of the chip (8 MHz HSI/HSE,
// up to 72 MHz SYSCLK, 36 MHz PCLK1, the 100 kHz I2C bit clock) has an exact
// or near-exact period, and so that a whole-day run still fits in 64 bits.
// Nothing here looks at a host clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

using Picoseconds = uint64_t;

constexpr Picoseconds kNanosecond = 1000;
constexpr Picoseconds kMicrosecond = 1000 * kNanosecond;
constexpr Picoseconds kMillisecond = 1000 * kMicrosecond;
constexpr Picoseconds kSecond = 1000 * kMillisecond;

// Parses "250ms", "3s", "1.5s", "20us", "100ns", "0s" into picoseconds.
// Returns nothing for anything else (no unit, negative, junk).
std::optional<Picoseconds> parse_duration(const std::string& text);

// Whole microseconds, as printed in logs.
inline uint64_t to_microseconds(Picoseconds t) {
    return t / kMicrosecond;
}
inline double to_seconds(Picoseconds t) {
    return static_cast<double>(t) / 1e12;
}

} // namespace sim
