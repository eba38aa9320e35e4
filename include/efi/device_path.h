// Device paths and the device-path-from-text protocol (UEFI 2.10, sections
// 10.2, 10.3 and 10.6).
#pragma once

#include "efi/efi_types.h"

// The header every device-path node starts with; length counts the whole
// node, header included.
struct efi_device_path_t {
  u8 type;
  u8 sub_type;
  u16 length;
};
static_assert(sizeof(efi_device_path_t) == 4);

inline constexpr u8 EFI_DEV_MEDIA = 4;
inline constexpr u8 EFI_DEV_MEDIA_VENDOR = 3;
inline constexpr u8 EFI_DEV_MEDIA_FILE_PATH = 4;
inline constexpr u8 EFI_DEV_END_PATH = 0x7f;
inline constexpr u8 EFI_DEV_END_ENTIRE = 0xff;
inline constexpr u8 EFI_DEV_END_INSTANCE = 0x01;

// UEFI 2.10, section 10.2.
inline constexpr efi_guid_t EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91,
    0x6d3f,
    0x11d2,
    {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// UEFI 2.10, section 10.6.
inline constexpr efi_guid_t EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21,
    0xc70f,
    0x4ad2,
    {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

namespace efi_sig {
using ConvertTextToDevicePath =
    efi_device_path_t*(const efi_char16_t* text_device_path);
}  // namespace efi_sig

template <class W>
struct efi_device_path_from_text_protocol {
  efi_fn<W, efi_unused_sig> ConvertTextToDeviceNode;
  efi_fn<W, efi_sig::ConvertTextToDevicePath> ConvertTextToDevicePath;
};
static_assert(__builtin_offsetof(efi_device_path_from_text_protocol<efi_w64>,
                                 ConvertTextToDevicePath) == 8);
static_assert(__builtin_offsetof(efi_device_path_from_text_protocol<efi_w32>,
                                 ConvertTextToDevicePath) == 4);
