// A Load File 2 provider for the fake firmware (UEFI 2.10, section 13.2):
// the protocol and a device path on a handle of its own, handing out one
// file. A call without a buffer, or with one too small, answers
// EFI_BUFFER_TOO_SMALL with the size needed; a large enough buffer gets the
// bytes.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "fake_firmware.h"

namespace uefi_fake {

class FakeLoadFile2 {
 public:
  // `device_path`: the nodes before the end node.
  FakeLoadFile2(Firmware& fw, std::vector<PathNode> device_path,
                std::vector<u8> data);

  struct Call {
    u8 path_type;  // of the node the caller passed
    u8 path_sub_type;
    bool boot_policy;
    u64 size;  // as the caller passed it
    u64 buffer;
  };
  const std::vector<Call>& calls() const { return calls_; }
  efi_handle_t handle() const { return handle_; }
  // Answers a call instead of the provider when it returns a status.
  std::function<std::optional<efi_status_t>(const Call&)> answer;

 private:
  efi_status_t load_file(efi_device_path_t* path, bool boot_policy, u64* size,
                         void* buffer);

  Firmware& fw_;
  efi_handle_t handle_;
  std::vector<u8> data_;
  std::vector<Call> calls_;
};

}  // namespace uefi_fake
