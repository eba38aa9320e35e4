// configure_graphics_output: the device, the mode the request asks for, and
// the framebuffer description for the kernel core.
#include "graphics_output_setup.h"

#include "firmware_services.h"
#include "keystroke_wait.h"
#include "protocol_calls.h"
#include "stub_console.h"

namespace {

// Ten seconds, the same figure the prompt in list_modes prints as text, so the two have to change
// together.
constexpr u64 LIST_WAIT_MICROSECONDS = 10000000;

// The handle is kept beside the interface because the EDID protocols are looked up on the handle,
// while mode calls take gop. A null gop means no usable device was found.
struct chosen_device {
  efi_handle_t handle = nullptr;
  void* gop = nullptr;
};

bool current_mode_usable(void* gop) {
  const efi_gop_mode_view mode = efi_gop_mode(gop);
  return mode.info && gop_format_usable(mode.info->pixel_format);
}

// The first usable device that is also a console-output device, else the
// first usable one.
chosen_device choose_device(const efi_handle_list& handles) {
  chosen_device first;
  for (u64 i = 0; i < handles.count; ++i) {
    const efi_handle_t handle = handles.at(i);
    void* gop = nullptr;
    if (efi_handle_protocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop) !=
            EFI_SUCCESS ||
        !current_mode_usable(gop))
      continue;
    // A marker protocol: its presence counts, it has no interface.
    if (efi_handle_has_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID))
      return {handle, gop};
    // Only the first usable device is remembered. The walk goes on, since a later console-output
    // device still wins through the return above.
    if (!first.gop) first = {handle, gop};
  }
  return first;
}

u32 mode_by_number(void* gop, u32 current) {
  const u32 requested = efifb_request.mode_or_width;
  // The current mode needs no query or format check, because choose_device accepted the device on
  // that mode's format.
  if (requested == current) return current;
  // Mode numbers run from 0 to max_mode - 1: with max_mode 4, a request for 3 passes and 4 is
  // refused.
  if (requested >= efi_gop_mode(gop).max_mode) {
    stub_log("\0013ERROR: Requested mode is invalid\n");
    return current;
  }
  u64 size = 0;
  efi_graphics_output_mode_information_t* info = nullptr;
  if (efi_gop_query_mode(gop, requested, &size, &info) != EFI_SUCCESS ||
      !info) {
    stub_log("\0013ERROR: Couldn't get mode information\n");
    return current;
  }
  const bool usable = gop_format_usable(info->pixel_format);
  // The query hands over a pool buffer that the caller must free, so the format is judged first
  // and only the bool outlives it.
  efi_free_pool(info);
  if (!usable) {
    stub_log("\0013ERROR: Invalid PixelFormat\n");
    return current;
  }
  return requested;
}

// The number itself travels in the pointer value, so a callback must convert it back and never
// dereference it.
void* as_context(u32 mode) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(mode));
}

u32 mode_by_resolution(void* gop, u32 current) {
  const efi_gop_mode_view mode = efi_gop_mode(gop);
  // Testing the current mode first avoids a switch when it already fits, even if a lower-numbered
  // mode would fit too.
  if (mode_matches_resolution(mode.info, current, nullptr)) return current;
  // With no match the scan returns its context as a mode number, which here is the current mode.
  return scan_gop_modes(gop, mode_matches_resolution, as_context(current));
}

u32 largest_mode(void* gop, u32 current) {
  gop_best_mode best = {};
  // The scan's return value is dropped: this callback never matches, so the value would only be
  // the address of best cut down to a number.
  scan_gop_modes(gop, track_largest_mode, &best);
  // Nothing usable could be queried: no switch to an unchecked mode.
  return best.found ? best.mode : current;
}

void list_modes(void* gop, u32 current) {
  stub_log("Available graphics modes are 0-%u\n",
           efi_gop_mode(gop).max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  scan_gop_modes(gop, print_mode_line, as_context(current));
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key_t key = {};
  const efi_status_t status =
      await_keystroke_or_timeout(LIST_WAIT_MICROSECONDS, &key);
  // Without a working key wait, for instance with no console input, the stall still leaves the
  // list on screen for the promised time.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log("\0013ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_stall(LIST_WAIT_MICROSECONDS);
  }
}

u32 target_mode(void* gop, u32 current) {
  switch (efifb_request.kind) {
    case EFIFB_BY_MODE:
      return mode_by_number(gop, current);
    case EFIFB_BY_RESOLUTION:
      return mode_by_resolution(gop, current);
    case EFIFB_LARGEST:
      return largest_mode(gop, current);
    case EFIFB_LIST:
      list_modes(gop, current);
      return current;
    default:
      return current;
  }
}

