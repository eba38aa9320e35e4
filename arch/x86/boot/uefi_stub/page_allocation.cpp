#include "page_allocation.h"

#include "firmware_call.h"
#include "firmware_services.h"

efi_status_t alloc_pages_below(u64 size, u64* address, u64 limit) {
  const u64 addressable = firmware_is_64bit ? ~0ull : 0xffffffffull;
  if (limit > addressable) limit = addressable;
  // The highest last byte of a page at or below the limit; an all-ones
  // limit wraps to 0 and back, and stays all ones.
  const u64 page_end = (limit + 1) & ~(EFI_PAGE_SIZE - 1);
  if (page_end == 0 && limit != ~0ull) return EFI_OUT_OF_RESOURCES;
  u64 start = page_end - 1;
  const efi_status_t status = efi_allocate_pages(
      AllocateMaxAddress, EfiLoaderData, efi_size_to_pages(size), &start);
  if (status == EFI_SUCCESS) *address = start;
  return status;
}

void release_page_span(u64 size, u64 address) {
  if (size == 0) return;
  efi_free_pages(address, efi_size_to_pages(size));
}
