// Basic types of the kernel-core interface that modules import. The same
// headers compile for a module (KMODULE, linked by the kernel core's loader)
// and for the host model of the kernel core (tests/modhost), where every
// imported name `foo` is implemented by the host symbol `kcore_foo`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/types.h"
#include "kcore/errno.h"

// The name of an import of the kernel core: the name itself inside a
// module, its model `kcore_<name>` in host code.
#if defined(KMODULE)
#define KCORE_FN(name) name
#else
#define KCORE_FN(name) kcore_##name
#endif

#define KCORE_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ssize_t, loff_t and dev_t are the same types as the C library's, so host
// code can include both.
using ssize_t = long;
using loff_t = long;
using umode_t = u16;
using dev_t = unsigned long;
using resource_size_t = u64;
using gfp_t = unsigned int;

// Device numbers: 12 bits major, 20 bits minor.
#define MINORBITS 20
#define MKDEV(ma, mi) ((dev_t)(((ma) << MINORBITS) | (mi)))
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & ((1u << MINORBITS) - 1)))

// Allocation flags.
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_DIRECT_RECLAIM 0x400u  // the caller may sleep
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_NOWARN 0x2000u
#define GFP_KERNEL \
  (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
inline bool gfpflags_allow_blocking(gfp_t f) {
  return (f & __GFP_DIRECT_RECLAIM) != 0;
}

// Errors encoded in pointers: the negative errno cast to a pointer.
#define MAX_ERRNO 4095
template <typename T = void>
inline T* ERR_PTR(long error) {
  return reinterpret_cast<T*>(error);
}
inline long PTR_ERR(const void* p) { return reinterpret_cast<long>(p); }
inline bool IS_ERR(const void* p) {
  return reinterpret_cast<unsigned long>(p) >=
         static_cast<unsigned long>(-MAX_ERRNO);
}
inline bool IS_ERR_OR_NULL(const void* p) { return !p || IS_ERR(p); }

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define container_of(ptr, type, member)                   \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - \
                           offsetof(type, member)))
#define READ_ONCE(x) (*const_cast<volatile decltype(x)*>(&(x)))
#define WRITE_ONCE(x, v) (*const_cast<volatile decltype(x)*>(&(x)) = (v))

// Atomic bit operations on an array of unsigned long (inline, no import).
inline void set_bit(unsigned nr, volatile unsigned long* addr) {
  __atomic_fetch_or(addr + nr / 64, 1ul << (nr % 64), __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned nr, volatile unsigned long* addr) {
  __atomic_fetch_and(addr + nr / 64, ~(1ul << (nr % 64)), __ATOMIC_SEQ_CST);
}
inline bool test_and_set_bit(unsigned nr, volatile unsigned long* addr) {
  return (__atomic_fetch_or(addr + nr / 64, 1ul << (nr % 64),
                            __ATOMIC_SEQ_CST) >>
          (nr % 64)) &
         1;
}
inline bool test_and_clear_bit(unsigned nr, volatile unsigned long* addr) {
  return (__atomic_fetch_and(addr + nr / 64, ~(1ul << (nr % 64)),
                             __ATOMIC_SEQ_CST) >>
          (nr % 64)) &
         1;
}
inline bool test_bit(unsigned nr, const volatile unsigned long* addr) {
  return (__atomic_load_n(addr + nr / 64, __ATOMIC_RELAXED) >> (nr % 64)) & 1;
}
