// How the fake firmware's C++ handlers become firmware functions of either
// width.
//
// Every slot of a table or interface carries its signature (efi_types.h).
// A handler is written once, with the signature's 64-bit parameter types
// ("logical" form: UINTN as u64, pointers as host pointers), and bound:
//   - 64-bit firmware: the slot gets a real ms_abi function that calls the
//     handler;
//   - 32-bit firmware: the slot gets a 32-bit "address" that the host
//     stand-in of thunk_to_ia32_firmware dispatches on. The stand-in
//     rebuilds the logical arguments from the eight 32-bit places exactly as
//     32-bit firmware reads them (two places for a 64-bit value, a 4-byte
//     pointer or UINTN at an out-parameter, which is the only part written
//     back), and narrows the handler's status to 32 bits.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "efi/efi_types.h"

namespace uefi_fake {

// The handler type of a signature.
template <class Sig>
struct logical;
template <class R, class... A>
struct logical<R(A...)> {
  using type = R(typename efi_abi64<A>::type...);
};
template <class Sig>
using handler = std::function<typename logical<Sig>::type>;

namespace detail {

// Every bound function calls this first; false refuses the call (the
// firmware has gone, or the caller may not call it now).
bool enter_call(const char* name);
// Reports a test failure from the fake (GoogleTest's ADD_FAILURE).
void fail(const std::string& message);

template <class R>
R refused() {
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return EFI_UNSUPPORTED;
}

// A pool of ms_abi entry points per logical signature.
template <class R, class... P>
struct entries64 {
  static constexpr size_t count = 128;
  using fn = R(EFIAPI*)(P...);
  static inline std::function<R(P...)> handlers[count];
  static inline bool used[count];

  template <size_t I>
  static R EFIAPI entry(P... args) {
    return handlers[I](args...);
  }
  template <size_t... I>
  static constexpr std::array<fn, count> make(std::index_sequence<I...>) {
    return {&entry<I>...};
  }
  static inline const std::array<fn, count> table =
      make(std::make_index_sequence<count>{});

  // The entry now calling f; release() gives it back.
  static fn claim(std::function<R(P...)> f, std::function<void()>* release) {
    for (size_t i = 0; i < count; ++i) {
      if (used[i]) continue;
      used[i] = true;
      handlers[i] = std::move(f);
      *release = [i] {
        used[i] = false;
        handlers[i] = nullptr;
      };
      return table[i];
    }
    fail("fake firmware: out of 64-bit entries for one signature");
    return nullptr;
  }
};

// 32-bit functions: a registry indexed by the "address" in the slot.
inline constexpr u32 FUNCTION32_BASE = 0xfe000000u;
u32 register32(std::function<u32(const u32* args)> decoder);
void unregister32(u32 address);

// One parameter as 32-bit firmware reads it from its argument places.
template <class A>
struct place32 {
  static constexpr unsigned places = 1;
  A value;
  explicit place32(const u32* s) : value(static_cast<A>(s[0])) {}
  A get() { return value; }
  void finish() {}
};
template <>
struct place32<u64> {
  static constexpr unsigned places = 2;
  u64 value;
  explicit place32(const u32* s) : value(s[0] | (u64{s[1]} << 32)) {}
  u64 get() { return value; }
  void finish() {}
};
template <>
struct place32<efi_uintn> {
  static constexpr unsigned places = 1;
  u64 value;
  explicit place32(const u32* s) : value(s[0]) {}
  u64 get() { return value; }
  void finish() {}
};
template <>
struct place32<efi_status_arg> {
  static constexpr unsigned places = 1;
  efi_status_t value;
  explicit place32(const u32* s)
      : value((u64{s[0] & 0x80000000u} << 32) | (s[0] & 0x7fffffffu)) {}
  efi_status_t get() { return value; }
  void finish() {}
};
template <class T>
struct place32<T*> {
  static constexpr unsigned places = 1;
  T* value;
  explicit place32(const u32* s)
      : value(reinterpret_cast<T*>(static_cast<uintptr_t>(s[0]))) {}
  T* get() { return value; }
  void finish() {}
};
// The array is left as the caller packed it (4-byte events).
template <>
struct place32<efi_event_array*> {
  static constexpr unsigned places = 1;
  efi_event_t* value;
  explicit place32(const u32* s)
      : value(reinterpret_cast<efi_event_t*>(static_cast<uintptr_t>(s[0]))) {}
  efi_event_t* get() { return value; }
  void finish() {}
};

void check_fits32(u64 value, const char* what);

// Pointer-width and UINTN out-parameters: 32-bit firmware reads and writes
// four bytes there.
template <class T>
struct place32<T**> {
  static constexpr unsigned places = 1;
  u32* where;
  T* value;
  explicit place32(const u32* s)
      : where(reinterpret_cast<u32*>(static_cast<uintptr_t>(s[0]))),
        value(where ? reinterpret_cast<T*>(static_cast<uintptr_t>(*where))
                    : nullptr) {}
  T** get() { return where ? &value : nullptr; }
  void finish() {
    if (!where) return;
    const u64 v = reinterpret_cast<uintptr_t>(value);
    check_fits32(v, "pointer written by 32-bit firmware");
    *where = static_cast<u32>(v);
  }
};
template <>
struct place32<efi_uintn*> {
  static constexpr unsigned places = 1;
  u32* where;
  u64 value;
  explicit place32(const u32* s)
      : where(reinterpret_cast<u32*>(static_cast<uintptr_t>(s[0]))),
        value(where ? *where : 0) {}
  u64* get() { return where ? &value : nullptr; }
  void finish() {
    if (!where) return;
    check_fits32(value, "UINTN written by 32-bit firmware");
    *where = static_cast<u32>(value);
  }
};

template <class... A, size_t... I>
constexpr std::array<unsigned, sizeof...(A)> place_offsets(
    std::index_sequence<I...>) {
  constexpr unsigned sizes[] = {place32<A>::places..., 0};
  std::array<unsigned, sizeof...(A)> offsets{};
  unsigned at = 0;
  for (size_t i = 0; i < sizeof...(A); ++i) {
    offsets[i] = at;
    at += sizes[i];
  }
  return offsets;
}

template <class R>
u32 result32(R value) {
  if constexpr (std::is_pointer_v<R>) {
    const u64 v = reinterpret_cast<uintptr_t>(value);
    check_fits32(v, "pointer returned by 32-bit firmware");
    return static_cast<u32>(v);
  } else {
    return static_cast<u32>(value | (value >> 32));
  }
}

template <class R, class... A, size_t... I>
u32 call32(const std::function<typename logical<R(A...)>::type>& f,
           const u32* args, std::index_sequence<I...> seq) {
  constexpr auto offsets = place_offsets<A...>(seq);
  std::tuple<place32<A>...> in{place32<A>(args + offsets[I])...};
  R result = f(std::get<I>(in).get()...);
  (std::get<I>(in).finish(), ...);
  return result32<R>(result);
}

}  // namespace detail
}  // namespace uefi_fake
