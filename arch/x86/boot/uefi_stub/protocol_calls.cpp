/*
 * Gives the rest of the stub plain functions over firmware interfaces whose struct layout depends
 * on the firmware's pointer width. The usual path is wrapper, then with_interface, which casts the
 * raw pointer to the layout for the current width, then efi_call on the chosen member or efi_get
 * on a pointer member. Sizes, addresses and handles that come back land in locals first and are
 * copied out only for a status that makes them valid; data buffers go to the firmware directly.
 * Nothing is cached between calls, so each wrapper depends only on its arguments.
 */
#include "protocol_calls.h"

#include "efi/dxe_services.h"
#include "efi/file_system.h"
#include "efi/load_file.h"
#include "efi/loaded_image.h"
#include "efi/measurement.h"
#include "efi/memory_attribute.h"
#include "efi/pci_io.h"
#include "efi/rng.h"
#include "efi/vendor_protocols.h"
#include "firmware_call.h"

namespace {

// Calls `call(interface)` with the interface typed for the firmware's width.
template <template <class> class P, class F>
decltype(auto) with_interface(void* interface, F&& call) {
  // `w` serves only to carry the width type, its value is never read. The callback is a generic
  // lambda, so its body has to compile against the layout of every width the dispatcher passes in.
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    return call(static_cast<P<W>*>(interface));
  });
}

}  // namespace

// Copies the members into a view without width-dependent types. The load options themselves are
// not copied: the view points at the image's own buffer, and the size counts bytes, not
// characters.
efi_loaded_image_view efi_loaded_image_fields(void* loaded_image) {
  return with_interface<efi_loaded_image_protocol>(loaded_image, [](auto* li) {
    return efi_loaded_image_view{efi_get(li->DeviceHandle),
                                 efi_get(li->LoadOptions), li->LoadOptionsSize};
  });
}

// UEFI has the firmware allocate the returned record from pool, so after success the caller owns
// `*info` and frees it.
efi_status_t efi_gop_query_mode(void* gop, u32 mode, u64* size_of_info,
                                efi_graphics_output_mode_information_t** info) {
  u64 size = 0;
  efi_graphics_output_mode_information_t* result = nullptr;
  const efi_status_t status =
      with_interface<efi_graphics_output_protocol>(gop, [&](auto* p) {
        return efi_call(p->QueryMode, gop, mode, &size, &result);
      });
  if (status == EFI_SUCCESS) {
    *size_of_info = size;
    *info = result;
  }
  return status;
}

efi_status_t efi_gop_set_mode(void* gop, u32 mode) {
  return with_interface<efi_graphics_output_protocol>(
      gop, [&](auto* p) { return efi_call(p->SetMode, gop, mode); });
}

// The view is a snapshot: after efi_gop_set_mode it has to be fetched again, since mode number,
// frame buffer and info may all have changed. Unlike the record from efi_gop_query_mode, `info`
// here still belongs to the firmware and must not be freed.
efi_gop_mode_view efi_gop_mode(void* gop) {
  return with_interface<efi_graphics_output_protocol>(gop, [](auto* p) {
    const auto* m = efi_get(p->Mode);
    // Mode is itself a pointer in the interface, so it is tested before any of its members is
    // read.
    if (!m) return efi_gop_mode_view{};
    return efi_gop_mode_view{
        m->MaxMode,         m->Mode,
        efi_get(m->Info),   static_cast<u64>(m->SizeOfInfo),
        m->FrameBufferBase, static_cast<u64>(m->FrameBufferSize)};
  });
}

// Size and pointer are passed on as found. UEFI reports a missing EDID as size 0 with a null
// pointer, so callers check the size before reading bytes.
efi_edid_view efi_edid_fields(void* edid_protocol) {
  return with_interface<efi_edid_protocol>(edid_protocol, [](auto* p) {
    return efi_edid_view{p->SizeOfEdid, efi_get(p->Edid)};
  });
}

// `width` is UEFI's access-width enumerator, not a byte count, and `count` is in units of that
// width: EfiPciIoWidthUint32 with a count of 2 fills 8 bytes of `buffer`.
efi_status_t efi_pci_io_config_read(void* pci_io, u32 width, u32 offset,
                                    u64 count, void* buffer) {
  return with_interface<efi_pci_io_protocol>(pci_io, [&](auto* p) {
    return efi_call(p->Pci.Read, pci_io, width, offset, count, buffer);
  });
}

