// Spinlocks, mutexes, local interrupt state, preemption and the scheduler
// yield, with checks of their use: a lock taken twice by its holder, a
// release by a non-holder, a sleeping lock taken where sleeping is not
// allowed, unbalanced interrupt and preemption calls.
#include <sched.h>

#include <atomic>
#include <map>
#include <mutex>

#include "kcore/irqflags.h"
#include "kcore/mutex.h"
#include "kcore/preempt.h"
#include "kcore/spinlock.h"
#include "model.h"

namespace modhost {

namespace {

// Implements spinlocks and mutexes on atomic words in the lock records, and keeps for each thread
// its interrupt state, preemption count and number of held spinlocks. Lock calls change the lock
// word, and spinlocks the thread's context too; in_atomic reads that context, and might_sleep
// reports a violation when it forbids sleeping. The held table maps a locked address to its holder
// for the lock_held queries. Misuse is recorded and the call then mostly returns without touching
// the lock, so a test can go on and inspect it.
constexpr u32 kMutexMagic = 0x4d555458;  // "MUTX"

// Starts at 1 because 0 in a lock's owner word means that nobody holds it.
std::atomic<u32> next_tid{1};

struct ThreadCtx {
  u32 tid = next_tid.fetch_add(1);
  bool irqs_on = true;
  int preempt = 0;
  // Counted apart from preempt, which a spinlock raises as well, so that might_sleep can name the
  // lock as the cause.
  int spins = 0;
  int cpu = 0;
};
thread_local ThreadCtx ctx;

struct Held {
  u32 tid;
  bool spin;
};
std::mutex held_mu;
std::map<const void*, Held>& held() {
  static std::map<const void*, Held> h;
  return h;
}

void note_acquired(const void* lock, bool spin) {
  std::lock_guard<std::mutex> g(held_mu);
  held()[lock] = {ctx.tid, spin};
}
void note_released(const void* lock) {
  std::lock_guard<std::mutex> g(held_mu);
  held().erase(lock);
}

// Spinlock release observers (on_spin_release).
std::vector<std::function<void(const void*)>>& release_observers() {
  static std::vector<std::function<void(const void*)>> o;
  return o;
}

struct Registration {
  Registration() {
    on_reset([] {
      release_observers().clear();
      std::lock_guard<std::mutex> g(held_mu);
      held().clear();
      // Only the context of the thread that runs the reset is restored; its tid stays the same.
      ctx.irqs_on = true;
      ctx.preempt = 0;
      ctx.spins = 0;
      ctx.cpu = 0;
    });
  }
} registration;

}  // namespace

// Interrupt context depth of this thread (kept by irq.cpp).
thread_local int irq_depth = 0;

void on_spin_release(std::function<void(const void* lock)> fn) {
  release_observers().push_back(std::move(fn));
}

// Runs on the releasing thread while the lock is still held, so an observer sees the state that
// the lock protected before another thread can take it.
void notify_spin_release(const void* lock) {
  for (auto& fn : release_observers()) fn(lock);
}

bool lock_held(const void* lock) {
  std::lock_guard<std::mutex> g(held_mu);
  return held().count(lock) != 0;
}

bool lock_held_by_me(const void* lock) {
  std::lock_guard<std::mutex> g(held_mu);
  auto it = held().find(lock);
  return it != held().end() && it->second.tid == ctx.tid;
}

bool local_irqs_enabled() { return ctx.irqs_on; }
void set_local_irqs(bool on) { ctx.irqs_on = on; }
int preempt_count() { return ctx.preempt; }

// One of the four conditions is enough. A mutex is not among them, so its holder may sleep.
bool in_atomic() {
  return ctx.spins > 0 || !ctx.irqs_on || ctx.preempt > 0 || irq_depth > 0;
}

void might_sleep(const char* what) {
  if (!in_atomic()) return;
  violation("%s may sleep but is called in atomic context (%s)", what,
            irq_depth      ? "in an interrupt handler"
            : ctx.spins    ? "a spinlock is held"
            : !ctx.irqs_on ? "local interrupts are off"
                           : "preemption is off");
}

void set_current_cpu(int cpu) {
  if (cpu < 0 || cpu >= kCpus) {
    violation("set_current_cpu(%d): no such CPU", cpu);
    return;
  }
  ctx.cpu = cpu;
}
int current_cpu() { return ctx.cpu; }

}  // namespace modhost

using modhost::ctx;

namespace {

void spin_acquire(raw_spinlock_t* l, const char* what) {
  if (!l) {
    modhost::violation("%s on a null lock", what);
    return;
  }
  u32 expected = 0;
  // The relaxed read of owner is enough: only this thread stores its own tid there, so a match
  // cannot come from another thread.
  if (__atomic_load_n(&l->val, __ATOMIC_ACQUIRE) == 1 &&
      __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == ctx.tid) {
    modhost::violation(
        "%s: spinlock %p already held by this thread "
        "(deadlock)",
        what, static_cast<void*>(l));
    // Spinning here would never end. The lock stays taken once and the counts are unchanged, so a
    // second unlock is reported too.
    return;
  }
  if (l->val > 1)
    modhost::violation("%s: spinlock %p is not initialised", what,
                       static_cast<void*>(l));
  while (!__atomic_compare_exchange_n(&l->val, &expected, 1, false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // A failed exchange stores the value it found, 1 for a held lock, in expected. Without this
    // reset the next try would match that 1 and take a lock someone else holds.
    expected = 0;
    sched_yield();
  }
  __atomic_store_n(&l->owner, ctx.tid, __ATOMIC_RELAXED);
  ++ctx.spins;
  ++ctx.preempt;
  modhost::note_acquired(l, true);
}

bool spin_release(raw_spinlock_t* l, const char* what) {
  if (!l) {
    modhost::violation("%s on a null lock", what);
    return false;
  }
  if (__atomic_load_n(&l->val, __ATOMIC_ACQUIRE) != 1 || l->owner != ctx.tid) {
    modhost::violation("%s: spinlock %p is not held by this thread", what,
                       static_cast<void*>(l));
    return false;
  }
  // The observers and the held table come before the lock word is cleared. Once val is 0 another
  // thread may take the lock, and a late erase would remove that thread's entry.
  modhost::notify_spin_release(l);
  modhost::note_released(l);
  // Cleared before val for the same reason: a later store could wipe out the next holder's tid.
  __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&l->val, 0, __ATOMIC_RELEASE);
  --ctx.spins;
  --ctx.preempt;
  return true;
}

// Only the interrupt flag is modelled; the other bits are zero.
unsigned long save_flags() { return ctx.irqs_on ? X86_EFLAGS_IF : 0; }

}  // namespace

