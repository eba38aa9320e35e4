// Unaccepted memory on the UEFI road: the e820 conversion records every
// range of unaccepted memory of the final memory map, so the kernel core
// can accept it before its first use.
#pragma once

#include "hw/types.h"

// Records [start, end) as unaccepted memory (end exclusive).
EXTERN_C void record_unaccepted_range(u64 start, u64 end);
