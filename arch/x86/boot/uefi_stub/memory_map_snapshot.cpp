/*
 * Sizes the firmware's memory map, allocates one record with spare room, then fetches the map into
 * it. With install set, the table is registered before the fetch, because registering can change
 * the map and make a key taken earlier stale. A failure after that withdraws the table and frees
 * the record.
 */
#include "memory_map_snapshot.h"

#include "firmware_call.h"
#include "firmware_services.h"

efi_status_t snapshot_memory_map(memory_map_snapshot** out, bool install) {
  const u32 memory_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

  u64 size = 0, key = 0, descriptor_size = 0;
  u32 version = 0;
  if (efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version) !=
      EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;

  // The firmware's sizes must leave a record it can address.
  const u64 limit = firmware_is_64bit ? ~0ull : 0xffffffffull;
  u64 spare = 0, capacity = 0, record_size = 0;
  // Each sum is checked for wrapping, so a huge reported size cannot yield a small record. With
  // 48-byte descriptors and size 4800, spare is 1536, capacity 6336 and record_size 6376.
  if (__builtin_mul_overflow(MEMORY_MAP_SPARE_DESCRIPTORS, descriptor_size,
                             &spare) ||
      __builtin_add_overflow(size, spare, &capacity) ||
      __builtin_add_overflow(capacity, sizeof(memory_map_snapshot),
                             &record_size) ||
      record_size > limit)
    return EFI_OUT_OF_RESOURCES;

  void* buffer = nullptr;
  efi_status_t status = efi_allocate_pool(memory_type, record_size, &buffer);
  if (status != EFI_SUCCESS) return status;
  auto* map = static_cast<memory_map_snapshot*>(buffer);

  if (install) {
    status =
        efi_install_configuration_table(&MEMORY_MAP_SNAPSHOT_TABLE_GUID, map);
    if (status != EFI_SUCCESS) {
      efi_free_pool(map);
      return status;
    }
  }

  // In and out: the room offered goes in, the bytes written come back, so capacity keeps the room
  // separately.
  map->MemoryMapSize = capacity;
  map->capacity = capacity;
  map->pad = 0;
  status = efi_get_memory_map(
      &map->MemoryMapSize, reinterpret_cast<efi_memory_desc_t*>(map + 1),
      &map->MapKey, &map->DescriptorSize, &map->DescriptorVersion);
  // The stride divides the size and steps through the map.
  if (status == EFI_SUCCESS && !memory_map_stride_usable(map->DescriptorSize))
    status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    // A null table removes the entry, which must happen before the record it points to is freed.
    if (install)
      efi_install_configuration_table(&MEMORY_MAP_SNAPSHOT_TABLE_GUID, nullptr);
    efi_free_pool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}