void fill_screen_info(screen_info* si, void* gop) {
  const efi_gop_mode_view mode = efi_gop_mode(gop);
  const efi_graphics_output_mode_information_t* info = mode.info;
  // A mode without information leaves the whole record as it was, including the video type.
  if (!info) return;
  si->orig_video_isVGA = VIDEO_TYPE_EFI;
  si->lfb_width = static_cast<u16>(info->horizontal_resolution);
  si->lfb_height = static_cast<u16>(info->vertical_resolution);
  // The 64-bit base is split over two fields: 0x4000000000 gives lfb_base 0 and ext_lfb_base 0x40,
  // and the capability bit marks the upper half as in use.
  si->lfb_base = static_cast<u32>(mode.frame_buffer_base);
  si->ext_lfb_base = static_cast<u32>(mode.frame_buffer_base >> 32);
  if (si->ext_lfb_base) si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
  si->pages = 1;

  // Line length comes from the scan line, not the visible width, as lines may be padded: 1366
  // visible pixels with a stride of 1376 take 1376 * 4 = 5504 bytes.
  const u32 stride = info->pixels_per_scan_line;
  switch (info->pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
    case PixelBlueGreenRedReserved8BitPerColor: {
      const bool rgb =
          info->pixel_format == PixelRedGreenBlueReserved8BitPerColor;
      si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
      // Positions are bit offsets in a little-endian 32-bit pixel, so the colour stored in the
      // first byte has position 0 and the reserved byte sits at 24.
      si->red_pos = rgb ? 0 : 16;
      si->green_pos = 8;
      si->blue_pos = rgb ? 16 : 0;
      si->rsvd_pos = 24;
      si->lfb_depth = 32;
      si->lfb_linelength = static_cast<u16>(stride * 4);
      break;
    }
    case PixelBitMask: {
      const efi_pixel_bitmask_t& m = info->pixel_information;
      mask_to_pos_size(m.red_mask, &si->red_pos, &si->red_size);
      mask_to_pos_size(m.green_mask, &si->green_pos, &si->green_size);
      mask_to_pos_size(m.blue_mask, &si->blue_pos, &si->blue_size);
      mask_to_pos_size(m.reserved_mask, &si->rsvd_pos, &si->rsvd_size);
      // Depth is the sum of the four field sizes. Masks 0xf800, 0x07e0, 0x001f and 0 give 5 + 6 +
      // 5 + 0 = 16 bits, and a stride of 1024 then makes lines of 1024 * 16 / 8 = 2048 bytes.
      si->lfb_depth = static_cast<u16>(si->red_size + si->green_size +
                                       si->blue_size + si->rsvd_size);
      si->lfb_linelength = static_cast<u16>(u32{si->lfb_depth} * stride / 8);
      break;
    }
    default:
      // No framebuffer layout to describe: the pixel fields stay 0.
      break;
  }
  si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
  // Widening to u32 keeps the product of two 16-bit fields out of signed int arithmetic.
  si->lfb_size = u32{si->lfb_linelength} * si->lfb_height;
}

void fill_edid_info(edid_info* edid, efi_handle_t handle) {
  void* protocol = nullptr;
  // The active EDID is preferred, and the discovered one is asked for only when that lookup fails.
  if (efi_handle_protocol(handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID, &protocol) !=
          EFI_SUCCESS &&
      efi_handle_protocol(handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID,
                          &protocol) != EFI_SUCCESS)
    protocol = nullptr;
  const efi_edid_view view =
      protocol ? efi_edid_fields(protocol) : efi_edid_view{};
  // A block shorter than the record is not copied in part: the record is then zeroed throughout,
  // as it is when no EDID exists.
  const bool whole = view.edid && view.size >= sizeof edid->dummy;
  for (u32 i = 0; i < sizeof edid->dummy; ++i)
    edid->dummy[i] = whole ? view.edid[i] : 0;
}

}  // namespace

efi_status_t configure_graphics_output(screen_info* si, edid_info* edid) {
  efi_handle_list handles = {};
  const efi_status_t status = efi_locate_handle_buffer(
      ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handles);
  if (status != EFI_SUCCESS) {
    if (handles.buffer) efi_free_pool(handles.buffer);
    return status;
  }
  const chosen_device device = choose_device(handles);
  if (!device.gop) {
    efi_free_pool(handles.buffer);
    return EFI_NOT_FOUND;
  }

  void* const gop = device.gop;
  const u32 target = target_mode(gop, efi_gop_mode(gop).mode);
  // A refused switch is only logged. fill_screen_info reads the mode again afterwards, so it
  // describes what the firmware reports then and not what was requested.
  if (target != efi_gop_mode(gop).mode &&
      efi_gop_set_mode(gop, target) != EFI_SUCCESS)
    stub_log("\0013ERROR: Failed to set requested mode\n");

  if (si) fill_screen_info(si, gop);
  if (edid) fill_edid_info(edid, device.handle);
  efi_free_pool(handles.buffer);
  return EFI_SUCCESS;
}
