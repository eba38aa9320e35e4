// Walking a graphics output device's modes, and what a mode's pixel format
// says about its bits.
#include "firmware_services.h"
#include "graphics_output_setup.h"
#include "protocol_calls.h"
#include "stub_console.h"

namespace {

// The bit-scan builtins are undefined for 0, so callers of both helpers rule out an empty mask
// first.
u32 lowest_bit(u32 value) { return static_cast<u32>(__builtin_ctz(value)); }
u32 highest_bit(u32 value) {
  return 31 - static_cast<u32>(__builtin_clz(value));
}

// Here the context pointer carries a mode number as its value and is never dereferenced.
u32 context_mode(void* context) {
  return static_cast<u32>(reinterpret_cast<uintptr_t>(context));
}

const char* format_name(u32 format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    case PixelBitMask:
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      return "xxx";
  }
}

}  // namespace

// Measures the span from the lowest to the highest used bit, reserved bits and gaps included.
// Masks 0xF800, 0x7E0 and 0x1F combine to 0xFFFF, giving 15 + 1 - 0 = 16.
u8 mode_bits_per_pixel(u32 format, efi_pixel_bitmask_t masks) {
  if (format != PixelBitMask) return 32;
  const u32 all =
      masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
  if (all == 0) return 0;
  return static_cast<u8>(highest_bit(all) + 1 - lowest_bit(all));
}

// For example, 0x7E0 has lowest bit 5 and highest bit 10, so the position is 5 and the size 6.
void mask_to_pos_size(u32 mask, u8* pos, u8* size) {
  if (mask == 0) {
    *pos = 0;
    *size = 0;
    return;
  }
  *pos = static_cast<u8>(lowest_bit(mask));
  *size = static_cast<u8>(highest_bit(mask) + 1 - *pos);
}

// Returns the first mode the callback accepts, else the context read as a mode number. That
// fallback means something only if the caller passed a number, not a pointer to a structure.
u32 scan_gop_modes(void* gop, gop_mode_match match, void* context) {
  const u32 max_mode = efi_gop_mode(gop).max_mode;
  for (u32 mode = 0; mode < max_mode; ++mode) {
    u64 size = 0;
    efi_graphics_output_mode_information_t* info = nullptr;
    if (efi_gop_query_mode(gop, mode, &size, &info) != EFI_SUCCESS || !info)
      continue;
    const bool matched = match(info, mode, context);
    // The firmware allocates the information for each query, so it is freed before leaving or
    // going on; callbacks must not keep the pointer.
    efi_free_pool(info);
    if (matched) return mode;
  }
  return context_mode(context);
}

// A negative pixel format or a depth of 0 in the request accepts any value.
bool mode_matches_resolution(const efi_graphics_output_mode_information_t* info,
                             u32, void*) {
  const efifb_request_t& r = efifb_request;
  return gop_format_usable(info->pixel_format) &&
         info->horizontal_resolution == r.mode_or_width &&
         info->vertical_resolution == r.height &&
         (r.pixel_format < 0 ||
          static_cast<u32>(r.pixel_format) == info->pixel_format) &&
         (r.depth == 0 ||
          r.depth ==
              mode_bits_per_pixel(info->pixel_format, info->pixel_information));
}

// Returns false even for a new best mode, so the scan visits every mode; the result is left in
// *context.
bool track_largest_mode(const efi_graphics_output_mode_information_t* info,
                        u32 mode, void* context) {
  auto* best = static_cast<gop_best_mode*>(context);
  if (!gop_format_usable(info->pixel_format)) return false;
  const u32 area = info->horizontal_resolution * info->vertical_resolution;
  const u8 depth =
      mode_bits_per_pixel(info->pixel_format, info->pixel_information);
  // Ties of area and depth keep the lower mode number.
  if (!best->found || area > best->area ||
      (area == best->area && depth > best->depth))
    *best = {mode, area, depth, true};
  return false;
}

bool print_mode_line(const efi_graphics_output_mode_information_t* info,
                     u32 mode, void* context) {
  const u32 format = info->pixel_format;
  // A depth of 0 prints nothing under "%.0hhu", and the bit-mask format has an empty name, so a
  // line ends in either "-rgb" or, say, "-16".
  const u8 depth = format == PixelBitMask
                       ? mode_bits_per_pixel(format, info->pixel_information)
                       : 0;
  stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
           mode == context_mode(context) ? '*' : ' ',
           gop_format_usable(format) ? ' ' : '-', info->horizontal_resolution,
           info->vertical_resolution, format_name(format), depth);
  return false;
}