namespace modhost {
// Exposed to the same translation unit's helpers above.
}  // namespace modhost

extern "C" {

void kcore_arch_local_irq_disable(void) { ctx.irqs_on = false; }
void kcore_arch_local_irq_enable(void) { ctx.irqs_on = true; }
unsigned long kcore_arch_local_save_flags(void) { return save_flags(); }
unsigned long kcore_arch_local_irq_save(void) {
  unsigned long f = save_flags();
  ctx.irqs_on = false;
  return f;
}
void kcore_arch_local_irq_restore(unsigned long flags) {
  ctx.irqs_on = (flags & X86_EFLAGS_IF) != 0;
}

void kcore_preempt_count_add(int val) { ctx.preempt += val; }
void kcore_preempt_count_sub(int val) {
  ctx.preempt -= val;
  // Put back to 0 after the report, so that one surplus enable does not cancel out the next
  // disable.
  if (ctx.preempt < 0) {
    modhost::violation("preemption enabled more often than disabled");
    ctx.preempt = 0;
  }
}

int kcore___cond_resched(void) {
  modhost::might_sleep("cond_resched");
  sched_yield();
  return 0;
}

void kcore__raw_spin_lock(raw_spinlock_t* l) { spin_acquire(l, "spin_lock"); }
void kcore__raw_spin_unlock(raw_spinlock_t* l) {
  spin_release(l, "spin_unlock");
}
unsigned long kcore__raw_spin_lock_irqsave(raw_spinlock_t* l) {
  // Taken before interrupts go off, so the caller gets back the state to restore. In nested use
  // the inner call saves "off", and its unlock leaves interrupts off.
  unsigned long f = save_flags();
  ctx.irqs_on = false;
  spin_acquire(l, "spin_lock_irqsave");
  return f;
}
void kcore__raw_spin_unlock_irqrestore(raw_spinlock_t* l, unsigned long flags) {
  // The lock is released before interrupts can come back on. The interrupt state is restored even
  // when the release was refused.
  spin_release(l, "spin_unlock_irqrestore");
  ctx.irqs_on = (flags & X86_EFLAGS_IF) != 0;
}
void kcore__raw_spin_lock_irq(raw_spinlock_t* l) {
  if (!ctx.irqs_on)
    modhost::violation(
        "spin_lock_irq with local interrupts already off "
        "(spin_unlock_irq would turn them on)");
  ctx.irqs_on = false;
  spin_acquire(l, "spin_lock_irq");
}
void kcore__raw_spin_unlock_irq(raw_spinlock_t* l) {
  spin_release(l, "spin_unlock_irq");
  ctx.irqs_on = true;
}

void kcore_mutex_init_generic(mutex* m) {
  if (!m) {
    modhost::violation("mutex_init on a null mutex");
    return;
  }
  if (modhost::lock_held(m))
    modhost::violation("mutex_init on a held mutex %p", static_cast<void*>(m));
  m->owner = 0;
  m->magic = modhost::kMutexMagic;
  m->waiters = 0;
}

void kcore_mutex_lock(mutex* m) {
  if (!m) {
    modhost::violation("mutex_lock on a null mutex");
    return;
  }
  // kcore_mutex_init_generic writes this mark, so a record that is merely zeroed is caught
  // although its owner word looks free.
  if (m->magic != modhost::kMutexMagic) {
    modhost::violation("mutex_lock on mutex %p that was never initialised",
                       static_cast<void*>(m));
    return;
  }
  // Checked even when the mutex is free, so a wrong context shows up without contention. The lock
  // is still taken after the report.
  modhost::might_sleep("mutex_lock");
  if (__atomic_load_n(&m->owner, __ATOMIC_ACQUIRE) == ctx.tid) {
    modhost::violation(
        "mutex_lock: mutex %p already held by this thread "
        "(deadlock)",
        static_cast<void*>(m));
    return;
  }
  u64 expected = 0;
  while (!__atomic_compare_exchange_n(&m->owner, &expected, u64{ctx.tid}, false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // As in spin_acquire, the failed exchange left the present owner here; keeping it would let
    // the next try steal the mutex.
    expected = 0;
    sched_yield();
  }
  modhost::note_acquired(m, false);
}

void kcore_mutex_unlock(mutex* m) {
  if (!m) {
    modhost::violation("mutex_unlock on a null mutex");
    return;
  }
  if (__atomic_load_n(&m->owner, __ATOMIC_ACQUIRE) != ctx.tid) {
    modhost::violation("mutex_unlock: mutex %p is not held by this thread",
                       static_cast<void*>(m));
    return;
  }
  // Erased while the mutex is still owned, so the entry of the next holder cannot be lost.
  modhost::note_released(m);
  __atomic_store_n(&m->owner, 0, __ATOMIC_RELEASE);
}

}  // extern "C"
