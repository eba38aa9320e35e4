// How the stub calls firmware of either width.
//
// firmware_is_64bit says which firmware started the image. 64-bit firmware
// is called directly through the ms_abi function pointers of its tables. On
// 32-bit firmware the stub runs in long mode on its own page tables, and
// every call drops back to 32-bit protected mode through
// thunk_to_ia32_firmware, with the function's 32-bit address and up to
// eight 32-bit argument places:
//   - a pointer or UINTN takes one place, its low 32 bits (the stub's data
//     lie below 4 GiB on 32-bit firmware);
//   - a value 64 bits wide by definition takes two places, low half first;
//   - a UINTN or pointer-width out-parameter points at a 64-bit variable of
//     the stub whose upper half is cleared first, because the firmware
//     writes only its lower four bytes;
//   - the 32-bit status is widened by moving bit 31 to bit 63.
// efi_call does all of this from the signature carried by the table slot
// (efi/efi_types.h), so one call site serves both widths:
//
//   efi_width_dispatch([&](auto w) {
//     using W = decltype(w);
//     return efi_call(efi_boot<W>()->FreePages, address, pages);
//   });
//
// The typed wrappers in firmware_services.h and protocol_calls.h are the
// stub's call layer proper: they also keep the rule that nothing written back
// by a failed call is used (see there for the listed exceptions).
#pragma once

#include "efi/system_table.h"
#include "hw/phys.h"
#include "hw/types.h"

// The firmware's system table (64-bit or 32-bit layout); every firmware call
// and table read goes through it.
EXTERN_C void* firmware_systab;
// 1 on 64-bit firmware; the 32-bit entries clear it before efi_stub_entry.
EXTERN_C u8 firmware_is_64bit;
// Set just before the stub first calls ExitBootServices. From then on the
// stub prints nothing and calls no firmware service but the one refresh of
// the memory map and the retry of ExitBootServices.
EXTERN_C u8 boot_services_exit_called;

// The 64-bit half of the call into 32-bit firmware (assembly on bare metal,
// a stand-in in host tests). Register interface (System V): EDI the
// function's 32-bit address, ESI, EDX, ECX, R8D, R9D arguments 1 to 5,
// arguments 6 to 8 in the low halves of the next three 8-byte stack slots;
// only the low 32 bits of each are passed. Returns the firmware's 32-bit
// result in EAX. Unused places are passed as 0.
EXTERN_C u32 thunk_to_ia32_firmware(u32 function, u32 a1, u32 a2, u32 a3,
                                    u32 a4, u32 a5, u32 a6, u32 a7, u32 a8);

// A 32-bit firmware status as the stub sees it: bit 31 moves to bit 63.
constexpr efi_status_t efi_widen_status(u32 status) {
  return (static_cast<u64>(status & 0x80000000u) << 32) |
         (status & 0x7fffffffu);
}
// A status handed to 32-bit firmware: the high half ORed into the low half.
constexpr u32 efi_narrow_status(efi_status_t status) {
  return static_cast<u32>(status | (status >> 32));
}

// The 32-bit form of an address or UINTN the stub hands to 32-bit firmware.
// Host tests stop at once when the value does not fit: on the machine the
// firmware would see a different address.
#if defined(HW_HOST)
[[noreturn]] void efi_host_value_above_4g(u64 value);
#endif
inline u32 efi_low32(u64 value) {
#if defined(HW_HOST)
  if (value >> 32) efi_host_value_above_4g(value);
#endif
  return static_cast<u32>(value);
}
inline u32 efi_low32(const volatile void* pointer) {
  return efi_low32(hw::phys_addr(const_cast<const void*>(pointer)));
}

// A pointer field of a firmware table or interface, in either layout.
template <class T>
inline T* efi_get(T* field) {
  return field;
}
template <class T>
inline T* efi_get(efi_ptr32<T> field) {
  return hw::phys<T>(field.address);
}

// Runs f(efi_w64{}) or f(efi_w32{}) for the firmware's width.
template <class F>
inline decltype(auto) efi_width_dispatch(F&& f) {
  if (firmware_is_64bit) return f(efi_w64{});
  return f(efi_w32{});
}

template <class W>
inline efi_system_table<W>* efi_systab() {
  return static_cast<efi_system_table<W>*>(firmware_systab);
}
template <class W>
inline efi_boot_services<W>* efi_boot() {
  return efi_get(efi_systab<W>()->BootServices);
}
template <class W>
inline efi_runtime_services<W>* efi_runtime() {
  return efi_get(efi_systab<W>()->RuntimeServices);
}

namespace efi_detail {

struct slots {
  u32 v[8] = {};
  unsigned n = 0;
  void put(u32 value) { v[n++] = value; }
};

// How one parameter of a signature fills the 32-bit argument places.
template <class P>
struct arg32 {
  static constexpr unsigned places = 1;
  static void put(slots& s, u32 value) { s.put(value); }
};
template <>
struct arg32<u64> {
  static constexpr unsigned places = 2;
  static void put(slots& s, u64 value) {
    s.put(static_cast<u32>(value));
    s.put(static_cast<u32>(value >> 32));
  }
};
template <>
struct arg32<efi_uintn> {
  static constexpr unsigned places = 1;
  static void put(slots& s, u64 value) { s.put(efi_low32(value)); }
};
template <>
struct arg32<efi_status_arg> {
  static constexpr unsigned places = 1;
  static void put(slots& s, efi_status_t value) {
    s.put(efi_narrow_status(value));
  }
};
template <class T>
struct arg32<T*> {
  static constexpr unsigned places = 1;
  static void put(slots& s, const volatile void* p) { s.put(efi_low32(p)); }
};
// Out-parameters of pointer or UINTN width: clear the upper half of the
// stub's 64-bit variable, which the firmware leaves as it finds it.
template <class T>
struct arg32<T**> {
  static constexpr unsigned places = 1;
  static void put(slots& s, T** p) {
    if (p) *reinterpret_cast<u64*>(p) &= 0xffffffffu;
    s.put(efi_low32(p));
  }
};
template <>
struct arg32<efi_uintn*> {
  static constexpr unsigned places = 1;
  static void put(slots& s, u64* p) {
    if (p) *p &= 0xffffffffu;
    s.put(efi_low32(p));
  }
};
// The caller has already packed the array into 4-byte elements.
template <>
struct arg32<efi_event_array*> {
  static constexpr unsigned places = 1;
  static void put(slots& s, const void* p) { s.put(efi_low32(p)); }
};

template <class R>
struct ret32 {
  static R from(u32 value) { return efi_widen_status(value); }
};
template <class T>
struct ret32<T*> {
  static T* from(u32 value) { return hw::phys<T>(value); }
};

}  // namespace efi_detail

// 64-bit firmware: a direct call.
template <class F, class... A>
inline auto efi_call(F function, A&&... args) -> decltype(function(args...)) {
  return function(static_cast<A&&>(args)...);
}

// 32-bit firmware: through the thunk.
template <class R, class... P, class... A>
inline R efi_call(efi_fn32<R(P...)> function, A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "wrong number of arguments");
  static_assert((efi_detail::arg32<P>::places + ... + 0u) <= 8,
                "more than eight 32-bit argument places");
  efi_detail::slots s;
  (efi_detail::arg32<P>::put(s, args), ...);
  const u32 result =
      thunk_to_ia32_firmware(function.address, s.v[0], s.v[1], s.v[2], s.v[3],
                             s.v[4], s.v[5], s.v[6], s.v[7]);
  return efi_detail::ret32<R>::from(result);
}
