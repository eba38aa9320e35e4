// The measurement protocols for the fake firmware: TCG2 (the TCG EFI
// protocol) or the confidential-computing measurement protocol (UEFI
// 2.10, section 38.2), each installed on a handle of its own. GetEventLog
// answers per format as a test scripts it; HashLogExtendEvent records what
// it is given (a copy of the event record) and answers extend_status;
// MapPcrToMrIndex (confidential computing only) maps by the table mr_index.
#pragma once

#include <map>
#include <vector>

#include "fake_firmware.h"

namespace uefi_fake {

class FakeMeasurement {
 public:
  enum class Kind { tcg2, cc };
  FakeMeasurement(Firmware& fw, Kind kind);

  struct LogAnswer {
    efi_status_t status;
    u64 location;
    u64 last_entry;
  };
  // By format; a format not listed answers EFI_INVALID_PARAMETER.
  std::map<u32, LogAnswer> logs;
  std::vector<u32> formats_asked;

  struct Extend {
    u64 flags;
    u64 data;
    u64 length;
    std::vector<u8> event;  // the record, as many bytes as it says it has
  };
  std::vector<Extend> extends;
  efi_status_t extend_status = EFI_SUCCESS;

  // A PCR not listed answers EFI_INVALID_PARAMETER.
  std::map<u32, u32> mr_index;

 private:
  Firmware& fw_;
};

}  // namespace uefi_fake
