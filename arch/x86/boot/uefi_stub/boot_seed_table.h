// The random seed the stub hands to the kernel core as a configuration
// table, gathered from the firmware's random-number protocol, the
// "RandomSeed" variable and a table an earlier boot stage installed.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b: the table's GUID, and the vendor
// GUID of the "RandomSeed" variable.
inline constexpr efi_guid_t BOOT_SEED_TABLE_GUID = {
    0x1ce1e5bc,
    0x7ceb,
    0x42f2,
    {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// The table: `size` bytes of seed material follow the header (the record
// may have more room than that).
struct korvo_efi_random_seed {
  u32 size;
  u8* bits() { return reinterpret_cast<u8*>(this + 1); }
};
static_assert(sizeof(korvo_efi_random_seed) == 4);

// Bytes taken from the random-number protocol.
inline constexpr u32 BOOT_SEED_RNG_BYTES = 32;
// The largest earlier seed that is taken over.
inline constexpr u32 BOOT_SEED_PREVIOUS_MAX = 512;

// Installs a new seed table: 32 protocol bytes (raw algorithm, else the
// default one), then the variable's bytes (counted only once the variable
// is deleted), then the seed of an earlier table of at most 512 bytes,
// which is then wiped and freed. Seed bytes not handed over are wiped
// before their memory is freed. Returns the status of the last firmware
// call that decided the outcome (EFI_SUCCESS once the table is installed).
EXTERN_C efi_status_t stash_boot_seed();
