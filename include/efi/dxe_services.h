// The DXE services table and its GCD memory-space services (Platform
// Initialization 1.7, volume 2, sections 7.2 and 9.2).
#pragma once

#include "efi/efi_types.h"

// Describes the firmware table through which the stub can query and change the attributes of
// physical memory ranges, in both firmware widths. The GUID identifies the table among the
// configuration tables, and the signature is the value for its header. GetMemorySpaceDescriptor
// fills a descriptor for the range holding an address, and SetMemorySpaceAttributes then changes
// attributes over a base and length.
inline constexpr efi_guid_t DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba,
    0x6f02,
    0x4214,
    {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
// "DXE_SERV"
inline constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;

// These numbers are separate from the memory types in GetMemoryMap's descriptors, so the two must
// not be compared.
enum efi_gcd_memory_type : u32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeUnaccepted = 6,
};

// The service takes the descriptor as void*, so the compiler cannot catch a wrong width; W must
// match the running firmware.
template <class W>
struct efi_gcd_memory_space_descriptor {
  efi_physical_addr_t BaseAddress;
  u64 Length;
  u64 Capabilities;
  u64 Attributes;
  u32 GcdMemoryType;
  efi_ptr<W, void> ImageHandle;
  efi_ptr<W, void> DeviceHandle;
};
static_assert(__builtin_offsetof(efi_gcd_memory_space_descriptor<efi_w64>,
                                 ImageHandle) == 40);
// GcdMemoryType ends at byte 36. A 4-byte handle can follow at once, while an 8-byte one is padded
// to 40.
static_assert(__builtin_offsetof(efi_gcd_memory_space_descriptor<efi_w32>,
                                 ImageHandle) == 36);
static_assert(sizeof(efi_gcd_memory_space_descriptor<efi_w64>) == 56);
// The handles end at 44, and 8-byte alignment rounds the size up to 48.
static_assert(sizeof(efi_gcd_memory_space_descriptor<efi_w32>) == 48);

namespace efi_sig {
// The descriptor is the layout of the firmware's width.
using GetMemorySpaceDescriptor = efi_status_t(efi_physical_addr_t base_address,
                                              void* descriptor);
using SetMemorySpaceAttributes = efi_status_t(efi_physical_addr_t base_address,
                                              u64 length, u64 attributes);
}  // namespace efi_sig

template <class W>
struct efi_dxe_services_table {
  efi_table_header_t hdr;
  efi_fn<W, efi_unused_sig> AddMemorySpace;
  efi_fn<W, efi_unused_sig> AllocateMemorySpace;
  efi_fn<W, efi_unused_sig> FreeMemorySpace;
  efi_fn<W, efi_unused_sig> RemoveMemorySpace;
  // Index 4 after the 24-byte header: 24 + 4 * 8 = 0x38, or 24 + 4 * 4 = 0x28.
  efi_fn<W, efi_sig::GetMemorySpaceDescriptor> GetMemorySpaceDescriptor;
  efi_fn<W, efi_sig::SetMemorySpaceAttributes> SetMemorySpaceAttributes;
  efi_fn<W, efi_unused_sig> GetMemorySpaceMap;
  efi_fn<W, efi_unused_sig> AddIoSpace;
  efi_fn<W, efi_unused_sig> AllocateIoSpace;
  efi_fn<W, efi_unused_sig> FreeIoSpace;
  efi_fn<W, efi_unused_sig> RemoveIoSpace;
  efi_fn<W, efi_unused_sig> GetIoSpaceDescriptor;
  efi_fn<W, efi_unused_sig> GetIoSpaceMap;
  efi_fn<W, efi_unused_sig> Dispatch;
  efi_fn<W, efi_unused_sig> Schedule;
  efi_fn<W, efi_unused_sig> Trust;
  efi_fn<W, efi_unused_sig> ProcessFirmwareVolume;
  efi_fn<W, efi_unused_sig> SetMemorySpaceCapabilities;
};
static_assert(__builtin_offsetof(efi_dxe_services_table<efi_w64>,
                                 GetMemorySpaceDescriptor) == 0x38);
static_assert(__builtin_offsetof(efi_dxe_services_table<efi_w32>,
                                 GetMemorySpaceDescriptor) == 0x28);
static_assert(__builtin_offsetof(efi_dxe_services_table<efi_w64>,
                                 SetMemorySpaceAttributes) == 0x40);
static_assert(__builtin_offsetof(efi_dxe_services_table<efi_w32>,
                                 SetMemorySpaceAttributes) == 0x2c);
