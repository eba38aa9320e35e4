/*
 * Runs the last step under boot services and the first one after it. A throwaway map gives the
 * descriptor count, from which the e820 extension and the unaccepted-memory table are set up,
 * since nothing can be allocated later. The exit helper then calls back with each candidate map,
 * so boot_params describes the map whose key is used. The e820 conversion reads that description
 * afterwards.
 */
#include "exit_boot.h"

#include "boot/e820.h"
#include "e820_conversion.h"
#include "firmware_call.h"
#include "firmware_services.h"
#include "hw/phys.h"

namespace {

constexpr u32 loader_signature(const char (&text)[5]) {
  // The first character lands in the lowest byte, so "EL64" gives 0x34364c45 and reads as text in
  // memory.
  return u32(u8(text[0])) | u32(u8(text[1])) << 8 | u32(u8(text[2])) << 16 |
         u32(u8(text[3])) << 24;
}

efi_status_t capture_callback(memory_map_snapshot* map, void* context) {
  return capture_final_memmap(map, static_cast<exit_context*>(context));
}

// What boot_params reports of low memory on the UEFI road.
constexpr u32 ALT_MEM_K = 0x8000;

}  // namespace

efi_status_t capture_final_memmap(memory_map_snapshot* map,
                                  exit_context* context) {
  efi_info* info = context->efi;
  info->efi_loader_signature =
      loader_signature(firmware_is_64bit ? "EL64" : "EL32");
  const u64 systab = hw::phys_addr(firmware_systab);
  info->efi_systab = static_cast<u32>(systab);
  info->efi_systab_hi = static_cast<u32>(systab >> 32);
  info->efi_memdesc_size = static_cast<u32>(map->DescriptorSize);
  info->efi_memdesc_version = map->DescriptorVersion;
  // Just the address is recorded, so the snapshot must stay in place until the conversion has read
  // it.
  const u64 memmap = hw::phys_addr(map->descriptors());
  info->efi_memmap = static_cast<u32>(memmap);
  info->efi_memmap_hi = static_cast<u32>(memmap >> 32);
  info->efi_memmap_size = static_cast<u32>(map->MemoryMapSize);
  return EFI_SUCCESS;
}

efi_status_t exit_boot(efi_handle_t handle, boot_params* bp) {
  exit_context context{bp, &bp->efi_info};
  setup_data* extension = nullptr;
  u32 extension_size = 0;

  // A private map, for sizing only.
  memory_map_snapshot* map = nullptr;
  efi_status_t status = snapshot_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  const u64 n = map->descriptor_count();
  if (n > EXIT_BOOT_MAP_WITHOUT_EXTENSION) {
    // For n = 100 this is 4 * 20 + 16 = 96 bytes. As the table itself takes 128 entries, the final
    // map may grow by 32 descriptors over this count and still fit.
    const u64 size =
        (n - EXIT_BOOT_MAP_WITHOUT_EXTENSION) * sizeof(boot_e820_entry) +
        sizeof(setup_data);
    void* buffer = nullptr;
    status = efi_allocate_pool(EfiLoaderData, size, &buffer);
    if (status == EFI_SUCCESS) {
      extension = static_cast<setup_data*>(buffer);
      extension_size = static_cast<u32>(size);
    }
  }
  if (status == EFI_SUCCESS)
    status = create_unaccepted_bitmap_table(static_cast<u32>(n), map);
  // Reached on success and failure alike; n was copied out before, and the exit takes a fresh
  // snapshot.
  efi_free_pool(map);

  if (status == EFI_SUCCESS)
    status = leave_boot_services_with_retry(handle, &context, capture_callback);
  // Still under boot services: nothing of this step stays allocated.
  if (status != EFI_SUCCESS) {
    if (extension) efi_free_pool(extension);
    return status;
  }

  bp->alt_mem_k = ALT_MEM_K;
  // An error cannot be returned here, because the caller answers one with console output and the
  // firmware's Exit.
  if (convert_memory_map_to_e820(bp, extension, extension_size) != EFI_SUCCESS)
    halt_after_boot_services();
  return EFI_SUCCESS;
}
