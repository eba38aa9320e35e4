// The graphics output protocol and the EDID protocols (UEFI 2.10, sections
// 12.9 and 12.10), and the console-out device marker.
#pragma once

#include "efi/efi_types.h"

// Describes the display as firmware set it up: the mode, the linear frame buffer and the monitor's
// EDID. From the output protocol, Mode leads to the current mode record, whose Info pointer leads
// to resolution and pixel layout; QueryMode returns the same kind of information record for a
// given mode number, and SetMode switches to one.
inline constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de,
    0x23dc,
    0x4a38,
    {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid_t EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xbd8c1056,
    0x9f36,
    0x44ec,
    {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
inline constexpr efi_guid_t EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1c0c34f6,
    0xd380,
    0x41fa,
    {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
inline constexpr efi_guid_t EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c,
    0xd551,
    0x11d4,
    {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3c, 0xc1, 0x4d}};

enum efi_graphics_pixel_format : u32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // A mode of this format offers no linear frame buffer, so FrameBufferBase must not be drawn to.
  PixelBltOnly = 3,
};

struct efi_pixel_bitmask_t {
  u32 red_mask;
  u32 green_mask;
  u32 blue_mask;
  u32 reserved_mask;
};

// The same in both widths.
struct efi_graphics_output_mode_information_t {
  u32 version;
  u32 horizontal_resolution;
  u32 vertical_resolution;
  u32 pixel_format;
  // Meaningful only when pixel_format is PixelBitMask.
  efi_pixel_bitmask_t pixel_information;
  // The row stride in pixels, which may exceed the visible width: with 1366 visible, a stride of
  // 1376 and 4 bytes a pixel, row 2 starts at 2 * 1376 * 4 = 11008.
  u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_graphics_output_mode_information_t) == 36);

template <class W>
struct efi_graphics_output_protocol_mode {
  u32 MaxMode;
  u32 Mode;
  efi_ptr<W, efi_graphics_output_mode_information_t> Info;
  efi_uintn_field<W> SizeOfInfo;
  efi_physical_addr_t FrameBufferBase;
  efi_uintn_field<W> FrameBufferSize;
};
static_assert(__builtin_offsetof(efi_graphics_output_protocol_mode<efi_w64>,
                                 FrameBufferBase) == 24);
static_assert(__builtin_offsetof(efi_graphics_output_protocol_mode<efi_w32>,
                                 FrameBufferBase) == 16);
static_assert(sizeof(efi_graphics_output_protocol_mode<efi_w64>) == 40);
// The members end at byte 28; the 8-byte alignment of FrameBufferBase rounds the size up to 32.
static_assert(sizeof(efi_graphics_output_protocol_mode<efi_w32>) == 32);

namespace efi_sig {
using GopQueryMode =
    efi_status_t(void* self, u32 mode_number, efi_uintn* size_of_info,
                 efi_graphics_output_mode_information_t** info);
using GopSetMode = efi_status_t(void* self, u32 mode_number);
}  // namespace efi_sig

template <class W>
struct efi_graphics_output_protocol {
  efi_fn<W, efi_sig::GopQueryMode> QueryMode;
  efi_fn<W, efi_sig::GopSetMode> SetMode;
  efi_fn<W, efi_unused_sig> Blt;
  efi_ptr<W, efi_graphics_output_protocol_mode<W>> Mode;
};
static_assert(sizeof(efi_graphics_output_protocol<efi_w64>) == 32);
static_assert(sizeof(efi_graphics_output_protocol<efi_w32>) == 16);

// EFI_EDID_ACTIVE_PROTOCOL and EFI_EDID_DISCOVERED_PROTOCOL share a layout.
template <class W>
struct efi_edid_protocol {
  // In the 64-bit layout 4 bytes of padding follow, since the pointer must start at offset 8; in
  // the 32-bit one it follows directly at 4.
  u32 SizeOfEdid;
  efi_ptr<W, u8> Edid;
};
static_assert(__builtin_offsetof(efi_edid_protocol<efi_w64>, Edid) == 8);
static_assert(__builtin_offsetof(efi_edid_protocol<efi_w32>, Edid) == 4);
