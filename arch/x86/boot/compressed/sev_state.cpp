// The confidential-guest state shared by the MSR protocol, page validation
// and SEV guest set-up. Read before the stub moves itself: initialised data.
#include "sev_guest.h"

__attribute__((section(".data"))) u16 negotiated_ghcb_version = 0;
__attribute__((section(".data"))) u8 svsm_guest_vmpl_level = 0;
__attribute__((section(".data"))) u64 svsm_area_phys = 0;
__attribute__((section(".data"))) u8 snp_touch_after_validate = 0;
