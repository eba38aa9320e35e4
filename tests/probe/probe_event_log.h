// What the probe reports of the measurement log the stub handed over, read
// with a walker of its own so that a test can hold the stub's copy against
// it: the record's fields, whether the log starts with a TCG header event and
// which digests it lists, whether the events fill the log exactly, and
// every event measured into PCR 9 (type, digests, tag and text).
#pragma once

#include "hw/types.h"

namespace probe {

// The korvo_efi_tpm_eventlog record at `address`.
void report_event_log(u64 address);

}  // namespace probe
