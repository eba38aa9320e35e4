// Spinlocks.
#pragma once

#include "kcore/irqflags.h"
#include "kcore/types.h"

// Wraps the kernel core's raw lock calls in helpers that take a spinlock_t and pass on its rlock
// member. Each way of locking has its own unlock: plain with plain, irq with irq, irqsave with
// irqrestore.
struct raw_spinlock_t {
  u32 val;    // 0 free, 1 held
  u32 owner;  // kernel-core private
};
static_assert(sizeof(raw_spinlock_t) == 8);

struct spinlock_t {
  raw_spinlock_t rlock;
};
static_assert(sizeof(spinlock_t) == 8);

// Zero-initialising gives val 0, the free state, so the lock needs no spin_lock_init call.
#define DEFINE_SPINLOCK(x) spinlock_t x = {}

extern "C" {
void KCORE_FN(_raw_spin_lock)(raw_spinlock_t* lock);
void KCORE_FN(_raw_spin_unlock)(raw_spinlock_t* lock);
unsigned long KCORE_FN(_raw_spin_lock_irqsave)(raw_spinlock_t* lock);
void KCORE_FN(_raw_spin_unlock_irqrestore)(raw_spinlock_t* lock,
                                           unsigned long flags);
void KCORE_FN(_raw_spin_lock_irq)(raw_spinlock_t* lock);
void KCORE_FN(_raw_spin_unlock_irq)(raw_spinlock_t* lock);
}

inline void spin_lock_init(spinlock_t* l) {
  l->rlock.val = 0;
  l->rlock.owner = 0;
}
inline void spin_lock(spinlock_t* l) { KCORE_FN(_raw_spin_lock)(&l->rlock); }
inline void spin_unlock(spinlock_t* l) {
  KCORE_FN(_raw_spin_unlock)(&l->rlock);
}
inline void spin_lock_irq(spinlock_t* l) {
  KCORE_FN(_raw_spin_lock_irq)(&l->rlock);
}
inline void spin_unlock_irq(spinlock_t* l) {
  KCORE_FN(_raw_spin_unlock_irq)(&l->rlock);
}
// A macro because it assigns to the caller's flags variable; that value must be kept for the
// matching spin_unlock_irqrestore.
#define spin_lock_irqsave(l, flags) \
  ((flags) = KCORE_FN(_raw_spin_lock_irqsave)(&(l)->rlock))
inline void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
  KCORE_FN(_raw_spin_unlock_irqrestore)(&l->rlock, flags);
}
