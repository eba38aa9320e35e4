// Creation of the unaccepted-memory table before leaving boot services.
#include "config_table_lookup.h"
#include "efi/memory_map.h"
#include "firmware_services.h"
#include "memory_map_snapshot.h"
#include "stub_console.h"
#include "unaccepted_bitmap.h"
#include "unaccepted_memory.h"

namespace {

constexpr u64 UNIT = UNACCEPTED_UNIT_SIZE;
// One bitmap byte covers eight units.
constexpr u64 BYTE_SPAN = 8 * UNIT;

// The defaults are the identities of minimum and maximum, so the first descriptor found replaces
// both bounds.
struct unaccepted_span {
  bool found = false;
  u64 lowest = ~0ull;
  u64 highest_end = 0;
};

// Folds all unaccepted descriptors into one span from the lowest start to the highest end; gaps
// between them are covered too, and the map need not be sorted.
unaccepted_span scan_unaccepted(u32 nr_desc, memory_map_snapshot* map) {
  unaccepted_span span;
  // Checked before the stride is used as a divisor; an unusable one reports nothing found.
  if (!memory_map_stride_usable(map->DescriptorSize)) return span;
  // Never past the descriptors the firmware wrote.
  u64 count = map->MemoryMapSize / map->DescriptorSize;
  if (count > nr_desc) count = nr_desc;
  for (u64 i = 0; i < count; ++i) {
    const efi_memory_desc_t* d = map->descriptor(i);
    if (d->type != EfiUnacceptedMemoryType) continue;
    u64 bytes = 0, end = 0;
    // A range whose size or end wraps 64 bits is taken to reach the top of the address space, so
    // the end never falls below the start.
    if (__builtin_mul_overflow(d->num_pages, EFI_PAGE_SIZE, &bytes) ||
        __builtin_add_overflow(d->phys_addr, bytes, &end))
      end = ~0ull;
    span.found = true;
    if (d->phys_addr < span.lowest) span.lowest = d->phys_addr;
    if (end > span.highest_end) span.highest_end = end;
  }
  return span;
}

}  // namespace

efi_status_t create_unaccepted_bitmap_table(u32 nr_desc,
                                            memory_map_snapshot* map) {
  // A table already installed is reused as it is, and no second one is built.
  unaccepted_bitmap_table = static_cast<efi_unaccepted_memory*>(
      find_config_table_by_guid(UNACCEPTED_BITMAP_TABLE_GUID));
  if (unaccepted_bitmap_table) {
    if (unaccepted_bitmap_table->version == UNACCEPTED_TABLE_VERSION)
      return EFI_SUCCESS;
    // A table of unknown layout is never used.
    unaccepted_bitmap_table = nullptr;
    stub_log("\0013ERROR: Unknown version of unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  }

  const unaccepted_span span = scan_unaccepted(nr_desc, map);
  // Without this return the sentinel bounds would go into the size calculation.
  if (!span.found) return EFI_SUCCESS;

  // Rounds down to a unit boundary, which relies on UNIT being a power of two; phys_base is
  // therefore aligned even if the first range is not.
  const u64 base = span.lowest & ~(UNIT - 1);
  const u64 covered = span.highest_end - base;
  // Rounds up without an addition that could overflow: 17 units give 17 / 8 = 2 bytes plus 1 for
  // the remainder, so 3, and the allocation below becomes 8.
  const u64 bitmap_bytes = covered / BYTE_SPAN + (covered % BYTE_SPAN != 0);

  // The bit helpers read and write whole 64-bit words: the allocation holds
  // the last word whole, zeroed like the rest.
  const u64 allocated_bytes = (bitmap_bytes + 7) & ~7ull;
  void* memory = nullptr;
  efi_status_t status = efi_allocate_pool(
      EfiACPIReclaimMemory, sizeof(efi_unaccepted_memory) + allocated_bytes,
      &memory);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto* table = static_cast<efi_unaccepted_memory*>(memory);
  table->version = UNACCEPTED_TABLE_VERSION;
  table->unit_size = UNACCEPTED_UNIT_SIZE;
  table->phys_base = base;
  // The size recorded is the unrounded bitmap length, not the padded allocation.
  table->size = bitmap_bytes;
  u8* bits = reinterpret_cast<u8*>(unaccepted_bitmap_words(table));
  for (u64 i = 0; i < allocated_bytes; ++i) bits[i] = 0;

  status =
      efi_install_configuration_table(&UNACCEPTED_BITMAP_TABLE_GUID, table);
  if (status != EFI_SUCCESS) {
    // The installation failed, so the pool is still the stub's to free.
    efi_free_pool(table);
    stub_log("\0013ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  // Published only after installation succeeded; on the failure paths above the global stays null.
  unaccepted_bitmap_table = table;
  return EFI_SUCCESS;
}
