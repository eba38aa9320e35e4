// The fake firmware's graphics output devices.
#include "fake_graphics.h"

#include <cstring>
#include <type_traits>

namespace uefi_fake {

namespace {

// Recovers the width from an interface type, so that efi_graphics_output_protocol<efi_w32> gives
// efi_w32. The primary template has no definition, so other types fail to compile.
template <class P>
struct width_of;
template <template <class> class P, class W>
struct width_of<P<W>> {
  using type = W;
};

// The cast is unchecked: W must be the firmware's own width.
template <class W>
efi_graphics_output_protocol_mode<W>* mode_record(void* record) {
  return static_cast<efi_graphics_output_protocol_mode<W>*>(record);
}

}  // namespace

FakeGop::FakeGop(Firmware& fw, std::vector<GopMode> modes, u32 current,
                 u64 framebuffer)
    : fw_(fw), modes_(std::move(modes)) {
  // Kept in firmware memory because the mode record points into it. An empty mode list still gets
  // room for one entry.
  infos_ =
      static_cast<efi_graphics_output_mode_information_t*>(fw_.firmware_alloc(
          sizeof(*infos_) * (modes_.empty() ? 1 : modes_.size()), 8));
  for (u32 m = 0; m < modes_.size(); ++m) infos_[m] = info_of(m);
  // SetMode looks this handler up at each call, so one assigned later takes over.
  on_set_mode = [this](u32 mode) -> efi_status_t {
    if (mode >= modes_.size()) return EFI_UNSUPPORTED;
    switch_to(mode);
    return EFI_SUCCESS;
  };
  interface_ = fw_.make_interface<efi_graphics_output_protocol>([&](auto* p) {
    using W = typename width_of<std::remove_pointer_t<decltype(p)>>::type;
    auto* record = fw_.firmware_new<efi_graphics_output_protocol_mode<W>>();
    mode_record_ = record;
    record->MaxMode = static_cast<u32>(modes_.size());
    record->FrameBufferBase = framebuffer;
    record->FrameBufferSize = 0x1000000;
    Firmware::put(p->Mode, record);
    fw_.bind(p->QueryMode, "QueryMode",
             [this](void*, u32 mode, u64* size,
                    efi_graphics_output_mode_information_t** info) {
               return query(mode, size, info);
             });
    fw_.bind(p->SetMode, "SetMode", [this](void*, u32 mode) {
      // Recorded before the handler runs, so rejected modes are listed too.
      set_calls_.push_back(mode);
      return on_set_mode(mode);
    });
  });
  // Needs mode_record_ from the step above. An index out of range leaves the zeroed record alone,
  // with Mode 0 and a null Info. This initial switch is not counted in set_calls_.
  if (current < modes_.size()) switch_to(current);
  handle_ = fw_.new_handle();
  fw_.install(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, interface_);
}

// The caller must pass a valid index. A stride of 0 means no padding: width 1366 gives 1366 pixels
// per scan line, while a stride of 1376 gives 1376.
efi_graphics_output_mode_information_t FakeGop::info_of(u32 mode) const {
  const GopMode& m = modes_[mode];
  efi_graphics_output_mode_information_t info = {};
  info.horizontal_resolution = m.width;
  info.vertical_resolution = m.height;
  info.pixel_format = m.format;
  info.pixel_information = m.masks;
  info.pixels_per_scan_line = m.stride ? m.stride : m.width;
  return info;
}

u32 FakeGop::current() const {
  return fw_.is64() ? mode_record<efi_w64>(mode_record_)->Mode
                    : mode_record<efi_w32>(mode_record_)->Mode;
}

// Updates the record in place, so pointers to it stay good; the caller has checked the range.
void FakeGop::switch_to(u32 mode) {
  auto set = [&](auto* record) {
    record->Mode = mode;
    Firmware::put(record->Info, &infos_[mode]);
    record->SizeOfInfo = sizeof(*infos_);
  };
  if (fw_.is64())
    set(mode_record<efi_w64>(mode_record_));
  else
    set(mode_record<efi_w32>(mode_record_));
}

efi_status_t FakeGop::query(u32 mode, u64* size,
                            efi_graphics_output_mode_information_t** info) {
  if (!size || !info || mode >= modes_.size()) return EFI_INVALID_PARAMETER;
  if (query_fails(mode)) return EFI_DEVICE_ERROR;
  void* copy = nullptr;
  // The caller owns this copy and must free it, as it counts in the ledger. Going through
  // `services` respects a replaced AllocatePool but bypasses enter(), so calls() does not list it.
  const efi_status_t status =
      fw_.services.AllocatePool(EfiBootServicesData, sizeof(*infos_), &copy);
  if (status != EFI_SUCCESS) return status;
  std::memcpy(copy, &infos_[mode], sizeof(*infos_));
  *size = sizeof(*infos_);
  *info = static_cast<efi_graphics_output_mode_information_t*>(copy);
  return EFI_SUCCESS;
}

void FakeGop::mark_console_out() {
  // A marker protocol: firmware installs it without an interface.
  fw_.install(handle_, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
}

// With null_edid the size still reports the bytes while the pointer stays null. Empty bytes
// without it give size 0 and a non-null pointer.
void FakeGop::add_edid(const efi_guid_t& protocol, const std::vector<u8>& bytes,
                       bool null_edid) {
  u8* data =
      static_cast<u8*>(fw_.firmware_alloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  void* edid = fw_.make_interface<efi_edid_protocol>([&](auto* p) {
    p->SizeOfEdid = static_cast<u32>(bytes.size());
    if (!null_edid) Firmware::put(p->Edid, data);
  });
  fw_.install(handle_, protocol, edid);
}

}  // namespace uefi_fake
