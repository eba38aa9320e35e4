// The lookup of a configuration table of the firmware's system table.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// The table of the first configuration entry whose GUID is `guid` (all 16
// bytes compared), or null.
EXTERN_C void* find_config_table_by_guid(efi_guid_t guid);
