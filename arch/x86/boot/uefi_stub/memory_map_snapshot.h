// The memory-map helpers that the graphics, quirk and unaccepted-memory code
// call: the memory-map snapshot record and the routines below are built
// with the stub's memory-map and allocation code; they are declared here
// for their callers.
#pragma once

#include "efi/efi_types.h"
#include "efi/memory_map.h"
#include "efi/simple_text.h"
#include "hw/types.h"

// A firmware memory map with its bookkeeping, in one pool allocation; the
// descriptors follow the header, DescriptorSize apart.
struct memory_map_snapshot {
  u64 MemoryMapSize;  // bytes of descriptors the firmware wrote
  u64 DescriptorSize;
  u32 DescriptorVersion;
  u32 padding;
  u64 MapKey;
  u64 capacity;  // bytes of room for descriptors
};
static_assert(sizeof(memory_map_snapshot) == 40);
static_assert(__builtin_offsetof(memory_map_snapshot, DescriptorSize) == 8);
static_assert(__builtin_offsetof(memory_map_snapshot, DescriptorVersion) == 16);
static_assert(__builtin_offsetof(memory_map_snapshot, MapKey) == 24);
static_assert(__builtin_offsetof(memory_map_snapshot, capacity) == 32);

// Descriptor `index` of a snapshot.
inline const efi_memory_desc_t* snapshot_descriptor(
    const memory_map_snapshot* map, u64 index) {
  return reinterpret_cast<const efi_memory_desc_t*>(
      reinterpret_cast<const u8*>(map) + sizeof(memory_map_snapshot) +
      index * map->DescriptorSize);
}

// The table of the first configuration-table entry with `guid`, or null.
EXTERN_C void* find_config_table_by_guid(efi_guid_t guid);
// Waits for a key stroke: EFI_SUCCESS with the key, EFI_TIMEOUT when the
// time ran out, EFI_UNSUPPORTED without console input, or a firmware
// failure.
EXTERN_C efi_status_t await_keystroke_or_timeout(u64 microseconds,
                                                 efi_input_key_t* key);
