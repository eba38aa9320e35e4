// Local interrupt masking: calls into the kernel core.
#pragma once

#include "kcore/types.h"

extern "C" {
void KCORE_FN(arch_local_irq_disable)(void);
void KCORE_FN(arch_local_irq_enable)(void);
// Returns the saved state and disables.
unsigned long KCORE_FN(arch_local_irq_save)(void);
void KCORE_FN(arch_local_irq_restore)(unsigned long flags);
unsigned long KCORE_FN(arch_local_save_flags)(void);
}

#define X86_EFLAGS_IF 0x200ul

#define local_irq_disable() KCORE_FN(arch_local_irq_disable)()
#define local_irq_enable() KCORE_FN(arch_local_irq_enable)()
#define local_irq_save(flags) ((flags) = KCORE_FN(arch_local_irq_save)())
#define local_irq_restore(flags) KCORE_FN(arch_local_irq_restore)(flags)
#define irqs_disabled() \
  ((KCORE_FN(arch_local_save_flags)() & X86_EFLAGS_IF) == 0)
