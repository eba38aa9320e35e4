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

// The unaccepted-memory bitmap the firmware or the stub publishes
// (d5d1de3c-105c-44f9-9ea9-bcef98120031).
inline constexpr efi_guid_t UNACCEPTED_BITMAP_TABLE_GUID = {
    0xd5d1de3c,
    0x105c,
    0x44f9,
    {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};
// The confidential-computing blob of an SEV-SNP guest
// (067b1f5f-cf26-44c5-8554-93d777912d42).
inline constexpr efi_guid_t SEV_CC_BLOB_TABLE_GUID = {
    0x067b1f5f,
    0xcf26,
    0x44c5,
    {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};
