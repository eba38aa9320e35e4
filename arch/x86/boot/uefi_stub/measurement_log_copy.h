// Handing a copy of the firmware's measurement log to the kernel core: the
// configuration table korvo_efi_tpm_eventlog, with the size of the part of
// the firmware's final-events table that already existed at the copy.
#pragma once

#include "hw/types.h"

// Installs korvo_efi_tpm_eventlog when the firmware (TCG2, else the
// confidential-computing protocol) has a log; otherwise does nothing.
// Never fails the boot.
EXTERN_C void copy_measurement_log();

// The size of the crypto-agile event at `event`, with the digest sizes
// taken from the log's first event `first` (the header event); 0 when
// `first` is no valid header event, when the event names an algorithm the
// header event does not list or a digest count other than its, or when its
// type and data size are both 0.
u64 crypto_agile_event_size(const u8* event, const u8* first);
