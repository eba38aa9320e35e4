// Per-CPU data: calls into the kernel core. A per-CPU pointer names the
// instance family; these turn it into the current CPU's (or a given CPU's)
// instance.
#pragma once

#include "kcore/types.h"

extern "C" {
void* KCORE_FN(__this_cpu_ptr)(const void* pcp);
void* KCORE_FN(__per_cpu_ptr)(const void* pcp, int cpu);
int KCORE_FN(__smp_processor_id)(void);
extern unsigned int KCORE_FN(nr_cpu_ids);
}

#define this_cpu_ptr(p) (static_cast<decltype(p)>(KCORE_FN(__this_cpu_ptr)(p)))
#define per_cpu_ptr(p, cpu) \
  (static_cast<decltype(p)>(KCORE_FN(__per_cpu_ptr)((p), (cpu))))
#define smp_processor_id() KCORE_FN(__smp_processor_id)()
