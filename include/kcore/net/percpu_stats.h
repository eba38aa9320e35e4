// Per-CPU data and 64-bit counters. A per-CPU pointer names CPU 0's copy;
// the copy of CPU n lies n * PCPU_UNIT_SIZE bytes further. The kernel core
// tells a caller its CPU's offset through __this_cpu_offset.
#pragma once

#include "hw/types.h"

constexpr unsigned long PCPU_UNIT_SIZE = 64 * 1024;
constexpr int PCPU_NR_CPUS = 64;

EXTERN_C {
  // Byte offset of the calling CPU's copies from CPU 0's.
  unsigned long __this_cpu_offset(void);
}

template <typename T>
inline T* this_cpu_ptr(T* ptr) {
  return reinterpret_cast<T*>(reinterpret_cast<unsigned long>(ptr) +
                              __this_cpu_offset());
}
template <typename T>
inline T* per_cpu_ptr(T* ptr, int cpu) {
  return reinterpret_cast<T*>(reinterpret_cast<unsigned long>(ptr) +
                              static_cast<unsigned long>(cpu) * PCPU_UNIT_SIZE);
}

// A 64-bit counter written by one CPU and read by any: single-copy atomic
// loads and stores, no locked instruction.
struct u64_stats_t {
  u64 v;
};
// On 64-bit machines the counters need no sequence count.
struct u64_stats_sync {
  u32 unused;
};

inline void u64_stats_add(u64_stats_t* p, u64 n) {
  __atomic_store_n(&p->v, __atomic_load_n(&p->v, __ATOMIC_RELAXED) + n,
                   __ATOMIC_RELAXED);
}
inline void u64_stats_inc(u64_stats_t* p) { u64_stats_add(p, 1); }
inline u64 u64_stats_read(const u64_stats_t* p) {
  return __atomic_load_n(&p->v, __ATOMIC_RELAXED);
}
inline void u64_stats_update_begin(u64_stats_sync*) {}
inline void u64_stats_update_end(u64_stats_sync*) {}

// Per-CPU packet and byte counters of a device.
struct alignas(16) pcpu_lstats {
  u64_stats_t packets;
  u64_stats_t bytes;
  u64_stats_sync syncp;
};
static_assert(sizeof(pcpu_lstats) == 32);
static_assert(__builtin_offsetof(pcpu_lstats, packets) == 0);
static_assert(__builtin_offsetof(pcpu_lstats, bytes) == 8);
