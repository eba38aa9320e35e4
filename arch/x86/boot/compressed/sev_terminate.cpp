// The one way a confidential guest stops: a termination request through the
// GHCB MSR, then halt. Nothing is printed.
#include "hw/cpu.h"
#include "sev_guest.h"

void sev_es_terminate(u32 set, u32 reason) {
  const u64 request =
      MSRP_TERMINATE_REQUEST | u64(set & 0xF) << 12 | u64(reason & 0xFF) << 16;
  hw::wrmsr(GHCB_MSR, request);
  hw::vmgexit();
  for (;;) hw::hlt();
}
