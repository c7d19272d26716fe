// Stand-in for mcl's bit-field helpers (see ../../README.md): bits are
// numbered from 0, the least significant; ranges are inclusive.
#pragma once

#include <cstddef>
#include <type_traits>

namespace mcl::bit {

// Bit positions are template arguments, so masks are compile-time constants; get_bits and set_bits
// both select their field with the mask built here, for example 0xF0 for bits 4 to 7 of a u8.
template <std::size_t begin, std::size_t end, typename T> constexpr T ones_mask() {
    constexpr std::size_t width = end - begin + 1;
    using U = std::make_unsigned_t<T>;
    // Shifting by the full width of the type would be undefined, so a range covering all of T
    // inverts zero instead.
    const U ones =
        width >= sizeof(T) * 8 ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << width) - 1);
    return static_cast<T>(ones << begin);
}

template <std::size_t begin, std::size_t end, typename T> constexpr T get_bits(T value) {
    return static_cast<T>((value & ones_mask<begin, end, T>()) >> begin);
}

template <std::size_t bit, typename T> constexpr bool get_bit(T value) {
    return ((value >> bit) & 1) != 0;
}

template <std::size_t begin, std::size_t end, typename T> constexpr T set_bits(T value, T bits) {
    constexpr T mask = ones_mask<begin, end, T>();
    // The mask cuts off bits too high for the range: set_bits<4, 7>(0x12, 0x1F) gives 0xF2.
    return static_cast<T>((value & ~mask) | ((bits << begin) & mask));
}

template <std::size_t bit, typename T> constexpr T set_bit(T value, bool set) {
    constexpr T mask = static_cast<T>(T{1} << bit);
    return static_cast<T>(set ? (value | mask) : (value & ~mask));
}

} // namespace mcl::bit
