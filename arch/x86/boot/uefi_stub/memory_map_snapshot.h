// The stub's copy of the firmware memory map: one pool record holding the
// map and its bookkeeping, with room for 32 descriptors more than the
// firmware first asked for, so that the map can be taken again into the
// same record without allocating (the refresh before the retry of
// ExitBootServices). The final snapshot is installed as a configuration
// table and handed to the kernel core, so its layout is fixed.
#pragma once

#include "efi/efi_types.h"
#include "efi/memory_map.h"
#include "hw/types.h"

// 800f683f-d08b-423a-a293-965c3c6fe2b4
inline constexpr efi_guid_t MEMORY_MAP_SNAPSHOT_TABLE_GUID = {
    0x800f683f,
    0xd08b,
    0x423a,
    {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Descriptors of spare room beyond the size of the first sizing call.
inline constexpr u64 MEMORY_MAP_SPARE_DESCRIPTORS = 32;

struct memory_map_snapshot {
  u64 MemoryMapSize;   // bytes of descriptors the firmware wrote
  u64 DescriptorSize;  // distance between descriptors
  u32 DescriptorVersion;
  u32 pad;
  u64 MapKey;    // key for ExitBootServices
  u64 capacity;  // bytes of room for descriptors
  // capacity bytes of descriptors follow, DescriptorSize apart.

  u8* descriptors() { return reinterpret_cast<u8*>(this + 1); }
  u64 descriptor_count() const { return MemoryMapSize / DescriptorSize; }
  efi_memory_desc_t* descriptor(u64 index) {
    return reinterpret_cast<efi_memory_desc_t*>(descriptors() +
                                                index * DescriptorSize);
  }
};
static_assert(sizeof(memory_map_snapshot) == 40);
static_assert(__builtin_offsetof(memory_map_snapshot, MemoryMapSize) == 0);
static_assert(__builtin_offsetof(memory_map_snapshot, DescriptorSize) == 8);
static_assert(__builtin_offsetof(memory_map_snapshot, DescriptorVersion) == 16);
static_assert(__builtin_offsetof(memory_map_snapshot, MapKey) == 24);
static_assert(__builtin_offsetof(memory_map_snapshot, capacity) == 32);

// Takes the memory map into a new snapshot stored in *out. With `install`
// the record is EfiACPIReclaimMemory and installed under
// MEMORY_MAP_SNAPSHOT_TABLE_GUID; without, it is EfiLoaderData and private
// to the caller, who frees it with FreePool. A sizing call that does not
// answer EFI_BUFFER_TOO_SMALL, and a map whose descriptors are smaller than
// efi_memory_desc_t, give EFI_LOAD_ERROR; other failures are the firmware's.
// On failure nothing stays allocated or installed and *out is untouched.
EXTERN_C efi_status_t snapshot_memory_map(memory_map_snapshot** out,
                                          bool install);

// Whether a descriptor stride reported by the firmware can be walked.
constexpr bool memory_map_stride_usable(u64 descriptor_size) {
  return descriptor_size >= sizeof(efi_memory_desc_t);
}
