// The unaccepted-memory table's bitmap and geometry, shared by both roads:
// the UEFI stub creates (or finds) the table and marks units in it while it
// converts the memory map; the decompressor accepts the units its kernel
// placement needs (accept_memory).
#pragma once

#include "firmware_tables.h"
#include "hw/types.h"

// The one table version there is; every other is refused.
inline constexpr u32 UNACCEPTED_TABLE_VERSION = 1;
// The unit of the tables the stub builds.
inline constexpr u32 UNACCEPTED_UNIT_SIZE = 0x200000;

// The bitmap after the header: bit i is bit (i mod 64) of word i / 64 and
// stands for [phys_base + i * unit_size, phys_base + (i + 1) * unit_size).
inline u64* unaccepted_bitmap_words(efi_unaccepted_memory* table) {
  return reinterpret_cast<u64*>(table + 1);
}

// What the stub reads of a table, checked: a unit that is not a power of
// two of at least a page cannot be computed with, so such a table describes
// nothing.
struct unaccepted_geometry {
  u64 unit;  // 0: the table cannot be used
  u64 base;
  u64 bits;          // bits the table holds, at most what the bit helpers
                     // address
  u64 coverage_end;  // base + bits * unit, saturated
};

inline unaccepted_geometry unaccepted_table_geometry(
    const efi_unaccepted_memory* table) {
  const u64 unit = table->unit_size;
  if (unit < 4096 || (unit & (unit - 1)) != 0) return {};
  constexpr u64 MAX_BITS = 0x7fffffffu;
  const u64 size = table->size;
  const u64 bits = size > MAX_BITS / 8 ? MAX_BITS : size * 8;
  u64 coverage = 0, end = 0;
  if (__builtin_mul_overflow(bits, unit, &coverage) ||
      __builtin_add_overflow(u64{table->phys_base}, coverage, &end))
    end = ~0ull;
  return {unit, table->phys_base, bits, end};
}
