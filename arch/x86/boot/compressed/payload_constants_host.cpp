// Host builds: the payload constants are variables that tests point at a
// payload of their own. In the image the build emits them with the payload.
#include "payload_constants.h"

#if !defined(HW_BARE_METAL)
const u8* input_data = nullptr;
u32 input_len = 0;
u32 output_len = 0;
u64 kernel_total_size = 0;
u64 core_bss_offset = 0;
u64 core_text_span = 0;
u64 core_init_text_start = 0;
u64 core_init_text_span = 0;
#endif
