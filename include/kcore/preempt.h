// Preemption off/on: calls into the kernel core.
#pragma once

#include "kcore/types.h"

extern "C" {
void KCORE_FN(preempt_count_add)(int val);
void KCORE_FN(preempt_count_sub)(int val);
// A voluntary yield to the scheduler; returns 1 when another task ran.
int KCORE_FN(__cond_resched)(void);
}

#define preempt_disable() KCORE_FN(preempt_count_add)(1)
#define preempt_enable() KCORE_FN(preempt_count_sub)(1)
#define cond_resched() KCORE_FN(__cond_resched)()
