/* Layout of the paging-depth switch template, shared by the template's
   assembly (which checks itself against it when assembled) and the C++
   that copies and patches it. Plain macros: this header is also read by the
   assembler. */
#pragma once

/* Bytes of code. */
#define DEPTH_SWITCH_CODE_BYTES 0x66
/* Code, jump slot and the zero bytes after them: what a copy takes. */
#define DEPTH_SWITCH_COPY_BYTES 0xa0
/* Offset of the 32-bit target field of the final far jump. */
#define DEPTH_SWITCH_JUMP_FIELD_OFFSET 0x60
/* Offset of the 64-bit code the far jump returns to. */
#define DEPTH_SWITCH_RETURN_OFFSET_BYTES 0x1d
/* Offset of the 32-bit code the far return enters. */
#define DEPTH_SWITCH_COMPAT_OFFSET_BYTES 0x2f
/* Selectors: flat 32-bit code and 64-bit code. */
#define DEPTH_SWITCH_CODE32_SELECTOR 0x08
#define DEPTH_SWITCH_CODE64_SELECTOR 0x10
