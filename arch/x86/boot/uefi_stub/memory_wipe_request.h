// The TCG memory-overwrite request: asks the firmware to clear memory at
// the next reset, so that secrets of this boot do not survive it.
#pragma once

#include "hw/types.h"

// Sets "MemoryOverwriteRequestControl" to 1 when the firmware has that
// variable; does nothing otherwise. Never fails the boot.
EXTERN_C void arm_memory_wipe_request();
