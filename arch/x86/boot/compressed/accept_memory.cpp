// accept_memory: accepts the still unaccepted units that a region touches,
// one platform call per run of set bits, and clears their bits.
#include "bitmap_ops.h"
#include "confidential_guest.h"
#include "unaccepted_bitmap.h"

void accept_memory(u64 start, u64 size) {
  efi_unaccepted_memory* const table = unaccepted_bitmap_table;
  if (!table) return;
  const unaccepted_geometry g = unaccepted_table_geometry(table);
  if (g.unit == 0) return;
  u64* const bitmap = unaccepted_bitmap_words(table);

  u64 end = 0;
  if (__builtin_add_overflow(start, size, &end)) end = ~0ull;
  if (end < g.base) return;
  if (start < g.base) start = g.base;

  // Whole units: the unit holding start and the one holding end - 1 too.
  const u64 first = (start - g.base) / g.unit;
  const u64 span = end - g.base;
  u64 limit = span / g.unit + (span % g.unit != 0);
  if (limit > g.bits) limit = g.bits;

  u64 from = first;
  for (;;) {
    const u64 a = _find_next_bit(bitmap, limit, from);
    if (a >= limit) break;
    const u64 b = _find_next_zero_bit(bitmap, limit, a + 1);
    platform_accept_range(g.base + a * g.unit, g.base + b * g.unit);
    __bitmap_clear(bitmap, static_cast<u32>(a), static_cast<int>(b - a));
    from = b + 1;
  }
}
