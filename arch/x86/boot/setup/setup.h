// The 16-bit setup: its memory layout, its boot_params record, the console
// and the steps of the main flow.
#pragma once

#include <stdarg.h>

#include "boot/bootparam.h"
#include "hw/types.h"
#include "realmode_hw.h"

namespace setup16 {

// Offsets in the setup's segment (equal to file offsets of the image).
inline constexpr u16 SETUP_SIGNATURE_AT = 0x4678;
inline constexpr u32 SETUP_SIGNATURE_WORD = 0x5a5aaa55;
inline constexpr u16 SETUP_BSS_START = 0x4680;
inline constexpr u16 SETUP_END = 0x5a00;  // end of the setup, heap start
inline constexpr u16 SETUP_STACK_SIZE = 0x400;
inline constexpr u16 SETUP_HEADER_AT = 0x1f1;

// The record handed to the protected-mode image (zero-initialised data).
EXTERN_C boot_params setup_boot_params;
inline boot_params& bp() { return setup_boot_params; }

// End of the setup heap (offset); SETUP_END while there is no heap.
EXTERN_C u16 heap_end;
inline bool heap_valid() { return bp().hdr.loadflags & LOADFLAG_HEAP_VALID; }

// A record with all registers 0, EFLAGS = CF, DS = ES = the setup's
// segment, FS and GS as they are now.
void initregs(bios_regs* regs);

// Port hooks: plain IN and OUT once the main flow has installed them.
struct realmode_port_hook_set {
  u8 (*read8)(u16 port);
  void (*write8)(u8 value, u16 port);
  void (*write16)(u16 value, u16 port);
};
EXTERN_C realmode_port_hook_set realmode_port_hooks;
void install_port_hooks();

// Console: BIOS teletype, and the serial port once one is set up.
EXTERN_C int setup_serial_base;
EXTERN_C const u16 setup_serial_ports[2];
int putchar(int ch);
int puts(const char* text);
// Formats into a buffer of SETUP_PRINTF_BUFFER bytes (longer output is cut)
// and prints it with puts.
inline constexpr int SETUP_PRINTF_BUFFER = 160;
int setup_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sprintf(char* buffer, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int vsprintf(char* buffer, const char* fmt, va_list args);
// At most size - 1 characters and a NUL (size > 0); returns the length the
// whole output would have had.
int vsnprintf(char* buffer, unsigned size, const char* fmt, va_list args);
void realmode_console_setup();
void uart_setup(int port, int speed);
[[noreturn]] void die();

// Command line through hdr.cmd_line_ptr. A line at or above 1 MiB cannot be
// read: values are absent (-1) and flags present (-1).
bool cmdline_readable();
int cmdline_find_option(const char* option, char* buffer, int bufsize);
int cmdline_find_option_bool(const char* option);

// The steps of the main flow.
EXTERN_C [[noreturn]] void realmode_setup_main();
void copy_boot_header();
void old_cmdline_protocol();
void heap_setup();
int realmode_cpu_check();
// The refusal's feature list for 22 words of missing bits.
void print_missing_features(const u32* missing);
void realmode_memory_probe();
// The end of the buffer the protected-mode image runs in, and whether the
// memory the probe found holds the image's loaded bytes and all of that
// buffer; when not, the check prints why and halts.
u64 image_buffer_end();
bool image_buffer_fits();
void realmode_memory_check();
void keyboard_setup();
void ist_probe();
void realmode_disk_probe();
[[noreturn]] void realmode_enter_protected();
int realmode_a20_enable();

}  // namespace setup16
