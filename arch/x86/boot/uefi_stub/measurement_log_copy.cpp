#include "measurement_log_copy.h"

#include "byte_compare.h"
#include "config_table_lookup.h"
#include "efi/measurement.h"
#include "efi/memory_map.h"
#include "efi/tcg_event_log.h"
#include "firmware_services.h"
#include "hw/phys.h"
#include "page_allocation.h"
#include "protocol_calls.h"
#include "stub_console.h"

namespace {

// The firmware's log is packed: every field is read as bytes.
template <class T>
T read_at(const u8* p) {
  T value;
  __builtin_memcpy(&value, p, sizeof value);
  return value;
}

// The largest log that fits the record's 32-bit size field and a pool
// allocation of 32-bit firmware together with the record's 12 bytes.
constexpr u64 LOG_SIZE_LIMIT = 0xffffffffull - 12;
// Bytes of the copy besides the log: the 9-byte header and 3 zero bytes.
constexpr u64 RECORD_EXTRA = 12;

struct firmware_log {
  u64 start = 0;
  u64 last_entry = 0;
  u8 version = 0;
  const efi_tcg2_final_events_table* final_events = nullptr;
};

// Asks TCG2, else the confidential-computing protocol, for its log.
bool locate_log(firmware_log& log) {
  void* tcg2 = nullptr;
  void* cc = nullptr;
  bool truncated = false;
  if (efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) ==
      EFI_SUCCESS) {
    if (efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                               &log.start, &log.last_entry,
                               &truncated) == EFI_SUCCESS &&
        log.start) {
      log.version = 2;
      log.final_events = static_cast<const efi_tcg2_final_events_table*>(
          find_config_table_by_guid(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
      return true;
    }
    log.start = log.last_entry = 0;
    log.version = 1;
    return efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
                                  &log.start, &log.last_entry,
                                  &truncated) == EFI_SUCCESS;
  }
  if (efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &cc) !=
      EFI_SUCCESS)
    return false;
  if (efi_cc_get_event_log(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log.start,
                           &log.last_entry, &truncated) != EFI_SUCCESS)
    return false;
  log.version = 2;
  log.final_events = static_cast<const efi_tcg2_final_events_table*>(
      find_config_table_by_guid(EFI_CC_FINAL_EVENTS_TABLE_GUID));
  return true;
}

// Bytes of the log up to the end of its last entry, computed in 64 bits;
// false when they do not fit the record.
bool log_size(const firmware_log& log, u64* size) {
  *size = 0;
  if (!log.last_entry) return true;
  if (log.last_entry < log.start) return false;
  const u8* last = hw::phys<u8>(log.last_entry);
  const u64 last_size =
      log.version == 1
          ? sizeof(tcg_pcr_event) +
                u64{read_at<u32>(last +
                                 __builtin_offsetof(tcg_pcr_event, event_size))}
          : crypto_agile_event_size(last, hw::phys<u8>(log.start));
  const u64 before = log.last_entry - log.start;
  if (before > LOG_SIZE_LIMIT || last_size > LOG_SIZE_LIMIT - before)
    return false;
  *size = before + last_size;
  return true;
}

// Bytes of the whole events at the start of the final-events table, at
// most its count (taken as a signed 32-bit number); the walk ends at the
// first event whose size comes out as 0 or would pass the 32-bit field.
u32 final_events_preboot_size(const firmware_log& log) {
  if (!log.final_events || !log.final_events->nr_events) return 0;
  const s32 count = static_cast<s32>(log.final_events->nr_events);
  const u8* first = hw::phys<u8>(log.start);
  const u8* event = log.final_events->events;
  u64 total = 0;
  for (s32 i = 0; i < count; ++i) {
    const u64 size = crypto_agile_event_size(event, first);
    if (!size || size > 0xffffffffull - total) break;
    total += size;
    event += size;
  }
  return static_cast<u32>(total);
}

}  // namespace

u64 crypto_agile_event_size(const u8* event, const u8* first) {
  constexpr u64 spec_id = sizeof(tcg_pcr_event);
  constexpr u64 algs = spec_id + sizeof(tcg_efi_specid_event_head);
  const u32 first_data_size =
      read_at<u32>(first + __builtin_offsetof(tcg_pcr_event, event_size));
  static constexpr u8 zero_digest[20] = {};
  if (read_at<u32>(first + __builtin_offsetof(tcg_pcr_event, pcr_idx)) != 0 ||
      read_at<u32>(first + __builtin_offsetof(tcg_pcr_event, event_type)) !=
          TCG_EV_NO_ACTION ||
      !bytes_equal(first + __builtin_offsetof(tcg_pcr_event, digest),
                   zero_digest, sizeof zero_digest) ||
      !bytes_equal(first + spec_id, TCG_SPEC_ID_SIGNATURE,
                   sizeof TCG_SPEC_ID_SIGNATURE))
    return 0;
  const u32 num_algs =
      read_at<u32>(first + spec_id +
                   __builtin_offsetof(tcg_efi_specid_event_head, num_algs));
  // The algorithm list must lie inside the header event's data.
  if (num_algs == 0 ||
      sizeof(tcg_efi_specid_event_head) +
              u64{num_algs} * sizeof(tcg_efi_specid_event_algs) >
          first_data_size)
    return 0;

  if (read_at<u32>(event + __builtin_offsetof(tcg_pcr_event2_head, count)) !=
      num_algs)
    return 0;
  u64 at = sizeof(tcg_pcr_event2_head);
  for (u32 i = 0; i < num_algs; ++i) {
    const u16 alg_id = read_at<u16>(event + at);
    u32 j = 0;
    for (; j < num_algs; ++j)
      if (read_at<u16>(first + algs + j * sizeof(tcg_efi_specid_event_algs)) ==
          alg_id)
        break;
    if (j == num_algs) return 0;
    at += sizeof alg_id +
          read_at<u16>(
              first + algs + j * sizeof(tcg_efi_specid_event_algs) +
              __builtin_offsetof(tcg_efi_specid_event_algs, digest_size));
  }
  const u32 data_size = read_at<u32>(event + at);
  if (data_size == 0 &&
      read_at<u32>(event +
                   __builtin_offsetof(tcg_pcr_event2_head, event_type)) == 0)
    return 0;
  return at + sizeof data_size + data_size;
}

void copy_measurement_log() {
  firmware_log log;
  if (!locate_log(log) || !log.start) return;
  u64 size = 0;
  if (!log_size(log, &size)) return;

  void* buffer = nullptr;
  if (efi_allocate_pool(EfiACPIReclaimMemory, RECORD_EXTRA + size, &buffer) !=
      EFI_SUCCESS) {
    stub_log("\0013ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const u32 preboot = final_events_preboot_size(log);
  __builtin_memset(buffer, 0, RECORD_EXTRA + size);
  auto* record = static_cast<korvo_efi_tpm_eventlog*>(buffer);
  record->size = static_cast<u32>(size);
  record->final_events_preboot_size = preboot;
  record->version = log.version;
  if (size) __builtin_memcpy(record->log, hw::phys<u8>(log.start), size);
  if (efi_install_configuration_table(&MEASUREMENT_LOG_TABLE_GUID, record) !=
      EFI_SUCCESS)
    efi_free_pool(buffer);
}