// Takes the same units as efi_pci_io_config_read, with `buffer` as the source.
efi_status_t efi_pci_io_config_write(void* pci_io, u32 width, u32 offset,
                                     u64 count, void* buffer) {
  return with_interface<efi_pci_io_protocol>(pci_io, [&](auto* p) {
    return efi_call(p->Pci.Write, pci_io, width, offset, count, buffer);
  });
}

// The four numbers are stored together or not at all, so a caller never sees a half-updated
// location.
efi_status_t efi_pci_io_get_location(void* pci_io, u64* segment, u64* bus,
                                     u64* device, u64* function) {
  u64 s = 0, b = 0, d = 0, f = 0;
  const efi_status_t status =
      with_interface<efi_pci_io_protocol>(pci_io, [&](auto* p) {
        return efi_call(p->GetLocation, pci_io, &s, &b, &d, &f);
      });
  if (status == EFI_SUCCESS) {
    *segment = s;
    *bus = b;
    *device = d;
    *function = f;
  }
  return status;
}

// `image` refers to the firmware's copy of the option ROM; a caller that needs it later copies
// `size` bytes out.
efi_pci_rom_view efi_pci_io_rom(void* pci_io) {
  return with_interface<efi_pci_io_protocol>(pci_io, [](auto* p) {
    return efi_pci_rom_view{p->RomSize, efi_get(p->RomImage)};
  });
}

// UEFI accepts a null `algorithm` as a request for the firmware's default one. `value` goes to the
// firmware without a local in between, so its bytes count only after EFI_SUCCESS.
efi_status_t efi_rng_get_rng(void* rng, const efi_guid_t* algorithm, u64 length,
                             u8* value) {
  return with_interface<efi_rng_protocol>(rng, [&](auto* p) {
    return efi_call(p->GetRNG, rng, algorithm, length, value);
  });
}

namespace {

// Shared by TCG2 and CC measurement: only the protocol type differs, the member name and arguments
// are the same. The log positions are physical addresses and stay integers here.
template <template <class> class P>
efi_status_t get_event_log(void* protocol, u32 format, u64* location,
                           u64* last_entry, bool* truncated) {
  u64 log = 0, last = 0;
  // UEFI's BOOLEAN is one byte that may hold values other than 0 and 1, so it is received as u8
  // and turned into a bool by comparison; a 2, for instance, becomes true.
  u8 cut = 0;
  const efi_status_t status = with_interface<P>(protocol, [&](auto* p) {
    return efi_call(p->GetEventLog, protocol, format, &log, &last, &cut);
  });
  if (status == EFI_SUCCESS) {
    *location = log;
    *last_entry = last;
    *truncated = cut != 0;
  }
  return status;
}

// `data` is a physical address, hence the integer type. `event` stays untyped because the two
// protocols define their own event structures; the caller has to pass the one that matches P.
template <template <class> class P>
efi_status_t hash_log_extend_event(void* protocol, u64 flags, u64 data,
                                   u64 length, void* event) {
  return with_interface<P>(protocol, [&](auto* p) {
    return efi_call(p->HashLogExtendEvent, protocol, flags, data, length,
                    event);
  });
}

}  // namespace

efi_status_t efi_tcg2_get_event_log(void* tcg2, u32 format, u64* location,
                                    u64* last_entry, bool* truncated) {
  return get_event_log<efi_tcg2_protocol>(tcg2, format, location, last_entry,
                                          truncated);
}

efi_status_t efi_tcg2_hash_log_extend_event(void* tcg2, u64 flags, u64 data,
                                            u64 length, void* event) {
  return hash_log_extend_event<efi_tcg2_protocol>(tcg2, flags, data, length,
                                                  event);
}

efi_status_t efi_cc_get_event_log(void* cc, u32 format, u64* location,
                                  u64* last_entry, bool* truncated) {
  return get_event_log<efi_cc_measurement_protocol>(cc, format, location,
                                                    last_entry, truncated);
}

efi_status_t efi_cc_hash_log_extend_event(void* cc, u64 flags, u64 data,
                                          u64 length, void* event) {
  return hash_log_extend_event<efi_cc_measurement_protocol>(cc, flags, data,
                                                            length, event);
}

