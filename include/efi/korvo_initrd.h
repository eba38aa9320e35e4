// The initrd as the UEFI stub hands it to the kernel core, and the vendor
// media device path on which a boot loader offers it through the Load File 2
// protocol.
#pragma once

#include "efi/device_path.h"
#include "efi/efi_types.h"

// The vendor GUID of the initrd's media device path, and the GUID under
// which the stub installs korvo_efi_initrd as a configuration table.
inline constexpr efi_guid_t KORVO_EFI_INITRD_MEDIA_GUID = {
    0x5568e427,
    0x68fc,
    0x4f3d,
    {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The configuration table: where the initrd lies and how long it is.
struct korvo_efi_initrd {
  u64 base;
  u64 size;
};
static_assert(sizeof(korvo_efi_initrd) == 16);
static_assert(__builtin_offsetof(korvo_efi_initrd, size) == 8);

// A vendor-defined media node (UEFI 2.10, media device paths).
struct efi_vendor_media_node {
  efi_device_path_t header;  // EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 20
  efi_guid_t vendor;
};
static_assert(sizeof(efi_vendor_media_node) == 20);

// The whole path: the vendor node and the end node.
struct efi_initrd_media_path {
  efi_vendor_media_node vendor;
  efi_device_path_t end;
};
static_assert(sizeof(efi_initrd_media_path) == 24);
static_assert(__builtin_offsetof(efi_initrd_media_path, end) == 20);
