/*
 * Prints setup text through the BIOS and, once a UART is chosen, through its serial port as well.
 * The command line picks the UART: earlyprintk is tried first, and console only if that set up no
 * port. UART registers are reached through realmode_port_hooks, so install_port_hooks must run
 * before realmode_console_setup.
 */
#include "hw/io.h"
#include "number_parse.h"
#include "setup.h"
#include "setup_string.h"

namespace setup16 {

// Stays 0 until uart_setup has run; putchar then skips the serial half.
int setup_serial_base;
const u16 setup_serial_ports[2] = {0x3f8, 0x2f8};
realmode_port_hook_set realmode_port_hooks;

namespace {

constexpr u32 kUartClock = 115200;
constexpr u32 kFallbackBaud = 9600;
constexpr int kPollLimit = 65535;
constexpr u8 kLsrThre = 0x20;

u8 port_in8(u16 port) { return hw::inb(port); }
void port_out8(u8 value, u16 port) { hw::outb(port, value); }
void port_out16(u16 value, u16 port) { hw::outw(port, value); }

void cpu_relax() {
#if defined(HW_BARE_METAL)
  asm volatile("rep; nop" ::: "memory");
#endif
}

// Waits for the transmitter-empty bit for at most 65535 polls and then writes anyway, so a port
// that never reports ready slows output but cannot hang the setup.
void serial_putchar(int ch) {
  for (int i = 0; i < kPollLimit; ++i) {
    if (realmode_port_hooks.read8(setup_serial_base + 5) & kLsrThre) break;
    cpu_relax();
  }
  realmode_port_hooks.write8(static_cast<u8>(ch), setup_serial_base);
}

void bios_putchar(int ch) {
  bios_regs in;
  initregs(&in);
  in.bx = 0x0007;  // page 0, attribute 7
  in.cx = 1;
  in.ah = 0x0e;
  in.al = static_cast<u8>(ch);
  intcall(0x10, &in, nullptr);
}

// Text that parses to 0, such as an empty string, gives 9600.
u32 parse_speed(const char* text) {
  const u32 speed = static_cast<u32>(simple_strtoull(text, nullptr, 0));
  return speed ? speed : kFallbackBaud;
}

// "earlyprintk": serial[,0xPORT|,ttySn][,speed] or ttySn[,speed].
void parse_earlyprintk() {
  // "serial,0x3f8,115200" sets port 0x3f8 and moves pos from 7 to 12, the second comma; the speed
  // is parsed after it. "ttyS1,9600" takes port 0x2f8 and pos 5. Other words leave port 0, and no
  // UART is set up.
  char arg[32];
  if (cmdline_find_option("earlyprintk", arg, sizeof arg) <= 0) return;
  int port = 0;
  int pos = 0;
  bool hex_port = false;
  if (!strncmp(arg, "serial", 6)) {
    port = setup_serial_ports[0];
    if (arg[6] == ',') {
      pos = 7;
      if (!strncmp(arg + 7, "0x", 2)) {
        char* end;
        const int parsed = static_cast<int>(simple_strtoull(arg + 7, &end, 16));
        if (parsed != 0) {
          port = parsed;
          pos = static_cast<int>(end - arg);
          hex_port = true;
        }
      }
    } else {
      pos = 6;
    }
  } else if (arg[0] == ',') {
    pos = 1;
  }
  if (!hex_port && !strncmp(arg + pos, "ttyS", 4)) {
    // Only the digit 1 selects the second port; anything else after "ttyS" means the first.
    port = setup_serial_ports[arg[pos + 4] == '1' ? 1 : 0];
    pos += 5;
    // A value that ends right after "ttyS" must not be read past its NUL.
    if (pos > static_cast<int>(strlen(arg)))
      pos = static_cast<int>(strlen(arg));
  }
  if (arg[pos] == ',') ++pos;
  const u32 speed = parse_speed(arg + pos);
  if (port) uart_setup(port, static_cast<int>(speed));
}

// "console": uart8250,io,PORT[,speed] or uart,io,PORT[,speed].
void parse_console() {
  char arg[64];
  if (cmdline_find_option("console", arg, sizeof arg) <= 0) return;
  const char* text;
  if (!strncmp(arg, "uart8250,io,", 12))
    text = arg + 12;
  else if (!strncmp(arg, "uart,io,", 8))
    text = arg + 8;
  else
    return;
  char* end;
  const int port = static_cast<int>(simple_strtoull(text, &end, 0));
  u32 speed;
  if (*end == ',') {
    speed = parse_speed(end + 1);
  } else {
    // Keep the speed the UART already runs at.
    const u8 lcr = realmode_port_hooks.read8(port + 3);
    // Bit 7 of the line control register puts the divisor latch at port and port + 1. Writing lcr
    // back restores the data registers. A divisor of 12 reads as 115200 / 12 = 9600.
    realmode_port_hooks.write8(lcr | 0x80, port + 3);
    const u32 divisor = realmode_port_hooks.read8(port) |
                        u32(realmode_port_hooks.read8(port + 1)) << 8;
    realmode_port_hooks.write8(lcr, port + 3);
    // A divisor of 0 or above the clock names no speed: fall back to 9600.
    speed = divisor ? kUartClock / divisor : 0;
    if (!speed) speed = kFallbackBaud;
  }
  if (port) uart_setup(port, static_cast<int>(speed));
}

}  // namespace

void install_port_hooks() {
  realmode_port_hooks.read8 = port_in8;
  realmode_port_hooks.write8 = port_out8;
  realmode_port_hooks.write16 = port_out16;
}

int putchar(int ch) {
  // The recursion is one deep, since '\r' is not '\n'.
  if (ch == '\n') putchar('\r');
  bios_putchar(ch);
  if (setup_serial_base) serial_putchar(ch);
  return static_cast<u8>(ch);
}

int puts(const char* text) {
  int n = 0;
  for (; *text; ++text, ++n) putchar(*text);
  return n;
}

void uart_setup(int port, int speed) {
  auto& io = realmode_port_hooks;
  io.write8(0x03, port + 3);  // 8 data bits, no parity, 1 stop bit
  io.write8(0, port + 1);     // no interrupts
  io.write8(0, port + 2);     // no FIFO
  io.write8(0x03, port + 4);  // DTR and RTS
  // 115200 gives divisor 1 and 9600 gives 12. The test keeps a speed of 0 from dividing by zero.
  const u32 divisor = speed > 0 ? kUartClock / static_cast<u32>(speed) : 0;
  const u8 c = io.read8(port + 3);
  io.write8(c | 0x80, port + 3);
  io.write8(divisor & 0xff, port);
  io.write8((divisor >> 8) & 0xff, port + 1);
  // Bit 7 must be clear again before output starts, or characters would land in the divisor latch.
  io.write8(c & 0x7f, port + 3);
  // Set last, so putchar sends nothing to a half-programmed port.
  setup_serial_base = port;
}

void realmode_console_setup() {
  if (!cmdline_readable()) return;
  parse_earlyprintk();
  if (!setup_serial_base) parse_console();
}

}  // namespace setup16
