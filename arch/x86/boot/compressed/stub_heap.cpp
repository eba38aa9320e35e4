#include "stub_heap.h"

alignas(16) u8 stub_heap_area[STUB_HEAP_SIZE];
uintptr_t stub_heap_start;
uintptr_t stub_heap_end;
uintptr_t stub_heap_cursor;
int stub_heap_live;

void* stub_heap_alloc(int n) {
  if (n < 0) return nullptr;
  const uintptr_t base = stub_heap_cursor ? stub_heap_cursor : stub_heap_start;
  const uintptr_t block = (base + 7) & ~static_cast<uintptr_t>(7);
  // Stored before the limit test: once past the end, the cursor stays there
  // and every later request fails until the heap empties.
  stub_heap_cursor = block + static_cast<uintptr_t>(n);
  if (stub_heap_end != 0 && stub_heap_cursor >= stub_heap_end) return nullptr;
  ++stub_heap_live;
  return reinterpret_cast<void*>(block);
}

void stub_heap_free(void* /*block*/) {
  if (--stub_heap_live == 0) stub_heap_cursor = stub_heap_start;
}

void stub_heap_use_area() {
  stub_heap_start = reinterpret_cast<uintptr_t>(stub_heap_area);
  stub_heap_end = stub_heap_start + STUB_HEAP_SIZE;
  stub_heap_cursor = 0;
  stub_heap_live = 0;
}
