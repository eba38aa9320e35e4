// Whole pages for the stub's own buffers: allocation below an address and
// the release of such an allocation.
#pragma once

#include "efi/efi_types.h"
#include "efi/memory_map.h"
#include "hw/types.h"

// Pages that hold `size` bytes.
constexpr u64 efi_size_to_pages(u64 size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0);
}

// Pages of EfiLoaderData holding `size` bytes and ending at or below
// `limit` (which 32-bit firmware caps at 4 GiB - 1). The start is stored
// through `address` on success only; the pages are not cleared. A limit
// below the end of the first page has no page to offer:
// EFI_OUT_OF_RESOURCES.
EXTERN_C efi_status_t alloc_pages_below(u64 size, u64* address, u64 limit);

// Gives back the pages of an allocation of `size` bytes at `address`;
// nothing for a size of 0.
EXTERN_C void release_page_span(u64 size, u64 address);
