// Id allocation.
#pragma once

#include "kcore/preempt.h"
#include "kcore/types.h"

struct idr {
  void* impl;  // kernel-core private; null until first use
  u32 idr_base;
  u32 idr_next;
};
static_assert(sizeof(idr) == 16);

#define DEFINE_IDR(name) idr name = {}

extern "C" {
// Preloads for a following GFP_NOWAIT idr_alloc; disables preemption.
void KCORE_FN(idr_preload)(gfp_t gfp);
// The lowest free id in [start, end) (end <= 0: no upper bound), or
// -ENOSPC / -ENOMEM.
int KCORE_FN(idr_alloc)(idr* idr, void* ptr, int start, int end, gfp_t gfp);
void* KCORE_FN(idr_remove)(idr* idr, unsigned long id);
void* KCORE_FN(idr_find)(const idr* idr, unsigned long id);
}

inline void idr_preload_end() { preempt_enable(); }
