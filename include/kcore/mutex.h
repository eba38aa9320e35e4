// Sleeping locks.
#pragma once

#include "kcore/types.h"

// Declares a 16-byte lock operated through kernel-core calls; mutex_init must run before the first
// mutex_lock on it.
struct mutex {
  u64 owner;  // kernel-core private
  u32 magic;  // set by mutex_init_generic
  u32 waiters;
};
static_assert(sizeof(mutex) == 16);

extern "C" {
void KCORE_FN(mutex_init_generic)(mutex* lock);
void KCORE_FN(mutex_lock)(mutex* lock);
void KCORE_FN(mutex_unlock)(mutex* lock);
}

inline void mutex_init(mutex* m) { KCORE_FN(mutex_init_generic)(m); }
