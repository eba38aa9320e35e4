// Recording one range of unaccepted memory in the table in use: whole units
// inside its coverage get their bits set; the rest is accepted at once.
#include "bitmap_ops.h"
#include "unaccepted_bitmap.h"
#include "unaccepted_memory.h"

void record_unaccepted_range(u64 start, u64 end) {
  if (end <= start) return;
  efi_unaccepted_memory* const table = unaccepted_bitmap_table;
  const unaccepted_geometry g =
      table ? unaccepted_table_geometry(table) : unaccepted_geometry{};
  // Without a table there is nowhere to record the range: it is accepted
  // now, before the kernel core could touch it.
  if (g.unit == 0 || end - start < 2 * g.unit) {
    platform_accept_range(start, end);
    return;
  }

  const u64 mask = g.unit - 1;
  if (start & mask) {
    const u64 up = (start + mask) & ~mask;
    platform_accept_range(start, up);
    start = up;
  }
  if (end & mask) {
    const u64 down = end & ~mask;
    platform_accept_range(down, end);
    end = down;
  }
  if (start < g.base) {
    platform_accept_range(start, end < g.base ? end : g.base);
    start = g.base;
  }
  if (end < g.base) return;
  if (start >= g.coverage_end) {
    platform_accept_range(start, end);
    return;
  }
  if (end > g.coverage_end) {
    platform_accept_range(g.coverage_end, end);
    end = g.coverage_end;
  }
  __bitmap_set(unaccepted_bitmap_words(table),
               static_cast<u32>((start - g.base) / g.unit),
               static_cast<int>((end - start) / g.unit));
}