// CC measurement numbers its registers differently from TPM PCRs, so the index obtained here is
// what belongs in the event given to efi_cc_hash_log_extend_event.
efi_status_t efi_cc_map_pcr_to_mr_index(void* cc, u32 pcr, u32* mr_index) {
  u32 mr = 0;
  const efi_status_t status = with_interface<efi_cc_measurement_protocol>(
      cc, [&](auto* p) { return efi_call(p->MapPcrToMrIndex, cc, pcr, &mr); });
  if (status == EFI_SUCCESS) *mr_index = mr;
  return status;
}

// UEFI expects a page-aligned base and length, and reports an error when the attributes differ
// within the range; `*attributes` then keeps its old value.
efi_status_t efi_memattr_get(void* protocol, u64 base, u64 length,
                             u64* attributes) {
  u64 attrs = 0;
  const efi_status_t status =
      with_interface<efi_memory_attribute_protocol>(protocol, [&](auto* p) {
        return efi_call(p->GetMemoryAttributes, protocol, base, length, &attrs);
      });
  if (status == EFI_SUCCESS) *attributes = attrs;
  return status;
}

// Adds the given attribute bits and leaves the others in place. Replacing one protection by
// another therefore takes this call and efi_memattr_clear.
efi_status_t efi_memattr_set(void* protocol, u64 base, u64 length,
                             u64 attributes) {
  return with_interface<efi_memory_attribute_protocol>(protocol, [&](auto* p) {
    return efi_call(p->SetMemoryAttributes, protocol, base, length, attributes);
  });
}

efi_status_t efi_memattr_clear(void* protocol, u64 base, u64 length,
                               u64 attributes) {
  return with_interface<efi_memory_attribute_protocol>(protocol, [&](auto* p) {
    return efi_call(p->ClearMemoryAttributes, protocol, base, length,
                    attributes);
  });
}

// `*buffer_size` is the capacity going in and the file's size coming out. A probe passes size 0
// and a null buffer, gets EFI_BUFFER_TOO_SMALL with the needed size, and calls again with a buffer
// that large. UEFI's Load File 2 rejects a true `boot_policy`.
efi_status_t efi_load_file(void* load_file2, efi_device_path_t* path,
                           bool boot_policy, u64* buffer_size, void* buffer) {
  u64 size = *buffer_size;
  const efi_status_t status =
      with_interface<efi_load_file2_protocol>(load_file2, [&](auto* p) {
        return efi_call(p->LoadFile, load_file2, path,
                        static_cast<u8>(boot_policy), &size, buffer);
      });
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)
    *buffer_size = size;
  return status;
}

// ConvertTextToDevicePath takes the text alone, so the interface pointer serves only to find the
// member. The returned path is allocated by the firmware and is the caller's to free.
efi_device_path_t* efi_text_to_device_path(void* protocol,
                                           const efi_char16_t* text) {
  return with_interface<efi_device_path_from_text_protocol>(
      protocol,
      [&](auto* p) { return efi_call(p->ConvertTextToDevicePath, text); });
}

// The root is itself a file interface: it goes to efi_file_open as `file` and is released with
// efi_file_close.
efi_status_t efi_open_volume(void* file_system, void** root) {
  void* result = nullptr;
  const efi_status_t status = with_interface<efi_simple_file_system_protocol>(
      file_system,
      [&](auto* p) { return efi_call(p->OpenVolume, file_system, &result); });
  if (status == EFI_SUCCESS) *root = result;
  return status;
}

// `name` is resolved relative to `file`, usually a directory. Each handle opened here needs its
// own efi_file_close.
efi_status_t efi_file_open(void* file, void** new_file,
                           const efi_char16_t* name, u64 open_mode,
                           u64 attributes) {
  void* result = nullptr;
  const efi_status_t status =
      with_interface<efi_file_protocol>(file, [&](auto* p) {
        return efi_call(p->Open, file, &result, name, open_mode, attributes);
      });
  if (status == EFI_SUCCESS) *new_file = result;
  return status;
}

efi_status_t efi_file_close(void* file) {
  return with_interface<efi_file_protocol>(
      file, [&](auto* p) { return efi_call(p->Close, file); });
}

// Reads from the current position and advances it. A short read is a success: asking for 4096
// bytes with 100 left stores 100 in `*size`, and at the end of the file 0, so callers compare the
// count as well as the status.
efi_status_t efi_file_read(void* file, u64* size, void* buffer) {
  u64 count = *size;
  const efi_status_t status = with_interface<efi_file_protocol>(
      file, [&](auto* p) { return efi_call(p->Read, file, &count, buffer); });
  if (status == EFI_SUCCESS) *size = count;
  return status;
}

