// Measured-boot records: the TCG event-log formats the firmware hands out
// (TCG PC Client Platform Firmware Profile; the final-events table of the
// TCG EFI protocol), the tagged event the stub measures its
// inputs with (the TCG2 protocol's event layout with an EV_EVENT_TAG body),
// and the copy of the log the stub installs for the kernel core.
//
// Every record is little-endian and packed: the firmware's log places
// events back to back without alignment.
#pragma once

#include "efi/efi_types.h"

// The configuration table under which the stub installs
// korvo_efi_tpm_eventlog.
inline constexpr efi_guid_t MEASUREMENT_LOG_TABLE_GUID = {
    0xb7799cb0,
    0xeca2,
    0x4943,
    {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// Event types.
inline constexpr u32 TCG_EV_NO_ACTION = 3;
inline constexpr u32 TCG_EV_EVENT_TAG = 6;

// A TCG 1.2 event: the SHA-1 digest only.
struct __attribute__((packed)) tcg_pcr_event {
  u32 pcr_idx;
  u32 event_type;
  u8 digest[20];
  u32 event_size;
  u8 event[];
};
static_assert(sizeof(tcg_pcr_event) == 32);
static_assert(__builtin_offsetof(tcg_pcr_event, event_size) == 28);

// The fixed start of a crypto-agile event; `count` digests follow, each a
// u16 algorithm id and the digest, then a u32 event size and the data.
struct __attribute__((packed)) tcg_pcr_event2_head {
  u32 pcr_idx;
  u32 event_type;
  u32 count;
};
static_assert(sizeof(tcg_pcr_event2_head) == 12);

// The data of the first event of a crypto-agile log.
inline constexpr char TCG_SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

struct __attribute__((packed)) tcg_efi_specid_event_algs {
  u16 alg_id;
  u16 digest_size;
};
static_assert(sizeof(tcg_efi_specid_event_algs) == 4);

struct __attribute__((packed)) tcg_efi_specid_event_head {
  u8 signature[16];
  u32 platform_class;
  u8 spec_version_minor;
  u8 spec_version_major;
  u8 spec_errata;
  u8 uintnsize;
  u32 num_algs;
  tcg_efi_specid_event_algs digest_sizes[];
};
static_assert(sizeof(tcg_efi_specid_event_head) == 28);
static_assert(__builtin_offsetof(tcg_efi_specid_event_head, num_algs) == 24);

// The firmware's table of events logged after the log was handed out; the
// events follow in crypto-agile form.
struct efi_tcg2_final_events_table {
  u64 version;
  u64 nr_events;
  u8 events[];
};
static_assert(sizeof(efi_tcg2_final_events_table) == 16);

// The event record given to HashLogExtendEvent: the TCG2 event header
// (for the confidential-computing protocol the index is a measurement
// register) and a tagged-event body.
struct __attribute__((packed)) efi_tagged_event_record {
  u32 size;            // of the whole record
  u32 header_size;     // 14
  u16 header_version;  // 1
  u32 pcr_index;
  u32 event_type;  // TCG_EV_EVENT_TAG
  u32 tagged_event_id;
  u32 tagged_event_data_size;
  u8 tagged_event_data[];
};
static_assert(sizeof(efi_tagged_event_record) == 26);
static_assert(__builtin_offsetof(efi_tagged_event_record, header_size) == 4);
static_assert(__builtin_offsetof(efi_tagged_event_record, pcr_index) == 10);
static_assert(__builtin_offsetof(efi_tagged_event_record, event_type) == 14);
static_assert(__builtin_offsetof(efi_tagged_event_record, tagged_event_id) ==
              18);
static_assert(__builtin_offsetof(efi_tagged_event_record,
                                 tagged_event_data_size) == 22);
inline constexpr u32 EFI_TCG2_EVENT_HEADER_SIZE = 14;
inline constexpr u16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// The copy of the firmware's log for the kernel core.
struct __attribute__((packed)) korvo_efi_tpm_eventlog {
  u32 size;  // bytes of log
  u32 final_events_preboot_size;
  u8 version;  // 1: TCG 1.2 log, 2: crypto-agile log
  u8 log[];
};
static_assert(sizeof(korvo_efi_tpm_eventlog) == 9);
static_assert(__builtin_offsetof(korvo_efi_tpm_eventlog, version) == 8);
