// Appending a record to the setup_data chain of boot_params: every record
// the stub hands to the kernel core this way goes at the end of the chain,
// after whatever the loader or an earlier step put there.
#pragma once

#include "boot/bootparam.h"
#include "boot/setup_data.h"

// Links `record` (its header already filled, `next` 0) at the end of the
// chain of `bp`: as hdr.setup_data when the chain is empty, else as the
// `next` of its last record. Returns false, linking nothing, when the chain
// does not end within SETUP_DATA_WALK_LIMIT records (a loop or garbage).
EXTERN_C bool append_setup_data(boot_params* bp, setup_data* record);
