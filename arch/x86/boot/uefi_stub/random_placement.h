// Randomness from the firmware and the random placement of the kernel
// buffer under boot services.
#pragma once

#include "efi/efi_types.h"
#include "hw/types.h"

// The firmware's random-number protocol, the one way the stub looks it up:
// its interface through `rng` on success. A lookup that fails gives its
// status; one that succeeds with a null interface counts as no protocol
// (EFI_NOT_FOUND). `rng` is null unless the result is EFI_SUCCESS.
EXTERN_C efi_status_t locate_firmware_rng(void** rng);

// Fills `size` bytes at `buffer` through the firmware's random-number
// protocol with its default algorithm; the status of locate_firmware_rng
// when there is no protocol, else that of GetRNG.
EXTERN_C efi_status_t firmware_rng_bytes(u64 size, void* buffer);

// Allocates `size` bytes (rounded up to pages) of `memory_type` at one of
// all the `align`-aligned places in conventional memory between
// `min_address` (0 means `align`) and `max_address` (inclusive) where it
// fits, chosen by the low 32 bits of `random` (0 takes the first place in
// map order). Hot-pluggable memory is never used, specific-purpose memory
// only while soft-reserving is off, and when any descriptor is mirrored
// (more reliable) only mirrored memory is. The buffer's address is stored
// through `address_out` on success only; EFI_OUT_OF_RESOURCES when nothing
// fits, else the status of the snapshot or of the allocation.
EXTERN_C efi_status_t alloc_at_random_slot(u64 size, u64 align,
                                           u64* address_out, u64 random,
                                           u32 memory_type, u64 min_address,
                                           u64 max_address);
