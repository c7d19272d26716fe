// Stand-in for mcl's fixed-width integer names (see ../README.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mcl {
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using uptr = std::uintptr_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using sptr = std::intptr_t;
using size_t = std::size_t;
} // namespace mcl

using mcl::s16;
using mcl::s32;
using mcl::s64;
using mcl::s8;
using mcl::sptr;
using mcl::u16;
using mcl::u32;
using mcl::u64;
using mcl::u8;
using mcl::uptr;
