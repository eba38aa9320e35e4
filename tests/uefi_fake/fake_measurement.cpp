// The fake firmware's TCG2 and confidential-computing measurement
// protocols.
#include "fake_measurement.h"

#include <cstring>

#include "efi/measurement.h"

namespace uefi_fake {

// Wires one measurement protocol, chosen by kind, to the public tables and lists of this object.
// Both kinds share the same two lambdas for reading the log and extending, so a test scripts and
// inspects them alike; only the cc kind adds the PCR mapping. The lambdas capture this and read
// the tables at call time, so a test may change answers between calls but must keep the object in
// place.
FakeMeasurement::FakeMeasurement(Firmware& fw, Kind kind) : fw_(fw) {
  auto get_event_log = [this](void*, u32 format, u64* location, u64* last,
                              u8* truncated) -> efi_status_t {
    formats_asked.push_back(format);
    auto it = logs.find(format);
    if (it == logs.end()) return EFI_INVALID_PARAMETER;
    // A scripted failure returns before the pointer checks and leaves the outputs unwritten.
    if (it->second.status != EFI_SUCCESS) return it->second.status;
    if (!location || !last || !truncated) return EFI_INVALID_PARAMETER;
    *location = it->second.location;
    *last = it->second.last_entry;
    *truncated = 0;
    return EFI_SUCCESS;
  };
  auto hash_log_extend = [this](void*, u64 flags, u64 data, u64 length,
                                void* event) -> efi_status_t {
    if (!event) return EFI_INVALID_PARAMETER;
    // The record starts with its own total size, which counts these four bytes: a record that says
    // 20 is copied as 20 bytes from event on. All of them must be readable.
    u32 size = 0;
    std::memcpy(&size, event, sizeof size);
    const u8* bytes = static_cast<const u8*>(event);
    extends.push_back({flags, data, length, {bytes, bytes + size}});
    return extend_status;
  };
  efi_handle_t handle = fw_.new_handle();
  if (kind == Kind::tcg2) {
    void* p = fw_.make_interface<efi_tcg2_protocol>([&](auto* t) {
      fw_.bind(t->GetEventLog, "GetEventLog", get_event_log);
      fw_.bind(t->HashLogExtendEvent, "HashLogExtendEvent", hash_log_extend);
    });
    fw_.install(handle, EFI_TCG2_PROTOCOL_GUID, p);
    return;
  }
  void* p = fw_.make_interface<efi_cc_measurement_protocol>([&](auto* c) {
    fw_.bind(c->GetEventLog, "GetEventLog", get_event_log);
    fw_.bind(c->HashLogExtendEvent, "HashLogExtendEvent", hash_log_extend);
    fw_.bind(c->MapPcrToMrIndex, "MapPcrToMrIndex",
             [this](void*, u32 pcr, u32* mr) -> efi_status_t {
               auto it = mr_index.find(pcr);
               if (it == mr_index.end() || !mr) return EFI_INVALID_PARAMETER;
               *mr = it->second;
               return EFI_SUCCESS;
             });
  });
  fw_.install(handle, EFI_CC_MEASUREMENT_PROTOCOL_GUID, p);
}

}  // namespace uefi_fake
