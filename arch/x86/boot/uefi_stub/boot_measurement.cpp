/*
 * Measures a block of memory through the TCG2 protocol or, where that is absent, the
 * confidential-computing one. The event table is built at compile time with its texts inside the
 * rows. A call picks a row, finds a protocol, builds a temporary event record from the row and
 * hands it over with the address and size of the data.
 */
#include "boot_measurement.h"

#include "efi/measurement.h"
#include "efi/memory_map.h"
#include "efi/tcg_event_log.h"
#include "firmware_services.h"
#include "protocol_calls.h"
#include "stub_console.h"

namespace {

// Starts at 1 to count the NUL, so "ab" gives 3.
constexpr u32 text_length(const char* text) {
  u32 n = 1;
  while (*text++) ++n;
  return n;
}

// The copy stops at BOOT_EVENT_TEXT_MAX but text_length does not, so a new text must fit with its
// NUL, as asserted below.
constexpr boot_event_descriptor event(u32 pcr, u32 tag_id, const char* text) {
  boot_event_descriptor row{pcr, tag_id, text_length(text), {}};
  for (u32 i = 0; i < row.text_length && i < BOOT_EVENT_TEXT_MAX; ++i)
    row.text[i] = text[i];
  return row;
}

static_assert(text_length("Korvo initrd") == 13);
static_assert(text_length("LOADED_IMAGE::LoadOptions") == 26);
static_assert(text_length("LOADED_IMAGE::LoadOptions") <= BOOT_EVENT_TEXT_MAX);

}  // namespace

constinit const boot_event_descriptor boot_event_table[BOOT_EVENT_COUNT] = {
    event(9, 0x8f3b22ec, "Korvo initrd"),
    event(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"),
};

efi_status_t record_boot_measurement(u64 data, u64 size, u32 event) {
  // The index is not checked: event must be below BOOT_EVENT_COUNT.
  const boot_event_descriptor& row = boot_event_table[event];
  void* tcg2 = nullptr;
  void* cc = nullptr;
  u32 index = row.pcr;
  efi_status_t status = EFI_SUCCESS;
  if (efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) !=
      EFI_SUCCESS) {
    if (efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &cc) !=
        EFI_SUCCESS)
      return EFI_UNSUPPORTED;
    // This protocol numbers its registers differently, so the PCR is translated; TCG2 uses it as
    // it is.
    status = efi_cc_map_pcr_to_mr_index(cc, row.pcr, &index);
  }

  void* buffer = nullptr;
  const u32 record_size = sizeof(efi_tagged_event_record) + row.text_length;
  if (status == EFI_SUCCESS)
    status = efi_allocate_pool(EfiLoaderData, record_size, &buffer);
  if (status == EFI_SUCCESS) {
    auto* record = static_cast<efi_tagged_event_record*>(buffer);
    record->size = record_size;
    record->header_size = EFI_TCG2_EVENT_HEADER_SIZE;
    record->header_version = EFI_TCG2_EVENT_HEADER_VERSION;
    record->pcr_index = index;
    record->event_type = TCG_EV_EVENT_TAG;
    record->tagged_event_id = row.tag_id;
    record->tagged_event_data_size = row.text_length;
    __builtin_memcpy(record->tagged_event_data, row.text, row.text_length);
    // Exactly one of tcg2 and cc is set here. The record is freed whatever the call returns.
    status = tcg2 ? efi_tcg2_hash_log_extend_event(tcg2, 0, data, size, record)
                  : efi_cc_hash_log_extend_event(cc, 0, data, size, record);
    efi_free_pool(buffer);
  }
  if (status != EFI_SUCCESS)
    stub_log("\0014WARNING: Failed to measure data for event %d: 0x%lx\n",
             static_cast<int>(event), status);
  return status;
}
