// The TCG2 protocol (TCG EFI Protocol, family 2.0, section 6)
// and the confidential-computing measurement protocol (UEFI 2.10, section
// 38.2), with the configuration tables of their final events.
#pragma once

#include "efi/efi_types.h"

// Describes the two firmware interfaces for measured boot, one backed by a TPM and one by the
// measurement registers of a confidential guest. Both share the signatures for reading the event
// log and for hashing data into a register and logging it, so callers can treat them much alike.
// They differ in how a register is named: the second protocol offers a call that turns a PCR index
// into its own register index.
inline constexpr efi_guid_t EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c,
    0x7455,
    0x42be,
    {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid_t EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096,
    0x30e2,
    0x4254,
    {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid_t EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d,
    0x72f4,
    0x41a6,
    {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
inline constexpr efi_guid_t EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648,
    0x2de7,
    0x4665,
    {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

// The format numbers match the version field of korvo_efi_tpm_eventlog: 1 for a TCG 1.2 log, 2 for
// a crypto-agile one.
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

namespace efi_sig {
using GetEventLog = efi_status_t(void* self, u32 event_log_format,
                                 efi_physical_addr_t* event_log_location,
                                 efi_physical_addr_t* event_log_last_entry,
                                 u8* event_log_truncated);
using HashLogExtendEvent = efi_status_t(void* self, u64 flags,
                                        efi_physical_addr_t data_to_hash,
                                        u64 data_to_hash_len, void* event);
using MapPcrToMrIndex = efi_status_t(void* self, u32 pcr_index, u32* mr_index);
}  // namespace efi_sig

template <class W>
struct efi_tcg2_protocol {
  efi_fn<W, efi_unused_sig> GetCapability;
  efi_fn<W, efi_sig::GetEventLog> GetEventLog;
  efi_fn<W, efi_sig::HashLogExtendEvent> HashLogExtendEvent;
  efi_fn<W, efi_unused_sig> SubmitCommand;
  efi_fn<W, efi_unused_sig> GetActivePcrBanks;
  efi_fn<W, efi_unused_sig> SetActivePcrBanks;
  efi_fn<W, efi_unused_sig> GetResultOfSetActivePcrBanks;
};

template <class W>
struct efi_cc_measurement_protocol {
  efi_fn<W, efi_unused_sig> GetCapability;
  efi_fn<W, efi_sig::GetEventLog> GetEventLog;
  efi_fn<W, efi_sig::HashLogExtendEvent> HashLogExtendEvent;
  // The result belongs in the index field of the event record before HashLogExtendEvent is called.
  // This is the slot where efi_tcg2_protocol has SubmitCommand, so the two structures are not
  // interchangeable beyond the third entry.
  efi_fn<W, efi_sig::MapPcrToMrIndex> MapPcrToMrIndex;
};
static_assert(__builtin_offsetof(efi_cc_measurement_protocol<efi_w64>,
                                 MapPcrToMrIndex) == 24);
static_assert(__builtin_offsetof(efi_cc_measurement_protocol<efi_w32>,
                                 MapPcrToMrIndex) == 12);
