// The runtime services table (UEFI 2.10, section 4.5 and chapter 8), with
// the variable services the stub calls.
#pragma once

#include "efi/efi_types.h"

inline constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;

inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// UEFI 2.10, section 3.3.
inline constexpr efi_guid_t EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61,
    0x93ca,
    0x11d2,
    {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// Vendors of other variables the stub reads or sets: the memory-overwrite
// request control of the TCG Platform Reset Attack Mitigation
// document, and the Machine Owner Key state of the first-stage boot
// loader used with Secure Boot.
inline constexpr efi_guid_t MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xe20939be,
    0x32d4,
    0x41be,
    {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};
inline constexpr efi_guid_t MOK_VENDOR_GUID = {
    0x605dab50,
    0xe046,
    0x4300,
    {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

namespace efi_sig {
using GetVariable = efi_status_t(const efi_char16_t* name,
                                 const efi_guid_t* vendor, u32* attributes,
                                 efi_uintn* data_size, void* data);
using SetVariable = efi_status_t(const efi_char16_t* name,
                                 const efi_guid_t* vendor, u32 attributes,
                                 efi_uintn data_size, const void* data);
}  // namespace efi_sig

template <class W>
struct efi_runtime_services {
  efi_table_header_t hdr;
  efi_fn<W, efi_unused_sig> GetTime;
  efi_fn<W, efi_unused_sig> SetTime;
  efi_fn<W, efi_unused_sig> GetWakeupTime;
  efi_fn<W, efi_unused_sig> SetWakeupTime;
  efi_fn<W, efi_unused_sig> SetVirtualAddressMap;
  efi_fn<W, efi_unused_sig> ConvertPointer;
  efi_fn<W, efi_sig::GetVariable> GetVariable;
  efi_fn<W, efi_unused_sig> GetNextVariableName;
  efi_fn<W, efi_sig::SetVariable> SetVariable;
  efi_fn<W, efi_unused_sig> GetNextHighMonotonicCount;
  efi_fn<W, efi_unused_sig> ResetSystem;
  efi_fn<W, efi_unused_sig> UpdateCapsule;
  efi_fn<W, efi_unused_sig> QueryCapsuleCapabilities;
  efi_fn<W, efi_unused_sig> QueryVariableInfo;
};
static_assert(__builtin_offsetof(efi_runtime_services<efi_w64>, GetVariable) ==
              0x48);
static_assert(__builtin_offsetof(efi_runtime_services<efi_w32>, GetVariable) ==
              0x30);
static_assert(__builtin_offsetof(efi_runtime_services<efi_w64>, SetVariable) ==
              0x58);
static_assert(__builtin_offsetof(efi_runtime_services<efi_w32>, SetVariable) ==
              0x38);
