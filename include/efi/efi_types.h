// Basic UEFI types, written from UEFI 2.10 (section 2.3,
// calling conventions, and appendix D, status codes).
//
// Every firmware table and protocol is defined once, as a template over the
// firmware's slot width, and instantiated twice:
//   efi_w64  64-bit firmware: 8-byte pointers, UINTN and function slots;
//   efi_w32  32-bit firmware: 4-byte pointers, UINTN and function slots.
// Fields that are 64 bits wide by definition (EFI_PHYSICAL_ADDRESS, UINT64)
// stay 64 bits in both. UEFI aligns every field naturally, so a 64-bit field
// of a 32-bit table sits on an 8-byte boundary, as it does here.
//
// A function slot carries the function's signature. In a signature:
//   efi_uintn           a UINTN passed by value;
//   efi_uintn*          a pointer to a UINTN (the firmware reads or writes a
//                       UINTN of its own width there);
//   efi_status_arg      an EFI_STATUS passed by value (Exit);
//   efi_event_array*    an array of events the firmware reads;
//   u64                 a value that is 64 bits wide by definition;
//   T**                 a pointer to a pointer-width variable;
//   any other pointer   passed as a pointer;
//   u8, u16, u32        passed as a 32-bit value.
// On 64-bit firmware a slot is an ms_abi function pointer whose parameters
// are these types with efi_uintn as u64; on 32-bit firmware it is the u32
// address of the function, called through the 32-bit call thunk.
#pragma once

#include "hw/types.h"

#define EFIAPI __attribute__((ms_abi))

using efi_status_t = u64;
using efi_char16_t = char16_t;
using efi_handle_t = void*;
using efi_event_t = void*;
using efi_physical_addr_t = u64;

// Signature markers (never complete types).
struct efi_uintn;
struct efi_status_arg;
struct efi_event_array;

// Status codes as the stub sees them (64-bit; 32-bit firmware's statuses
// are widened to these).
inline constexpr efi_status_t EFI_ERROR_BIT = 1ull << 63;
constexpr efi_status_t efi_error(u64 code) { return EFI_ERROR_BIT | code; }
inline constexpr efi_status_t EFI_SUCCESS = 0;
inline constexpr efi_status_t EFI_LOAD_ERROR = efi_error(1);
inline constexpr efi_status_t EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr efi_status_t EFI_UNSUPPORTED = efi_error(3);
inline constexpr efi_status_t EFI_BAD_BUFFER_SIZE = efi_error(4);
inline constexpr efi_status_t EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr efi_status_t EFI_NOT_READY = efi_error(6);
inline constexpr efi_status_t EFI_DEVICE_ERROR = efi_error(7);
inline constexpr efi_status_t EFI_WRITE_PROTECTED = efi_error(8);
inline constexpr efi_status_t EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr efi_status_t EFI_NOT_FOUND = efi_error(14);
inline constexpr efi_status_t EFI_ACCESS_DENIED = efi_error(15);
inline constexpr efi_status_t EFI_TIMEOUT = efi_error(18);
inline constexpr efi_status_t EFI_ABORTED = efi_error(21);
inline constexpr efi_status_t EFI_SECURITY_VIOLATION = efi_error(26);

constexpr bool efi_failed(efi_status_t status) {
  return (status & EFI_ERROR_BIT) != 0;
}

struct efi_guid_t {
  u32 data1;
  u16 data2;
  u16 data3;
  u8 data4[8];
};
static_assert(sizeof(efi_guid_t) == 16 && alignof(efi_guid_t) == 4);

constexpr bool operator==(const efi_guid_t& a, const efi_guid_t& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
    return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// The parameter types of a signature as the 64-bit function pointer has them.
template <class T>
struct efi_abi64 {
  using type = T;
};
template <>
struct efi_abi64<efi_uintn> {
  using type = u64;
};
template <>
struct efi_abi64<efi_uintn*> {
  using type = u64*;
};
template <>
struct efi_abi64<efi_status_arg> {
  using type = efi_status_t;
};
template <>
struct efi_abi64<efi_event_array*> {
  using type = efi_event_t*;
};

template <class Sig>
struct efi_fn64;
template <class R, class... A>
struct efi_fn64<R(A...)> {
  using type = R(EFIAPI*)(typename efi_abi64<A>::type...);
};

// A function slot of 32-bit firmware.
template <class Sig>
struct efi_fn32 {
  u32 address;
};

// A pointer field of 32-bit firmware.
template <class T>
struct efi_ptr32 {
  u32 address;
};

#if __SIZEOF_POINTER__ == 8
struct efi_w64 {
  static constexpr bool is64 = true;
  using uintn = u64;
  template <class T>
  using ptr = T*;
  template <class Sig>
  using fn = typename efi_fn64<Sig>::type;
};
#else
// A 32-bit program (the IA32 test application) uses only the 32-bit layouts;
// the 64-bit ones keep their sizes and offsets with 8-byte opaque fields.
template <class T>
struct efi_ptr64_opaque {
  u64 address;
};
struct efi_w64 {
  static constexpr bool is64 = true;
  using uintn = u64;
  template <class T>
  using ptr = efi_ptr64_opaque<T>;
  template <class Sig>
  using fn = efi_ptr64_opaque<Sig>;
};
#endif

struct efi_w32 {
  static constexpr bool is64 = false;
  using uintn = u32;
  template <class T>
  using ptr = efi_ptr32<T>;
  template <class Sig>
  using fn = efi_fn32<Sig>;
};

template <class W, class Sig>
using efi_fn = typename W::template fn<Sig>;
template <class W, class T>
using efi_ptr = typename W::template ptr<T>;
template <class W>
using efi_uintn_field = typename W::uintn;

// A slot the stub never calls (kept for the table's layout).
using efi_unused_sig = void();

struct efi_table_header_t {
  u64 signature;
  u32 revision;
  u32 header_size;
  u32 crc32;
  u32 reserved;
};
static_assert(sizeof(efi_table_header_t) == 24);
