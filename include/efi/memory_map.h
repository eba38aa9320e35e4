// Memory types, allocation types, attributes and the memory descriptor
// (UEFI 2.10, section 7.2).
#pragma once

#include "efi/efi_types.h"

enum efi_memory_type : u32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16,
};

enum efi_allocate_type : u32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

inline constexpr u64 EFI_PAGE_SIZE = 4096;
inline constexpr u64 EFI_PAGE_SHIFT = 12;

// Memory attributes (descriptor attribute field and memory-attribute masks).
inline constexpr u64 EFI_MEMORY_UC = 0x1;
inline constexpr u64 EFI_MEMORY_WC = 0x2;
inline constexpr u64 EFI_MEMORY_WT = 0x4;
inline constexpr u64 EFI_MEMORY_WB = 0x8;
inline constexpr u64 EFI_MEMORY_UCE = 0x10;
inline constexpr u64 EFI_MEMORY_WP = 0x1000;
inline constexpr u64 EFI_MEMORY_RP = 0x2000;
inline constexpr u64 EFI_MEMORY_XP = 0x4000;
inline constexpr u64 EFI_MEMORY_NV = 0x8000;
inline constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr u64 EFI_MEMORY_RO = 0x20000;
inline constexpr u64 EFI_MEMORY_SP = 0x40000;
inline constexpr u64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
inline constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
inline constexpr u64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

inline constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// One descriptor of the memory map. The firmware reports the distance
// between descriptors, which may exceed this size and need not keep them
// aligned: the record is packed so that it can be read at any stride.
struct __attribute__((packed)) efi_memory_desc_t {
  u32 type;
  u32 pad;
  u64 phys_addr;
  u64 virt_addr;
  u64 num_pages;
  u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(__builtin_offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(__builtin_offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(__builtin_offsetof(efi_memory_desc_t, attribute) == 32);
