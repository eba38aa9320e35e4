// Constants of the packed kernel core, fixed when the image is built and
// stored in the stub's read-only data next to the payload. Host builds make
// them variables the tests set.
#pragma once

#include "hw/types.h"

#if defined(HW_BARE_METAL)
// Run-time address of the gzip payload inside the image.
EXTERN_C const u8 input_data[];
EXTERN_C const u32 input_len;
EXTERN_C const u32 output_len;
EXTERN_C const u64 kernel_total_size;
// Distance from the kernel core's first byte to its zero-initialised data:
// the upper bound of relocated fields.
EXTERN_C const u64 core_bss_offset;
// The kernel core's executable text from its first byte, and its init-time
// text (offset from the first byte and length), page-rounded.
EXTERN_C const u64 core_text_span;
EXTERN_C const u64 core_init_text_start;
EXTERN_C const u64 core_init_text_span;
#else
EXTERN_C const u8* input_data;
EXTERN_C u32 input_len;
EXTERN_C u32 output_len;
EXTERN_C u64 kernel_total_size;
EXTERN_C u64 core_bss_offset;
EXTERN_C u64 core_text_span;
EXTERN_C u64 core_init_text_start;
EXTERN_C u64 core_init_text_span;
#endif
