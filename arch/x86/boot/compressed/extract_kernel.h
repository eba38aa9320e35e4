// The decompressor's main routine on the boot-protocol road.
#pragma once

#include "hw/types.h"

struct boot_params;

inline constexpr u64 KERNEL_SPAN_LIMIT = 0x40000000;
inline constexpr u64 DESTINATION_ADDRESS_LIMIT = 1ull << 46;

// Set up the console, place, unpack and relocate the kernel core; returns
// the address of its 64-bit entry. Halts on a fatal error.
EXTERN_C u64 extract_kernel(boot_params* bp, u64 output);

// The four checks of the chosen destination, in order; each failure halts
// through econ_fatal. image_address: where the stub itself runs.
void extract_check_destination(u64 output, u64 virt_addr, u64 needed_size,
                               u64 image_address);

#if !defined(HW_BARE_METAL)
// Host builds: the address the stub is taken to run at (bare metal uses the
// address of its heap area).
extern u64 extract_host_image_address;
#endif

// needed_size: the larger of output_len and kernel_total_size, rounded up
// to a multiple of 2 MiB.
u64 extract_needed_size();
