// Randomised placement of the kernel core: the entropy source shared by the
// boot-protocol road and the UEFI stub, and the choice of the physical output
// address and the virtual offset on the boot-protocol road.
#pragma once

#include "hw/types.h"

// A 64-bit random value. purpose names the use ("Physical", "Virtual",
// "EFI") and is printed as one report line on the early console; null makes
// a silent call. Keeps no state between calls.
EXTERN_C u64 kaslr_get_random_long(const char* purpose);

// Choose where the kernel core goes. input: run-time address of the
// compressed payload. *output: the output address, replaced by the chosen
// physical address when one is chosen. output_size: bytes the kernel core
// needs at the output address. *virt_addr: receives the chosen virtual
// offset (untouched with "nokaslr").
EXTERN_C void pick_kernel_placement(u64 input, u64* output, u64 output_size,
                                    u64* virt_addr);
