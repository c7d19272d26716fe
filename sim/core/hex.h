// Hexadecimal numbers in messages: "0x" and at least `digits` upper-case
// digits, e.g. hex(0x1F) = "0x1F", hex(0x6C000002, 8) = "0x6C000002".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

inline std::string hex(uint64_t value, int digits = 2) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}
inline std::string hex4(uint32_t value) {
    return hex(value, 4);
}
inline std::string hex8(uint32_t value) {
    return hex(value, 8);
}

} // namespace sim
