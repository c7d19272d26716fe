// Narrow accesses to 32-bit registers on the APB2 peripherals (GPIO, AFIO).
// RM0008: the AHB/APB bridge repeats an 8- or 16-bit write over the whole
// 32-bit word; a narrow read returns the addressed byte lanes.
#pragma once

#include <cstdint>

namespace sim {

inline uint32_t apb_widen(unsigned size, uint32_t value) {
    if (size == 1)
        return (value & 0xFF) * 0x01010101u;
    if (size == 2)
        return (value & 0xFFFF) * 0x00010001u;
    return value;
}

inline uint32_t read_lanes(uint32_t word, uint32_t offset, unsigned size) {
    if (size >= 4)
        return word;
    const uint32_t v = word >> (8 * (offset & 3));
    return size == 2 ? v & 0xFFFF : v & 0xFF;
}

} // namespace sim