// Unlike efi_load_file, a too-small buffer leaves `*size` unchanged, so this cannot serve as a
// size probe; the caller brings a buffer that is large enough.
efi_status_t efi_file_get_info(void* file, const efi_guid_t* info_type,
                               u64* size, void* buffer) {
  u64 count = *size;
  const efi_status_t status =
      with_interface<efi_file_protocol>(file, [&](auto* p) {
        return efi_call(p->GetInfo, file, info_type, &count, buffer);
      });
  if (status == EFI_SUCCESS) *size = count;
  return status;
}

// Starting from SMBIOS_HANDLE_PI_RESERVED yields the first match, and passing the updated
// `*handle` back yields the next. `type` is handed straight to the firmware as the filter. The
// record remains the firmware's memory.
efi_status_t efi_smbios_get_next(void* smbios, u16* handle, u8* type,
                                 efi_smbios_table_header_t** record,
                                 efi_handle_t* producer) {
  u16 next = *handle;
  efi_smbios_table_header_t* found = nullptr;
  efi_handle_t from = nullptr;
  const efi_status_t status =
      with_interface<efi_smbios_protocol>(smbios, [&](auto* p) {
        return efi_call(p->GetNext, smbios, &next, type, &found,
                        producer ? &from : nullptr);
      });
  if (status == EFI_SUCCESS) {
    *handle = next;
    *record = found;
    if (producer) *producer = from;
  }
  return status;
}

// Dispatches on the width directly instead of using with_interface, because the lambda needs W to
// declare the descriptor in the firmware's layout before copying it into the fixed-width view.
efi_status_t efi_dxe_get_memory_space_descriptor(void* dxe, u64 base,
                                                 efi_gcd_descriptor_view* out) {
  return efi_width_dispatch([&](auto w) {
    using W = decltype(w);
    auto* p = static_cast<efi_dxe_services_table<W>*>(dxe);
    efi_gcd_memory_space_descriptor<W> d = {};
    const efi_status_t status =
        efi_call(p->GetMemorySpaceDescriptor, base, static_cast<void*>(&d));
    if (status == EFI_SUCCESS)
      *out = {d.BaseAddress, d.Length, d.Capabilities, d.Attributes,
              d.GcdMemoryType};
    return status;
  });
}

// DXE services are plain functions of a table, so `dxe` is not passed on as an argument.
efi_status_t efi_dxe_set_memory_space_attributes(void* dxe, u64 base,
                                                 u64 length, u64 attributes) {
  return with_interface<efi_dxe_services_table>(dxe, [&](auto* p) {
    return efi_call(p->SetMemorySpaceAttributes, base, length, attributes);
  });
}

u64 efi_device_properties_version(void* protocol) {
  return with_interface<device_properties_protocol>(
      protocol, [](auto* p) { return static_cast<u64>(p->version); });
}

// `*size` enters as the capacity of `buffer`; the local carries it in and brings the blob's size
// back.
efi_status_t efi_device_properties_get_all(void* protocol, void* buffer,
                                           u32* size) {
  u32 needed = *size;
  const efi_status_t status = with_interface<device_properties_protocol>(
      protocol,
      [&](auto* p) { return efi_call(p->get_all, protocol, buffer, &needed); });
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) *size = needed;
  return status;
}

// Returns 0 on 32-bit firmware, where the interface is not read. With a single supported width,
// the cast names efi_w64 and no dispatch is needed.
u64 efi_apple_set_os_version(void* protocol) {
  if (!firmware_is_64bit) return 0;
  return static_cast<apple_set_os_protocol<efi_w64>*>(protocol)->version;
}

// The member receives only the text, not the interface pointer.
efi_status_t efi_apple_report_os_version(void* protocol, const char* text) {
  if (!firmware_is_64bit) return EFI_UNSUPPORTED;
  return efi_call(
      static_cast<apple_set_os_protocol<efi_w64>*>(protocol)->report_os_version,
      text);
}

efi_status_t efi_apple_report_os_vendor(void* protocol, const char* text) {
  if (!firmware_is_64bit) return EFI_UNSUPPORTED;
  return efi_call(
      static_cast<apple_set_os_protocol<efi_w64>*>(protocol)->report_os_vendor,
      text);
}

efi_status_t efi_allow_unaccepted_memory(void* protocol) {
  return with_interface<unaccepted_memory_protocol>(protocol, [&](auto* p) {
    return efi_call(p->allow_unaccepted_memory, protocol);
  });
}
