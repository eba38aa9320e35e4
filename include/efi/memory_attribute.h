// The memory attribute protocol (UEFI 2.10, section 37.7).
#pragma once

#include "efi/efi_types.h"

// Reads and changes the access attributes of a physical memory range.
inline constexpr efi_guid_t EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6,
    0x40ec,
    0x4b4a,
    {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

namespace efi_sig {
using GetMemoryAttributes = efi_status_t(void* self,
                                         efi_physical_addr_t base_address,
                                         u64 length, u64* attributes);
using SetMemoryAttributes = efi_status_t(void* self,
                                         efi_physical_addr_t base_address,
                                         u64 length, u64 attributes);
}  // namespace efi_sig

template <class W>
struct efi_memory_attribute_protocol {
  efi_fn<W, efi_sig::GetMemoryAttributes> GetMemoryAttributes;
  efi_fn<W, efi_sig::SetMemoryAttributes> SetMemoryAttributes;
  // Shares the signature of SetMemoryAttributes, but removes the bits in the mask, where the other
  // adds them. Making a read-only range writable and non-executable thus takes two calls: clear
  // EFI_MEMORY_RO, set EFI_MEMORY_XP.
  efi_fn<W, efi_sig::SetMemoryAttributes> ClearMemoryAttributes;
};
