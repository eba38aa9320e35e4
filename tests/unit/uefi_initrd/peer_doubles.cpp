// Stand-ins for the routines of other stub areas that the initrd loader,
// the measured-boot code and their tests call: the page allocation and
// configuration-table lookup of the stub's memory routines, and the option
// state and load-option unwrapping of its command line. They follow those
// routines' interfaces and are weak, so the stub's own definitions win
// wherever they are linked in.
#include "efi/memory_map.h"
#include "firmware_call.h"
#include "firmware_services.h"
#include "load_option_unwrap.h"
#include "stub_memory_services.h"
#include "stub_option_flags.h"

__attribute__((weak)) stub_options stub_option_state;

// The tests give plain text as load options.
__attribute__((weak)) void unwrap_load_option_descriptor(void**, u32*) {}

__attribute__((weak)) efi_status_t alloc_pages_below(u64 size, u64* address,
                                                     u64 limit) {
  const u64 ceiling = firmware_is_64bit ? ~0ull : 0xffffffffull;
  if (limit > ceiling) limit = ceiling;
  u64 top = ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
  const u64 pages = size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0);
  const efi_status_t status =
      efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages, &top);
  if (status == EFI_SUCCESS) *address = top;
  return status;
}

__attribute__((weak)) void release_page_span(u64 size, u64 address) {
  if (size)
    efi_free_pages(address, size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0));
}

__attribute__((weak)) void* find_config_table_by_guid(efi_guid_t guid) {
  const u64 count = efi_system_info().table_count;
  for (u64 i = 0; i < count; ++i) {
    const efi_config_entry entry = efi_config_table_at(i);
    if (*entry.guid == guid) return hw::phys<void>(entry.table);
  }
  return nullptr;
}
