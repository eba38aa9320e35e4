// Compiled once per image, from a copy beside the build constants of the
// kernel core it packs (core_layout.h, written by payload_pack): the UEFI
// stub's virtual offset formula needs the core's span below its room.
#include "core_layout.h"
#include "kernel_virtual_offset.h"

static_assert(kernel_span_fits_virtual_room(CORE_KERNEL_TOTAL_SIZE),
              "the kernel core is too large for the UEFI stub's virtual "
              "offsets: its span must stay below 0x3f000000");
