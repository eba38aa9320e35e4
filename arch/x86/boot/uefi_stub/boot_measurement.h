// Measuring what the stub takes from outside the image (the initrd, the
// raw load options) into the TPM, or into the measurement registers of a
// confidential-computing firmware, as tagged events into PCR 9.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// The text is held in the row: the stub runs before any relocation of its
// own, so its data holds no pointers.
inline constexpr u32 BOOT_EVENT_TEXT_MAX = 32;

struct boot_event_descriptor {
  u32 pcr;
  u32 tag_id;       // the tagged-event identifier
  u32 text_length;  // bytes of text, NUL included
  char text[BOOT_EVENT_TEXT_MAX];
};

// Event numbers: rows of boot_event_table.
inline constexpr u32 BOOT_EVENT_INITRD = 0;
inline constexpr u32 BOOT_EVENT_LOAD_OPTIONS = 1;
inline constexpr u32 BOOT_EVENT_COUNT = 2;

EXTERN_C const boot_event_descriptor boot_event_table[BOOT_EVENT_COUNT];

// Measures `size` bytes at physical address `data` as event `event` of
// boot_event_table: EFI_SUCCESS; EFI_UNSUPPORTED, silently, when the
// firmware has no measurement protocol; otherwise the failing call's
// status, after a warning. Callers go on whatever it returns.
EXTERN_C efi_status_t record_boot_measurement(u64 data, u64 size, u32 event);
