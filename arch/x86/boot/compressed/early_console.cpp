// Early console: serial output through io_port_hooks, text output straight
// into VGA text memory, and the number, warning and fatal-stop helpers.
#include "early_console.h"

#include "boot/bootparam.h"
#include "cmdline.h"
#include "hw/cpu.h"
#include "hw/io.h"
#include "hw/phys.h"
#include "number_parse.h"

// The stub runs this code before it moves itself, where its zero-initialised
// area is not cleared yet: all console state lives in initialised data.
#define ECON_STATE __attribute__((section(".data")))

ECON_STATE io_port_hook_set io_port_hooks = {nullptr, nullptr, nullptr};
ECON_STATE int serial_port_base = 0;
ECON_STATE int screen_rows = 0;
ECON_STATE int screen_cols = 0;
ECON_STATE u64 text_buffer = 0;
ECON_STATE u16 crtc_index_port = 0;
const u32 legacy_serial_ports[2] = {0x3f8, 0x2f8};

namespace {

// UART registers, as offsets from the base port.
enum UartReg : int {
  kUartData = 0,  // transmit / divisor latch low
  kUartIer = 1,   // interrupt enable / divisor latch high
  kUartFcr = 2,
  kUartLcr = 3,
  kUartMcr = 4,
  kUartLsr = 5,
};
constexpr u8 kLcr8N1 = 0x03;
constexpr u8 kLcrDlab = 0x80;
constexpr u8 kMcrDtrRts = 0x03;
constexpr u8 kLsrThrEmpty = 0x20;
// Bounds the wait in econ_serial_char, so a port without a working UART cannot hang the stub.
constexpr int kTransmitPolls = 65535;

// The VGA text window is 32 KiB: 16384 cells of character and attribute.
constexpr int kTextCells = 0x8000 / 2;
constexpr u8 kCrtcCursorHigh = 14;
constexpr u8 kCrtcCursorLow = 15;

inline void cpu_relax() { asm volatile("pause" ::: "memory"); }

// Calls through the hook without a null test, so the hooks must be installed before a command-line
// console is set up, as extract_kernel does.
u8 port_in(int port) { return io_port_hooks.read8(static_cast<u16>(port)); }
void port_out(u8 value, int port) {
  io_port_hooks.write8(value, static_cast<u16>(port));
}

bool hooks_ready() {
  return io_port_hooks.read8 != nullptr && io_port_hooks.write8 != nullptr;
}

// Rows usable without leaving the text window; 0 turns the screen off.
int usable_rows() {
  if (screen_rows <= 0 || screen_cols <= 0 || screen_cols > kTextCells)
    return 0;
  // With 80 columns 16384 / 80 = 204 rows fit: 25 rows are kept, 250 would be cut to 204.
  int fit = kTextCells / screen_cols;
  return screen_rows < fit ? screen_rows : fit;
}

volatile u8* text_cell(int index) {
  return hw::phys<volatile u8>(text_buffer) + 2 * static_cast<u64>(index);
}

void scroll_rows(int rows, int cols) {
  volatile u8* cells = text_cell(0);
  // Bytes in all rows but the first: 24 * 80 * 2 = 3840 on an 80x25 screen.
  const int moved = (rows - 1) * cols * 2;
  // Destination below the source: a forward copy is overlap-safe.
  for (int i = 0; i < moved; ++i) cells[i] = cells[i + cols * 2];
  volatile u8* last = text_cell((rows - 1) * cols);
  // Only the character bytes are blanked; the last row keeps its attributes.
  for (int x = 0; x < cols; ++x) last[2 * x] = ' ';
}

// The cursor lives in screen_info between calls, so each write continues where the last one ended.
// Needs positive rows and cols and a non-null active_boot_params, which econ_write checks.
void screen_write(const char* s, int rows, int cols) {
  boot_params* bp = active_boot_params;
  int x = bp->screen_info.orig_x;
  int y = bp->screen_info.orig_y;
  // A cursor handed over outside the screen starts at the screen's edge.
  if (x >= cols) x = 0;
  if (y >= rows) y = rows - 1;
  for (; *s; ++s) {
    if (*s != '\n') {
      text_cell(y * cols + x)[0] = static_cast<u8>(*s);
      // A character in the last column falls through to the line advance below, the same path a
      // newline takes.
      if (++x < cols) continue;
    }
    if (y + 1 < rows)
      ++y;
    else
      scroll_rows(rows, cols);
    x = 0;
  }
  bp->screen_info.orig_x = static_cast<u8>(x);
  bp->screen_info.orig_y = static_cast<u8>(y);
  // The text is in memory by now; without hooks only the hardware cursor stays where it was.
  if (!hooks_ready()) return;
  // The cell index goes out in two halves: row 24, column 0 of 80 is 1920 = 0x780, sent as 0x07
  // and 0x80.
  const int pos = y * cols + x;
  port_out(kCrtcCursorHigh, crtc_index_port);
  port_out(static_cast<u8>(pos >> 8), crtc_index_port + 1);
  port_out(kCrtcCursorLow, crtc_index_port);
  port_out(static_cast<u8>(pos & 0xff), crtc_index_port + 1);
}

// A speed the UART can be programmed with: a divisor from 1 to 65535.
int usable_speed(int speed) {
  if (speed <= 0 || static_cast<u32>(speed) > UART_CLOCK_BAUD)
    return static_cast<int>(SERIAL_FALLBACK_BAUD);
  return speed;
}

int speed_from_text(const char* text) {
  u64 v = simple_strtoull(text, nullptr, 0);
  // Compared as a 64-bit value before narrowing, so a huge number cannot wrap into a plausible
  // speed.
  if (v == 0 || v > UART_CLOCK_BAUD)
    return static_cast<int>(SERIAL_FALLBACK_BAUD);
  return static_cast<int>(v);
}

bool starts_with(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (*s != *prefix) return false;
  return true;
}

int prefix_length(const char* s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// p is the index of the next unread character. For "serial,0x3f8,115200" the port parse leaves p
// at 12, the comma moves it to 13, and the speed is read from there.
void earlyprintk_from_value(const char* arg) {
  u64 port = 0;
  int p = 0;
  bool hex_port = false;
  if (starts_with(arg, "serial")) {
    port = legacy_serial_ports[0];
    p = 6;
    if (arg[6] == ',') {
      p = 7;
      // The tests stop at the first mismatch, so arg[8] is read only when arg[7] is not the
      // terminator.
      if (arg[7] == '0' && arg[8] == 'x') {
        char* end = nullptr;
        u64 v = simple_strtoull(arg + 7, &end, 16);
        if (v != 0) {
          port = v;
          hex_port = true;
          p = static_cast<int>(end - arg);
        }
      }
    }
  } else if (arg[0] == ',') {
    p = 1;
  }
  if (!hex_port && starts_with(arg + p, "ttyS")) {
    // Only the digit '1' picks 0x2f8; anything else after "ttyS", even nothing, picks 0x3f8.
    port = legacy_serial_ports[arg[p + 4] == '1' ? 1 : 0];
    // Never step past the terminator of a value that ends at "ttyS".
    p += arg[p + 4] ? 5 : 4;
  }
  if (arg[p] == ',') ++p;
  const int speed = speed_from_text(arg + p);
  // port is still 0 when the value named no port; serial_port_base then stays as it was and
  // serial_console_from_cmdline can go on to "console".
  if (port != 0 && port <= 0xffff)
    uart_16550_setup(static_cast<int>(port), speed);
}

namespace {

void earlyprintk_from_cmdline() {
  char arg[32];
  if (boot_cmdline_value("earlyprintk", arg, sizeof arg) <= 0 || !arg[0])
    return;
  earlyprintk_from_value(arg);
}

// Derives the speed from the divisor latch, which replaces the data and interrupt-enable registers
// while DLAB is set. Restoring the line control value brings those registers back. Latch bytes
// 0x00 and 0x0c give divisor 12, so 115200 / 12 = 9600.
int speed_programmed_in(int port) {
  const u8 c = port_in(port + kUartLcr);
  port_out(c | kLcrDlab, port + kUartLcr);
  const u32 low = port_in(port + kUartData);
  const u32 high = port_in(port + kUartIer);
  port_out(c, port + kUartLcr);
  const u32 divisor = high * 256 + low;
  // A divisor of 0 cannot come from any speed: fall back.
  if (divisor == 0) return static_cast<int>(SERIAL_FALLBACK_BAUD);
  return static_cast<int>(UART_CLOCK_BAUD / divisor);
}

void console_from_cmdline() {
  char arg[64];
  if (boot_cmdline_value("console", arg, sizeof arg) <= 0 || !arg[0]) return;
  const char* rest;
  if (starts_with(arg, "uart8250,io,"))
    rest = arg + prefix_length("uart8250,io,");
  else if (starts_with(arg, "uart,io,"))
    rest = arg + prefix_length("uart,io,");
  else
    return;
  char* end = nullptr;
  const u64 port = simple_strtoull(rest, &end, 0);
  if (port == 0 || port > 0xffff) return;
  int speed;
  // Without a speed after the port, the rate the UART already runs at is read back and kept.
  if (*end == ',')
    speed = speed_from_text(end + 1);
  else
    speed = speed_programmed_in(static_cast<int>(port));
  uart_16550_setup(static_cast<int>(port), speed);
}

}  // namespace

u8 port_read8(u16 port) { return hw::inb(port); }
void port_write8(u8 value, u16 port) { hw::outb(port, value); }
void port_write16(u16 value, u16 port) { hw::outw(port, value); }

void econ_install_port_hooks() {
  io_port_hooks.read8 = port_read8;
  io_port_hooks.write8 = port_write8;
  io_port_hooks.write16 = port_write16;
}

void econ_serial_char(char ch) {
  if (!hooks_ready()) return;
  for (int i = 0; i < kTransmitPolls; ++i) {
    if (port_in(serial_port_base + kUartLsr) & kLsrThrEmpty) break;
    cpu_relax();
  }
  // Reached after the poll limit too: the byte is then sent although the transmitter never
  // reported empty.
  port_out(static_cast<u8>(ch), serial_port_base);
}

void econ_scroll() {
  const int rows = usable_rows();
  if (rows > 0) scroll_rows(rows, screen_cols);
}

void econ_write(const char* text) {
  if (serial_port_base != 0) {
    for (const char* s = text; *s; ++s) {
      // A serial terminal needs the carriage return to go back to column 0; the screen path
      // handles '\n' itself.
      if (*s == '\n') econ_serial_char('\r');
      econ_serial_char(*s);
    }
  }
  const int rows = usable_rows();
  if (rows > 0 && active_boot_params != nullptr)
    screen_write(text, rows, screen_cols);
}

void econ_write_number(u64 value, u32 base, int min_digits) {
  // Base 2 needs at most 64 digits for a u64, so each value fits even before padding.
  char buf[ECON_NUMBER_DIGITS_MAX + 1];
  if (base < 2 || base > 36) base = 16;
  if (min_digits > ECON_NUMBER_DIGITS_MAX) min_digits = ECON_NUMBER_DIGITS_MAX;
  int i = ECON_NUMBER_DIGITS_MAX;
  buf[i] = '\0';
  int stored = 0;
  bool more;
  // Digits are stored from the end of buf backwards, lowest first. The body runs at least once, so
  // 0 prints "0"; 255 in base 16 with min_digits 4 gives "00ff".
  do {
    // Kept from before the division: a value of at least base still has a higher digit to print.
    const u64 before = value;
    const u32 digit = static_cast<u32>(value % base);
    value /= base;
    buf[--i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    ++stored;
    more = (before >= base || stored < min_digits) && i > 0;
  } while (more);
  econ_write(buf + i);
}

void econ_write_hex64(u64 value) { econ_write_number(value, 16, 16); }
void econ_write_decimal(u64 value) { econ_write_number(value, 10, 1); }

void econ_warn(const char* message) {
  econ_write("\n\n");
  econ_write(message);
  econ_write("\n\n");
}

void econ_fatal(const char* message) {
  econ_warn(message);
  econ_write(" -- System halted");
  // An interrupt can end hlt, so the halt is repeated.
  for (;;) hw::hlt();
}

void uart_16550_setup(int port, int speed) {
  if (port <= 0 || port > 0xffff || !hooks_ready()) return;
  port_out(kLcr8N1, port + kUartLcr);
  // Interrupts and FIFOs are switched off, since output is sent by polling.
  port_out(0, port + kUartIer);
  port_out(0, port + kUartFcr);
  port_out(kMcrDtrRts, port + kUartMcr);
  // usable_speed rules out a zero speed and a zero quotient: 115200 gives 1 and 9600 gives 12.
  const u32 divisor = UART_CLOCK_BAUD / static_cast<u32>(usable_speed(speed));
  const u8 c = port_in(port + kUartLcr);
  port_out(c | kLcrDlab, port + kUartLcr);
  port_out(static_cast<u8>(divisor & 0xff), port + kUartData);
  port_out(static_cast<u8>((divisor >> 8) & 0xff), port + kUartIer);
  // DLAB must be cleared again, or later characters would land in the divisor latch instead of the
  // transmitter.
  port_out(c & 0x7f, port + kUartLcr);
  // Set last, because a non-zero base is what makes econ_write send to the port.
  serial_port_base = port;
}

void serial_console_from_cmdline() {
  earlyprintk_from_cmdline();
  // "earlyprintk" wins; "console" is tried only when it left no port set.
  if (serial_port_base == 0) console_from_cmdline();
}
