// The loaded image protocol (UEFI 2.10, section 9.1).
#pragma once

#include "efi/device_path.h"
#include "efi/efi_types.h"

// Describes what firmware records about a started image: the device it came from, its load options
// and its place in memory. The structure mixes fixed-size integers with pointers of width W, so
// padding differs between the two layouts and the assertions pin it.
inline constexpr efi_guid_t EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1,
    0x9562,
    0x11d2,
    {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

template <class W>
struct efi_loaded_image_protocol {
  u32 Revision;
  efi_ptr<W, void> ParentHandle;
  efi_ptr<W, void> SystemTable;
  efi_ptr<W, void> DeviceHandle;
  efi_ptr<W, efi_device_path_t> FilePath;
  efi_ptr<W, void> Reserved;
  // Counts bytes, not characters: options of 10 UTF-16 units take 20.
  u32 LoadOptionsSize;
  efi_ptr<W, void> LoadOptions;
  efi_ptr<W, void> ImageBase;
  u64 ImageSize;
  u32 ImageCodeType;
  u32 ImageDataType;
  efi_fn<W, efi_unused_sig> Unload;
};
static_assert(__builtin_offsetof(efi_loaded_image_protocol<efi_w64>,
                                 DeviceHandle) == 24);
static_assert(__builtin_offsetof(efi_loaded_image_protocol<efi_w32>,
                                 DeviceHandle) == 12);
static_assert(__builtin_offsetof(efi_loaded_image_protocol<efi_w64>,
                                 LoadOptionsSize) == 48);
static_assert(__builtin_offsetof(efi_loaded_image_protocol<efi_w32>,
                                 LoadOptionsSize) == 24);
static_assert(__builtin_offsetof(efi_loaded_image_protocol<efi_w64>,
                                 LoadOptions) == 56);
static_assert(__builtin_offsetof(efi_loaded_image_protocol<efi_w32>,
                                 LoadOptions) == 28);
// ImageBase ends at 36, but the u64 must be 8-byte aligned, so 4 bytes of padding come first.
static_assert(__builtin_offsetof(efi_loaded_image_protocol<efi_w32>,
                                 ImageSize) == 40);
static_assert(sizeof(efi_loaded_image_protocol<efi_w64>) == 96);
// Unload ends at byte 60; the alignment of ImageSize rounds the size up to 64.
static_assert(sizeof(efi_loaded_image_protocol<efi_w32>) == 64);
