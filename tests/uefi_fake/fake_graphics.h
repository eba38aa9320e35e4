// Graphics output devices for the fake firmware: a graphics output protocol
// with a list of modes on its own handle, optionally marked as a console
// output device and carrying EDID protocols.
//
//   FakeGop gop(fw(), {{800, 600, PixelBlueGreenRedReserved8BitPerColor},
//                      {1024, 768, PixelBlueGreenRedReserved8BitPerColor}});
//   gop.mark_console_out();
//
// QueryMode answers each mode with a pool copy of its information (in the
// ledger, so a caller that does not free it fails the test); SetMode
// switches Mode, Info and SizeOfInfo. The FakeGop must outlive the calls.
#pragma once

#include <functional>
#include <vector>

#include "efi/graphics_output.h"
#include "fake_firmware.h"

namespace uefi_fake {

struct GopMode {
  u32 width;
  u32 height;
  u32 format;  // efi_graphics_pixel_format, or any other value
  efi_pixel_bitmask_t masks = {};
  u32 stride = 0;  // pixels per scan line; 0: the width
};

class FakeGop {
 public:
  FakeGop(Firmware& fw, std::vector<GopMode> modes, u32 current = 0,
          u64 framebuffer = 0x80000000);
  FakeGop(const FakeGop&) = delete;
  FakeGop& operator=(const FakeGop&) = delete;

  efi_handle_t handle() const { return handle_; }
  void* interface() const { return interface_; }
  // Mode->Mode.
  u32 current() const;
  // Every SetMode call's mode number, in order.
  const std::vector<u32>& set_mode_calls() const { return set_calls_; }

  // Puts the device in `mode` (as a successful SetMode does).
  void switch_to(u32 mode);
  // QueryMode of `mode` answers EFI_DEVICE_ERROR while this returns true.
  std::function<bool(u32 mode)> query_fails = [](u32) { return false; };
  // What SetMode does once recorded; the default switches and succeeds.
  std::function<efi_status_t(u32 mode)> on_set_mode;

  // EFI_CONSOLE_OUT_DEVICE_GUID on the handle.
  void mark_console_out();
  // An EDID protocol (EFI_EDID_ACTIVE_PROTOCOL_GUID or
  // EFI_EDID_DISCOVERED_PROTOCOL_GUID) on the handle with these bytes in
  // firmware memory; `null_edid` leaves the Edid pointer null.
  void add_edid(const efi_guid_t& protocol, const std::vector<u8>& bytes,
                bool null_edid = false);

 private:
  efi_graphics_output_mode_information_t info_of(u32 mode) const;
  efi_status_t query(u32 mode, u64* size,
                     efi_graphics_output_mode_information_t** info);

  Firmware& fw_;
  std::vector<GopMode> modes_;
  efi_graphics_output_mode_information_t* infos_ = nullptr;  // firmware memory
  void* interface_ = nullptr;
  void* mode_record_ = nullptr;
  efi_handle_t handle_ = nullptr;
  std::vector<u32> set_calls_;
};

}  // namespace uefi_fake
