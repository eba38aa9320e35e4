// The fake firmware's Load File 2 provider.
#include "fake_load_file2.h"

#include <cstring>

#include "efi/device_path.h"
#include "efi/load_file.h"

namespace uefi_fake {

// Puts a device path and a Load File 2 interface on one new handle, with the interface's LoadFile
// entry calling back into this object. A call with a path and a size is recorded, then offered to
// the answer hook, and served from data_ only if the hook gives no status. The binding captures
// this, so the object must stay in place while the firmware can call it.
FakeLoadFile2::FakeLoadFile2(Firmware& fw, std::vector<PathNode> device_path,
                             std::vector<u8> data)
    : fw_(fw), handle_(fw.new_handle()), data_(std::move(data)) {
  void* lf2 = fw_.make_interface<efi_load_file2_protocol>([&](auto* p) {
    fw_.bind(p->LoadFile, "LoadFile",
             [this](void*, efi_device_path_t* path, u8 boot_policy, u64* size,
                    void* buffer) {
               return load_file(path, boot_policy != 0, size, buffer);
             });
  });
  fw_.install(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID,
              fw_.make_device_path(device_path));
  fw_.install(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, lf2);
}

efi_status_t FakeLoadFile2::load_file(efi_device_path_t* path, bool boot_policy,
                                      u64* size, void* buffer) {
  if (!path || !size) return EFI_INVALID_PARAMETER;
  // Copies *size now, because the code below overwrites it with the file's length.
  const Call call{path->type, path->sub_type, boot_policy, *size,
                  reinterpret_cast<uintptr_t>(buffer)};
  calls_.push_back(call);
  if (answer) {
    if (const auto status = answer(call)) return *status;
  }
  if (!buffer || *size < data_.size()) {
    *size = data_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!data_.empty()) std::memcpy(buffer, data_.data(), data_.size());
  *size = data_.size();
  return EFI_SUCCESS;
}

}  // namespace uefi_fake
