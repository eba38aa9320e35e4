// The random number generator protocol (UEFI 2.10, section 37.5).
#pragma once

#include "efi/efi_types.h"

// Obtains random bytes from firmware: GetRNG fills value with value_length bytes, using the
// algorithm whose GUID is passed.
inline constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5,
    0xeade,
    0x433d,
    {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Passed as the algorithm to ask for raw entropy instead of the output of a generator; firmware
// may not support it, so the status must be checked.
inline constexpr efi_guid_t EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7,
    0xb6e8,
    0x4827,
    {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

namespace efi_sig {
using GetRNG = efi_status_t(void* self, const efi_guid_t* algorithm,
                            efi_uintn value_length, u8* value);
}  // namespace efi_sig

template <class W>
struct efi_rng_protocol {
  efi_fn<W, efi_unused_sig> GetInfo;
  efi_fn<W, efi_sig::GetRNG> GetRNG;
};
static_assert(__builtin_offsetof(efi_rng_protocol<efi_w64>, GetRNG) == 8);
static_assert(__builtin_offsetof(efi_rng_protocol<efi_w32>, GetRNG) == 4);
