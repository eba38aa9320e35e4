// The graphics console handed to the kernel core: the "video=efifb:" request,
// the choice of a graphics output device and mode, and the description of
// its linear framebuffer in screen_info and edid_info.
#pragma once

#include "boot/bootparam.h"
#include "efi/graphics_output.h"
#include "hw/types.h"

enum efifb_request_kind : u32 {
  EFIFB_KEEP_MODE = 0,      // describe the current mode
  EFIFB_BY_MODE = 1,        // mode_or_width is a mode number
  EFIFB_BY_RESOLUTION = 2,  // mode_or_width x height, format, depth
  EFIFB_LARGEST = 3,        // "auto"
  EFIFB_LIST = 4,           // "list": show the modes, wait for a key
};

struct efifb_request_t {
  u32 kind;  // efifb_request_kind
  u32 mode_or_width;
  u32 height;
  s32 pixel_format;  // 0 "rgb", 1 "bgr", -1 any
  u8 depth;          // bits per pixel asked for, 0 any
};

// Written only by parse_efifb_settings.
EXTERN_C efifb_request_t efifb_request;

// Parses the text after "efifb:" of one "video" option: comma-separated
// items "mode=N", "WxH[-rgb|-bgr|-depth]", "auto" and "list". An item that
// does not parse completely is skipped; a valid one overwrites its fields,
// so later items (and later options) win.
EXTERN_C void parse_efifb_settings(const char* text);

// Chooses the device and mode, sets the mode and fills the records (a null
// pointer skips its record). EFI_SUCCESS, the status of a failed handle
// lookup, or EFI_NOT_FOUND when no usable graphics device exists; the
// records are then left as they are.
EXTERN_C efi_status_t configure_graphics_output(screen_info* si,
                                                edid_info* edid);

// ---- mode helpers ----

using gop_mode_match = bool (*)(const efi_graphics_output_mode_information_t*,
                                u32 mode, void* context);
// QueryMode of every mode below MaxMode; the first for which `match` returns
// true, otherwise `context` taken as a mode number. Modes whose QueryMode
// fails are skipped.
EXTERN_C u32 scan_gop_modes(void* gop, gop_mode_match match, void* context);
// Callbacks: the mode matches efifb_request's resolution (context unused);
// records the largest usable mode in a gop_best_mode (never a match); prints
// the mode's line of the list (context: the current mode number).
EXTERN_C bool mode_matches_resolution(
    const efi_graphics_output_mode_information_t* info, u32 mode,
    void* context);
EXTERN_C bool track_largest_mode(
    const efi_graphics_output_mode_information_t* info, u32 mode,
    void* context);
EXTERN_C bool print_mode_line(
    const efi_graphics_output_mode_information_t* info, u32 mode,
    void* context);

struct gop_best_mode {
  u32 mode;
  u32 area;
  u8 depth;
  bool found;  // a usable mode was recorded
};

// Formats 0, 1 and 2 describe a framebuffer; PixelBltOnly and above do not.
inline bool gop_format_usable(u32 format) { return format < PixelBltOnly; }
// 32 for any format but PixelBitMask; for it the span of its masks' bits.
EXTERN_C u8 mode_bits_per_pixel(u32 format, efi_pixel_bitmask_t masks);
// Lowest set bit and number of bits up to the highest; 0, 0 for no bits.
EXTERN_C void mask_to_pos_size(u32 mask, u8* pos, u8* size);
// The first strlen(prefix) bytes of s equal prefix.
EXTERN_C bool has_prefix(const char* s, const char* prefix);
