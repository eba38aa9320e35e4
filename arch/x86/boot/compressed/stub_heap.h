// The stub heap: a bump allocator over one fixed 64 KiB area of the stub.
// Blocks are handed out in order, 8-byte aligned and not zeroed; memory comes
// back only when every block handed out has been freed, which makes the whole
// area free again.
#pragma once

#include "hw/types.h"

inline constexpr u32 STUB_HEAP_SIZE = 0x10000;
// The largest block the heap hands out while nothing else is live: a block
// must end below the heap's end, and the area is 16-byte aligned.
inline constexpr u32 STUB_HEAP_LARGEST_BLOCK = STUB_HEAP_SIZE - 1;

// The area itself (zero-initialised data of the stub).
EXTERN_C u8 stub_heap_area[STUB_HEAP_SIZE];

// Bounds of the heap: first byte and the byte after the last; 0 until set.
EXTERN_C uintptr_t stub_heap_start;
EXTERN_C uintptr_t stub_heap_end;
// Next free byte; 0 = nothing handed out yet (start at stub_heap_start).
EXTERN_C uintptr_t stub_heap_cursor;
// Blocks handed out and not yet freed.
EXTERN_C int stub_heap_live;

// n bytes, 8-byte aligned, or null when n is negative or the block would
// reach the heap's end. After one failure every allocation fails until the
// live count drops back to 0. With no end set there is no limit.
EXTERN_C void* stub_heap_alloc(int n);
// Counts one block as freed (the address is not looked at); at a live count
// of 0 the whole area is free again.
EXTERN_C void stub_heap_free(void* block);

// Point the heap at stub_heap_area: start and end set, nothing handed out.
EXTERN_C void stub_heap_use_area();
