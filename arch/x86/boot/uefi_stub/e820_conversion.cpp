/*
 * Turns the raw firmware descriptors into e820 entries in a single pass. Each descriptor has its
 * type mapped to a kind, then either lengthens the entry written last or starts a new one. Output
 * moves from the table in boot_params to the setup_data record once the table is full, and that
 * record is chained in at the end. exit_boot calls this when no firmware service may be used, so
 * the record must be allocated beforehand.
 */
#include "e820_conversion.h"

#include "../compressed/efi_soft_reserve.h"
#include "efi/memory_map.h"
#include "hw/phys.h"
#include "memory_map_snapshot.h"
#include "setup_data_append.h"
#include "unaccepted_memory.h"

namespace {

// The kind of each memory type; the RAM-like types are refined below.
constexpr e820_type kind_table[EfiMaxMemoryType] = {
    E820_TYPE_RESERVED,  // EfiReservedMemoryType
    E820_TYPE_RAM,       // EfiLoaderCode
    E820_TYPE_RAM,       // EfiLoaderData
    E820_TYPE_RAM,       // EfiBootServicesCode
    E820_TYPE_RAM,       // EfiBootServicesData
    E820_TYPE_RESERVED,  // EfiRuntimeServicesCode
    E820_TYPE_RESERVED,  // EfiRuntimeServicesData
    E820_TYPE_RAM,       // EfiConventionalMemory
    E820_TYPE_UNUSABLE,  // EfiUnusableMemory
    E820_TYPE_ACPI,      // EfiACPIReclaimMemory
    E820_TYPE_NVS,       // EfiACPIMemoryNVS
    E820_TYPE_RESERVED,  // EfiMemoryMappedIO
    E820_TYPE_RESERVED,  // EfiMemoryMappedIOPortSpace
    E820_TYPE_RESERVED,  // EfiPalCode
    E820_TYPE_PMEM,      // EfiPersistentMemory
    E820_TYPE_RAM,       // EfiUnacceptedMemoryType
};

constexpr bool may_be_soft_reserved(u32 efi_type) {
  return efi_type == EfiLoaderCode || efi_type == EfiLoaderData ||
         efi_type == EfiBootServicesCode || efi_type == EfiBootServicesData ||
         efi_type == EfiConventionalMemory;
}

constexpr u64 ENTRY_BYTES = sizeof(boot_e820_entry);

}  // namespace

e820_type efi_to_e820_kind(u32 efi_type, u64 attribute) {
  if (may_be_soft_reserved(efi_type) && __efi_soft_reserve_enabled() &&
      (attribute & EFI_MEMORY_SP))
    return E820_TYPE_SOFT_RESERVED;
  // The index is not checked here: a caller must first rule out types from EfiMaxMemoryType up, as
  // the conversion loop does.
  return kind_table[efi_type];
}

efi_status_t convert_memory_map_to_e820(boot_params* bp, setup_data* extension,
                                        u32 extension_size) {
  const efi_info& info = bp->efi_info;
  const u32 stride = info.efi_memdesc_size;
  if (!memory_map_stride_usable(stride)) return EFI_INVALID_PARAMETER;
  const u32 n = info.efi_memmap_size / stride;
  const u64 map = (u64(info.efi_memmap_hi) << 32) | info.efi_memmap;

  boot_e820_entry* out = bp->e820_table;
  boot_e820_entry* previous = nullptr;
  u32 count = 0;
  // Room the extension must have from here on: one entry for each
  // descriptor still to come, and the header.
  u64 remaining = u64(n) * ENTRY_BYTES + sizeof(setup_data);

  for (u32 i = 0; i < n; ++i, remaining -= ENTRY_BYTES) {
    // Descriptors are found by the firmware's stride, which may be larger than efi_memory_desc_t;
    // indexing an array of that type would then read misplaced fields.
    const efi_memory_desc_t d =
        *hw::phys<efi_memory_desc_t>(map + u64(i) * stride);
    if (d.type >= EfiMaxMemoryType) continue;
    const u64 start = d.phys_addr;
    const u64 size = d.num_pages * EFI_PAGE_SIZE;
    if (d.type == EfiUnacceptedMemoryType)
      record_unaccepted_range(start, start + size);
    const e820_type kind = efi_to_e820_kind(d.type, d.attribute);

    // With one kind, 0x1000 bytes at 0x1000 followed by 0x3000 bytes at 0x2000 become 0x4000 bytes
    // at 0x1000. The previous entry may be the table's 128th, so a merge can still happen there
    // without needing the extension.
    if (previous && previous->type == kind &&
        previous->addr + previous->size == start) {
      previous->size += size;
      continue;
    }
    // Writing the 129th entry moves count past this value, so the room is checked once, for the
    // worst case that no later descriptor merges: 4 descriptors left need 4 * 20 + 16 = 96 bytes.
    if (count == E820_TABLE_MAX) {
      if (!extension || extension_size < remaining) return EFI_BUFFER_TOO_SMALL;
      out = reinterpret_cast<boot_e820_entry*>(setup_data_payload(extension));
    }
    *out = {start, size, kind};
    previous = out++;
    ++count;
  }

  if (count > E820_TABLE_MAX) {
    extension->next = 0;
    extension->type = SETUP_KIND_E820_EXTRA;
    // The length leaves out the header: 130 entries in total give 2 * 20 = 40 bytes.
    extension->len = (count - E820_TABLE_MAX) * ENTRY_BYTES;
    if (!append_setup_data(bp, extension)) return EFI_INVALID_PARAMETER;
    count = E820_TABLE_MAX;
  }
  bp->e820_entries = static_cast<u8>(count);
  return EFI_SUCCESS;
}
