// The unaccepted-memory table in use and its geometry, shared by both roads:
// the UEFI stub creates (or finds) the table and marks units in it while it
// converts the memory map; the decompressor finds it through boot_params
// and accepts the units its kernel placement needs (accept_memory).
#pragma once

#include "efi/unaccepted_memory.h"
#include "hw/types.h"

// The table in use, null when there is none.
EXTERN_C efi_unaccepted_memory* unaccepted_bitmap_table;

// What the stub reads of a table, checked: a unit that is not a power of two
// (0 included) cannot be computed with, so such a table describes nothing.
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
  if (unit == 0 || (unit & (unit - 1)) != 0) return {};
  constexpr u64 MAX_BITS = 0x7fffffffu;
  const u64 bits = table->size > MAX_BITS / 8 ? MAX_BITS : table->size * 8;
  u64 coverage = 0, end = 0;
  if (__builtin_mul_overflow(bits, unit, &coverage) ||
      __builtin_add_overflow(table->phys_base, coverage, &end))
    end = ~0ull;
  return {unit, table->phys_base, bits, end};
}
