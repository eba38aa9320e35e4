// The fake firmware's vendor protocols.
#include "fake_vendor_protocols.h"

#include <cstring>

namespace uefi_fake {

FakeDeviceProperties::FakeDeviceProperties(Firmware& fw, std::vector<u8> bytes,
                                           u64 version)
    : blob(std::move(bytes)), fw_(fw) {
  void* protocol = fw_.make_interface<device_properties_protocol>([&](auto* p) {
    p->version = version;
    // The callback holds this object's address, so the object must not move while the firmware can
    // call it.
    fw_.bind(p->get_all, "get_all", [this](void*, void* buffer, u32* size) {
      return get_all(buffer, size);
    });
  });
  fw_.install(fw_.new_handle(), DEVICE_PROPERTIES_PROTOCOL_GUID, protocol);
}

efi_status_t FakeDeviceProperties::get_all(void* buffer, u32* size) {
  ++get_all_calls;
  if (!size) return EFI_INVALID_PARAMETER;
  // Growing before the size check makes a buffer that was just sized correctly too small. With a
  // 100-byte blob, one growth and 16 bytes to grow by, the query answers 100, the call with 100
  // bytes is told 116, and the next one succeeds. Size queries without a buffer never grow the
  // blob.
  if (buffer && growths > 0) {
    --growths;
    blob.resize(blob.size() + grow_by, 0x5a);
  }
  const u32 needed = static_cast<u32>(blob.size());
  if (!buffer || *size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, blob.data(), blob.size());
  *size = needed;
  // A failing status is returned with the buffer already filled and the size set.
  return copy_status;
}

FakeSetOs::FakeSetOs(Firmware& fw, u64 version) {
  void* protocol = fw.make_interface<apple_set_os_protocol>([&](auto* p) {
    p->version = version;
    fw.bind(p->report_os_vendor, "report_os_vendor", [this](const char* text) {
      // The text must not be null, since it is appended to a string. The status is read at each
      // call, so a test can change it after construction.
      reports.push_back(std::string("vendor: ") + text);
      return vendor_status;
    });
    fw.bind(p->report_os_version, "report_os_version",
            [this](const char* text) {
              reports.push_back(std::string("version: ") + text);
              return version_status;
            });
  });
  fw.install(fw.new_handle(), SET_OS_PROTOCOL_GUID, protocol);
}

FakeMemoryAcceptance::FakeMemoryAcceptance(Firmware& fw, efi_status_t result)
    : status(result) {
  interface = fw.make_interface<unaccepted_memory_protocol>([&](auto* p) {
    fw.bind(p->allow_unaccepted_memory, "allow_unaccepted_memory",
            [this](void*) {
              // Counted whatever the status, so failed calls show too.
              ++calls;
              return status;
            });
  });
  fw.install(fw.new_handle(), UNACCEPTED_MEMORY_PROTOCOL_GUID, interface);
}

}  // namespace uefi_fake
