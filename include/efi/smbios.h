// The SMBIOS protocol (Platform Initialization 1.7, volume 5,
// section 6.2) and the SMBIOS configuration table (UEFI 2.10, section 4.6).
#pragma once

#include "efi/efi_types.h"

// Walks the SMBIOS records through firmware, or finds the raw table by its configuration-table
// GUID. GetNext takes the handle of the previous record and replaces it with that of the next, so
// the same variable is passed again until the call fails.
inline constexpr efi_guid_t EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6,
    0xcb36,
    0x4940,
    {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
inline constexpr efi_guid_t SMBIOS_TABLE_GUID = {
    0xeb9d2d31,
    0x2d88,
    0x11d3,
    {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// GetNext starts the search with this handle.
inline constexpr u16 SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

struct efi_smbios_table_header_t {
  u8 type;
  // Covers the formatted part with this header, not the strings that follow it; a field must lie
  // below this length to be present.
  u8 length;
  u16 handle;
};
static_assert(sizeof(efi_smbios_table_header_t) == 4);

namespace efi_sig {
using SmbiosGetNext = efi_status_t(void* self, u16* smbios_handle, u8* type,
                                   efi_smbios_table_header_t** record,
                                   efi_handle_t* producer_handle);
}  // namespace efi_sig

template <class W>
struct efi_smbios_protocol {
  efi_fn<W, efi_unused_sig> Add;
  efi_fn<W, efi_unused_sig> UpdateString;
  efi_fn<W, efi_unused_sig> Remove;
  efi_fn<W, efi_sig::SmbiosGetNext> GetNext;
  u8 MajorVersion;
  u8 MinorVersion;
};
static_assert(__builtin_offsetof(efi_smbios_protocol<efi_w64>, GetNext) == 24);
static_assert(__builtin_offsetof(efi_smbios_protocol<efi_w32>, GetNext) == 12);
