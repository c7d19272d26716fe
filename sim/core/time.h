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

// Where the cycles of a clock fall on the picosecond time line. Every clock
// of the board (the core's, a timer's kernel clock, a watchdog's) uses these
// two, so that they round alike: cycle n of a clock at `hz`, counted from an
// origin, begins at the picosecond it falls in (rounded down). A timer tick and
// a core cycle at the same instant therefore have the same picosecond, and a
// device event due at a tick is seen by the core at exactly that cycle. Were
// one rounded up and the other down, an instant that is not a whole number of
// picoseconds would fall on different sides of the tick for the two, and a
// timer started at such a cycle would count a tick late.
//
// The time from the origin at which cycle `n` begins (n = 0: the origin).
inline Picoseconds cycle_start(uint64_t n, uint64_t hz) {
    return static_cast<Picoseconds>(static_cast<unsigned __int128>(n) * kSecond / hz);
}
// How many cycles after the origin have begun by time `d` from it: the
// largest n with cycle_start(n, hz) <= d. The inverse of cycle_start.
inline uint64_t cycles_begun(Picoseconds d, uint64_t hz) {
    return static_cast<uint64_t>(((static_cast<unsigned __int128>(d) + 1) * hz - 1) / kSecond);
}
// The first cycle that begins at or after time `d` from the origin: the
// smallest n with cycle_start(n, hz) >= d.
inline uint64_t first_cycle_from(Picoseconds d, uint64_t hz) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(d) * hz + kSecond - 1) / kSecond);
}

// Whole microseconds, as printed in logs.
inline uint64_t to_microseconds(Picoseconds t) {
    return t / kMicrosecond;
}
inline double to_seconds(Picoseconds t) {
    return static_cast<double>(t) / 1e12;
}

} // namespace sim
