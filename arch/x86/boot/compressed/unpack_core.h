// The core unpacker: inflates the payload into the output buffer, moves the
// kernel core's loadable segments into place and applies its relocation
// table. Shared by the boot-protocol road and the UEFI stub.
#pragma once

#include "boot/setup_header.h"  // KERNEL_LOAD_BASE
#include "hw/types.h"
#include "stub_heap.h"

// Receives one message for a failure of the gzip stage; may return.
using unpack_error_fn = void (*)(const char* message);

inline constexpr u64 KERNEL_ALIGN = 0x200000;
// Link-time virtual address of the kernel core's first byte.
inline constexpr u64 KERNEL_LINK_VIRT = 0xffffffff81000000ull;

inline constexpr u64 UNPACK_PROGRAM_HEADER_SIZE = 56;
// The most program headers the unpacker takes: it copies the table into the
// stub heap, on every road the first block taken after the inflater handed
// back all of its own (nothing else is live then), so the whole heap. The
// packer refuses a kernel core with more.
inline constexpr u64 UNPACK_MAX_PROGRAM_HEADERS =
    STUB_HEAP_LARGEST_BLOCK / UNPACK_PROGRAM_HEADER_SIZE;

// Returned when the gzip stage failed.
inline constexpr u64 UNPACK_FAILED = ~0ull;

// Inflate the payload into output, place the segments, relocate by
// virt_addr - KERNEL_LOAD_BASE. Returns the entry's offset within output, or
// UNPACK_FAILED after error() was called (a failed inflater reset returns it
// without a message). ELF and relocation faults halt through econ_fatal.
EXTERN_C u64 unpack_core_image(u8* output, u64 virt_addr,
                               unpack_error_fn error);
