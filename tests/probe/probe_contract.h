// The hand-off contract of docs/kernel-core.md, checked from the state
// probe_entry recorded: every point that does not hold is an error line.
#pragma once

#include "boot/bootparam.h"

namespace probe {

// `virt_base` is where the probe runs now, `span` its memory span
// (kernel_total_size); `bp` is the boot_params it was handed, or null.
void check_handoff(const boot_params* bp, u64 virt_base, u64 span);

}  // namespace probe
