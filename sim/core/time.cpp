/*
 * Converts text such as "1.5ms" to whole picoseconds, here 1,500,000,000, by splitting it into a
 * number and a unit; malformed or too long durations give no value.
 */
#include "sim/core/time.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace sim {

std::optional<Picoseconds> parse_duration(const std::string& text) {
    size_t i = 0;
    // Signs, spaces and exponents are not part of the number: "1e3s" splits into "1" and the
    // unknown unit "e3s".
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        ++i;
    if (i == 0 || i == text.size())
        return std::nullopt;
    const std::string number = text.substr(0, i);
    const std::string unit = text.substr(i);
    if (number.find('.') != number.rfind('.'))
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // A lone "." passes the scan but converts nothing, so end stays at the beginning.
    if (end != number.c_str() + number.size() || !std::isfinite(value))
        return std::nullopt;
    double scale = 0;
    if (unit == "s")
        scale = 1e12;
    else if (unit == "ms")
        scale = 1e9;
    else if (unit == "us")
        scale = 1e6;
    else if (unit == "ns")
        scale = 1e3;
    else
        return std::nullopt;
    // Above 2^63 ps (about 106 days) llround would overflow: too long.
    const double ps = value * scale;
    if (!(ps < 9.2e18))
        return std::nullopt;
    return static_cast<Picoseconds>(std::llround(ps));
}

} // namespace sim
