// Scrub of a boot parameter record that a loader left unclean: every byte
// outside the fields the stub and the kernel core rely on is cleared.
#pragma once

#include "hw/types.h"

struct boot_params;

// One kept field: its offset in boot_params and its length in bytes.
struct boot_params_to_save {
  u32 start;
  u32 len;
};

inline constexpr int BOOT_PARAMS_KEEP_COUNT = 20;
EXTERN_C const boot_params_to_save
    boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT];

// When bp's sentinel is non-zero: keep the listed fields, clear everything
// else (sentinel included), so a second call does nothing.
EXTERN_C void sanitize_boot_params(boot_params* bp);

// The scrub's scratch record. It can run before the stub moves itself (from
// the paging-depth step), when its zero-initialised area is not cleared yet,
// so the record lives in initialised data; whatever it holds when a call
// starts is of no meaning to that call.
inline constexpr u32 BOOT_PARAMS_SCRATCH_SIZE = 4096;
EXTERN_C u8 boot_params_scrub_scratch[BOOT_PARAMS_SCRATCH_SIZE];
