// The decompressor's early console: plain text to a 16550 serial port and to
// the VGA text screen, a number printer, a framed warning and a fatal stop.
// Off (all output dropped) until extract_kernel sets it up.
#pragma once

#include "hw/types.h"

// Every port access of the console (and of the i8254 read-back used for
// placement entropy) goes through these three routines. Null until set.
struct io_port_hook_set {
  u8 (*read8)(u16 port);
  void (*write8)(u8 value, u16 port);
  void (*write16)(u16 value, u16 port);
};
EXTERN_C io_port_hook_set io_port_hooks;

// One IN or OUT of that width: the routines extract_kernel installs.
EXTERN_C u8 port_read8(u16 port);
EXTERN_C void port_write8(u8 value, u16 port);
EXTERN_C void port_write16(u16 value, u16 port);

// Fill io_port_hooks with port_read8 / port_write8 / port_write16.
EXTERN_C void econ_install_port_hooks();

inline constexpr u32 UART_CLOCK_BAUD = 115200;
inline constexpr u32 SERIAL_FALLBACK_BAUD = 9600;
inline constexpr int ECON_NUMBER_DIGITS_MAX = 79;

// Console state. serial_port_base 0 = no serial output; screen_rows or
// screen_cols 0 = no screen output.
EXTERN_C int serial_port_base;
EXTERN_C int screen_rows;
EXTERN_C int screen_cols;
EXTERN_C u64 text_buffer;
EXTERN_C u16 crtc_index_port;
EXTERN_C const u32 legacy_serial_ports[2];

EXTERN_C void econ_write(const char* text);
EXTERN_C void econ_write_number(u64 value, u32 base, int min_digits);
EXTERN_C void econ_write_hex64(u64 value);
EXTERN_C void econ_write_decimal(u64 value);
EXTERN_C void econ_warn(const char* message);
EXTERN_C [[noreturn]] void econ_fatal(const char* message);
EXTERN_C void econ_serial_char(char ch);
EXTERN_C void econ_scroll();

// Program the UART at port for speed baud and make it the serial console.
EXTERN_C void uart_16550_setup(int port, int speed);
// An "earlyprintk" value (serial[,0xPORT|,ttySn][,speed] or ttySn[,speed]):
// set up the serial console it names. Reads nothing past the value's NUL.
EXTERN_C void earlyprintk_from_value(const char* value);
// "earlyprintk", then "console": set up the serial console they name.
EXTERN_C void serial_console_from_cmdline();
