// Whether a relocation's value, computed modulo 2^64, fits the field it is
// written to.
#pragma once

#include <cstdint>

namespace modhost {

// A field of 32 bits read as signed: the value sign-extends from bit 31.
constexpr bool fits_s32(uint64_t v) { return (v + 0x80000000u) >> 32 == 0; }
// A field of 32 bits read as unsigned: the value's high half is zero.
constexpr bool fits_u32(uint64_t v) { return v >> 32 == 0; }

}  // namespace modhost
