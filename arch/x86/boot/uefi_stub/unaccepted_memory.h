// Unaccepted memory on the UEFI road: before leaving boot services the stub
// creates the unaccepted-memory table (or takes the firmware's), and the
// e820 conversion records every range of unaccepted memory of the final
// memory map in it, so the kernel core can accept it before its first use.
#pragma once

#include "hw/types.h"

struct memory_map_snapshot;

// Takes the firmware's table of version 1 as it is; otherwise, when the
// first nr_desc descriptors of `map` hold unaccepted memory, installs an
// empty table of 2 MiB units covering it. EFI_SUCCESS also without a table.
EXTERN_C efi_status_t create_unaccepted_bitmap_table(u32 nr_desc,
                                                     memory_map_snapshot* map);
// Records [start, end) as unaccepted memory (end exclusive): the whole units
// the table covers are marked, everything else is accepted at once (all of
// it when there is no usable table).
EXTERN_C void record_unaccepted_range(u64 start, u64 end);
