// Busy-wait delays and the tick counter.
#pragma once

#include "kcore/types.h"

#define HZ 1000

extern "C" {
// Busy wait of xloops / 4295 microseconds (udelay scales by 4295).
void KCORE_FN(__const_udelay)(unsigned long xloops);
extern volatile unsigned long KCORE_FN(jiffies);
}

inline void udelay(unsigned long usecs) {
  KCORE_FN(__const_udelay)(usecs * 0x10c7ul);
}
inline void mdelay(unsigned long msecs) {
  while (msecs--) udelay(1000);
}

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
