// The unaccepted-memory table: a configuration table holding a bitmap in
// which each set bit stands for one unit of memory that must still be
// accepted before its first use. The UEFI stub builds it (or takes the
// firmware's); the decompressor and the kernel core read it.
#pragma once

#include "efi/efi_types.h"

inline constexpr efi_guid_t UNACCEPTED_BITMAP_TABLE_GUID = {
    0xd5d1de3c,
    0x105c,
    0x44f9,
    {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

// The one table version there is; every other is refused.
inline constexpr u32 UNACCEPTED_TABLE_VERSION = 1;
// The unit of the tables the stub builds.
inline constexpr u32 UNACCEPTED_UNIT_SIZE = 0x200000;

// Little-endian; bit i is bit (i mod 64) of 64-bit word i / 64 and stands
// for [phys_base + i * unit_size, phys_base + (i + 1) * unit_size).
struct efi_unaccepted_memory {
  u32 version;
  u32 unit_size;  // bytes of memory per bit, a power of two
  u64 phys_base;  // the memory bit 0 stands for
  u64 size;       // bytes of bitmap
  u64 bitmap[];   // `size` bytes
};
static_assert(sizeof(efi_unaccepted_memory) == 24);
static_assert(__builtin_offsetof(efi_unaccepted_memory, version) == 0);
static_assert(__builtin_offsetof(efi_unaccepted_memory, unit_size) == 4);
static_assert(__builtin_offsetof(efi_unaccepted_memory, phys_base) == 8);
static_assert(__builtin_offsetof(efi_unaccepted_memory, size) == 16);
static_assert(__builtin_offsetof(efi_unaccepted_memory, bitmap) == 24);
