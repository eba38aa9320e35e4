// 64-bit counters written by one CPU and read by any, and the per-CPU
// packet and byte counters of a device (per-CPU access: kcore/percpu.h).
#pragma once

#include "kcore/percpu.h"
#include "kcore/types.h"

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
