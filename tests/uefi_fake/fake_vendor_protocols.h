// Vendor protocols for the fake firmware: Apple's device properties and
// set-OS protocols, and the memory-acceptance protocol.
#pragma once

#include <string>
#include <vector>

#include "efi/vendor_protocols.h"
#include "fake_firmware.h"

namespace uefi_fake {

// The device-properties protocol with a blob. get-all with no buffer, or
// one too small, answers EFI_BUFFER_TOO_SMALL with the size; with room it
// copies the blob and answers `copy_status`. While `growths` is not 0, every
// get-all that brings a buffer first finds the blob grown by `grow_by`
// bytes (and counts growths down). Must outlive the calls.
class FakeDeviceProperties {
 public:
  FakeDeviceProperties(Firmware& fw, std::vector<u8> blob,
                       u64 version = DEVICE_PROPERTIES_VERSION);
  std::vector<u8> blob;
  unsigned growths = 0;
  u32 grow_by = 16;
  efi_status_t copy_status = EFI_SUCCESS;
  unsigned get_all_calls = 0;

 private:
  efi_status_t get_all(void* buffer, u32* size);
  Firmware& fw_;
};

// Apple's set-OS protocol. Each report is recorded as "vendor: <text>" or
// "version: <text>" and answered with its status. Must outlive the calls.
class FakeSetOs {
 public:
  FakeSetOs(Firmware& fw, u64 version);
  std::vector<std::string> reports;
  efi_status_t vendor_status = EFI_SUCCESS;
  efi_status_t version_status = EFI_SUCCESS;
};

// The memory-acceptance protocol; its function answers `status` and counts
// its calls.
class FakeMemoryAcceptance {
 public:
  FakeMemoryAcceptance(Firmware& fw, efi_status_t status = EFI_SUCCESS);
  efi_status_t status;
  unsigned calls = 0;
  void* interface = nullptr;
};

}  // namespace uefi_fake
