// Configuration tables the firmware publishes and the stub looks up by GUID
// (UEFI 2.10, section 4.6; the DXE services, SMBIOS and measurement tables
// are in their own headers).
#pragma once

#include "efi/efi_types.h"

inline constexpr efi_guid_t ACPI_TABLE_GUID = {
    0xeb9d2d30,
    0x2d88,
    0x11d3,
    {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid_t EFI_ACPI_20_TABLE_GUID = {
    0x8868e871,
    0xe4f1,
    0x11d3,
    {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
