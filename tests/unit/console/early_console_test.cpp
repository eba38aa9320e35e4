// The early console against 16550 and CRT controller models, with text
// memory in a simulated arena.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_models.h"

namespace {

using console_test::ConsoleFixture;
using console_test::Halted;

// Exercises early text output and the serial setup that picks a port and speed from the kernel
// command line, all against simulated UARTs, CRT controllers and low memory. The first tests turn
// on serial or screen output, write text, and compare transmitted bytes, screen cells and cursor
// registers. The later ones set a command line, or hand a value straight to the parser, and read
// back the registers of the UART it chose. Transmitted bytes pile up in the UART model, so a test
// that checks several outputs clears them in between.
class EarlyConsole : public ConsoleFixture {
 protected:
  static constexpr u64 kText = 0xb8000;
  // Character and attribute of a cell of the colour text window.
  u8 ch(int cell) { return mem(kText)[2 * cell]; }
  // A cell is two bytes, character first: cell 83 has its character at byte 166 and its attribute
  // at byte 167.
  u8 attr(int cell) { return mem(kText)[2 * cell + 1]; }
  // Gives neighbouring cells different attributes, so one that moves or is overwritten shows up.
  // The value wraps at a byte: cell 83 gets 0x10 + 83 = 99, and cells 256 apart share one.
  void fill(int cells, char c) {
    for (int i = 0; i < cells; ++i) {
      mem(kText)[2 * i] = static_cast<u8>(c);
      mem(kText)[2 * i + 1] = static_cast<u8>(0x10 + i);
    }
  }
  // The width has to be the one the screen was turned on with, since the row starts at cell r *
  // cols.
  std::string row(int r, int cols) {
    std::string s;
    for (int x = 0; x < cols; ++x) s += static_cast<char>(ch(r * cols + x));
    return s;
  }
};

TEST_F(EarlyConsole, OffTouchesNoPortAndNoMemory) {
  // The whole arena is copied, so a stray write anywhere in it fails the comparison at the end.
  // Neither output has been turned on here.
  std::vector<u8> before(mem(0), mem(0) + console_test::kArenaSize);
  econ_write("hello\n");
  econ_write_hex64(0x1234);
  EXPECT_EQ(com1.writes + com2.writes + crtc.writes, 0u);
  EXPECT_EQ(com1.lsr_reads, 0u);
  EXPECT_TRUE(hw::sim::unbound_log().empty());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), mem(0)));
}

TEST_F(EarlyConsole, SerialSendsLineFeedAsCarriageReturnLineFeed) {
  serial_on();
  econ_write("a\nb\n\n");
  EXPECT_EQ(com1.tx, "a\r\nb\r\n\r\n");
  // One status read for each byte sent, the added carriage returns included: 5 characters become 8
  // bytes and 8 reads.
  EXPECT_EQ(com1.lsr_reads, com1.tx.size());
}

TEST_F(EarlyConsole, StuckTransmitterCostsBoundedPollsAndStillSends) {
  serial_on();
  // With the transmitter never reporting empty, only the poll limit can end the wait. A dead UART
  // must slow the boot, not hang it, so the byte goes out even then.
  com1.transmitter_empty = false;
  econ_serial_char('x');
  EXPECT_EQ(com1.lsr_reads, 65535u);
  EXPECT_EQ(com1.tx, "x");
}

TEST_F(EarlyConsole, ScreenWritesCharactersKeepsAttributesAndMovesCursor) {
  screen_on(25, 80);
  fill(80 * 25, '.');
  bp()->screen_info.orig_x = 3;
  bp()->screen_info.orig_y = 1;
  econ_write("hi\nyo");
  // The text starts at column 3 of row 1, so the three cells before it keep their dots.
  EXPECT_EQ(row(1, 80).substr(0, 6), "...hi.");
  EXPECT_EQ(row(2, 80).substr(0, 3), "yo.");
  // Only the character byte of a cell is written, so cell 83 still has the attribute that fill
  // gave it.
  EXPECT_EQ(attr(80 + 3), 0x10 + 83);
  // The line feed also returns to column 0, and "yo" then ends at column 2.
  EXPECT_EQ(bp()->screen_info.orig_x, 2);
  EXPECT_EQ(bp()->screen_info.orig_y, 2);
  // The cursor registers hold a linear cell number: row 2 of 80 columns plus 2 is 162.
  EXPECT_EQ(crtc.cursor(), 2u * 80 + 2);
  // One cursor update per call, not per character.
  EXPECT_EQ(crtc.writes, 4u);
}

TEST_F(EarlyConsole, EmptyTextStillWritesCursorBack) {
  screen_on(25, 80);
  bp()->screen_info.orig_x = 7;
  bp()->screen_info.orig_y = 4;
  // No character is handled, yet the position from the boot record still reaches the controller: 4
  // * 80 + 7 = 327.
  econ_write("");
  EXPECT_EQ(crtc.cursor(), 4u * 80 + 7);
}

TEST_F(EarlyConsole, FullRowThenLineFeedLeavesAnEmptyRow) {
  screen_on(5, 10);
  fill(50, ' ');
  // The tenth digit fills column 9 and the cursor wraps to row 1 at once. The line feed then moves
  // from row 1 to row 2, which leaves row 1 blank.
  econ_write("0123456789\n");
  EXPECT_EQ(row(0, 10), "0123456789");
  EXPECT_EQ(row(1, 10), "          ");
  EXPECT_EQ(bp()->screen_info.orig_x, 0);
  EXPECT_EQ(bp()->screen_info.orig_y, 2);
}

TEST_F(EarlyConsole, NewLineOnLastRowScrollsAndKeepsAttributes) {
  screen_on(3, 4);
  // Rows start as "abcd", "efgh" and "ijkl", and the attributes count up from 0x40, so each cell
  // can be told apart after the scroll.
  for (int i = 0; i < 12; ++i) {
    mem(kText)[2 * i] = static_cast<u8>('a' + i);
    mem(kText)[2 * i + 1] = static_cast<u8>(0x40 + i);
  }
  bp()->screen_info.orig_x = 1;
  bp()->screen_info.orig_y = 2;
  // The Z replaces the j at column 1 of the last row. The line feed then has no row to go to, so
  // everything moves up one row and "abcd" is lost.
  econ_write("Z\n");
  EXPECT_EQ(row(0, 4), "efgh");
  EXPECT_EQ(row(1, 4), "iZkl");
  EXPECT_EQ(row(2, 4), "    ");
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(attr(x), 0x44 + x);  // moved with their characters
    EXPECT_EQ(attr(4 + x), 0x48 + x);
    EXPECT_EQ(attr(8 + x), 0x48 + x);  // last row keeps its attributes
  }
  EXPECT_EQ(bp()->screen_info.orig_y, 2);
  // The cursor stays on the last row, at column 0: 2 * 4 + 0 = 8.
  EXPECT_EQ(crtc.cursor(), 8u);
}

TEST_F(EarlyConsole, MonochromeWindowAndCrtc) {
  screen_on(25, 80);
  // Window and controller port are set together, after the screen is turned on. The checks below
  // show that output follows both settings and leaves the colour pair untouched.
  text_buffer = 0xb0000;
  crtc_index_port = 0x3b4;
  econ_write("m");
  EXPECT_EQ(mem(0xb0000)[0], 'm');
  EXPECT_EQ(mem(kText)[0], 0);
  EXPECT_EQ(crtc_mono.cursor(), 1u);
  EXPECT_EQ(crtc.writes, 0u);
}

// Geometry and cursor come from the loader: whatever they say, writes stay
// inside the 32 KiB text window.
TEST_F(EarlyConsole, HostileGeometryStaysInsideTextWindow) {
  struct Case {
    int rows, cols;
    u8 x, y;
  };
  // 255 x 255 is 65025 cells, while the window holds 16384. Other cases put the cursor outside
  // their own grid, such as column 200 of 80.
  for (Case c :
       {Case{255, 255, 254, 254}, Case{255, 255, 0, 0}, Case{25, 80, 200, 200},
        Case{2, 255, 255, 255}, Case{255, 1, 0, 250}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " at "
                                    << int(c.x) << "," << int(c.y));
    // The two snapshots border the text window, 0xb0000 to 0xb7fff below it and 0xc0000 to 0xcffff
    // above, so an overrun on either side is seen.
    std::vector<u8> below(mem(0xb0000), mem(kText));
    std::vector<u8> above(mem(0xc0000), mem(0xd0000));
    screen_on(c.rows, c.cols);
    bp()->screen_info.orig_x = c.x;
    bp()->screen_info.orig_y = c.y;
    // 600 characters wrap at least twice even at 255 columns, and the line feeds push the cursor
    // on from there.
    std::string text(600, 'w');
    text += "\n\n\n";
    econ_write(text.c_str());
    EXPECT_TRUE(std::equal(below.begin(), below.end(), mem(0xb0000)));
    EXPECT_TRUE(std::equal(above.begin(), above.end(), mem(0xc0000)));
    // 0x4000 cells of two bytes are the 32 KiB window, so the position left for the next write
    // must be below that too.
    EXPECT_LT(
        unsigned(bp()->screen_info.orig_y) * c.cols + bp()->screen_info.orig_x,
        0x4000u);
  }
}

TEST_F(EarlyConsole, NumberDigitsPaddingAndBases) {
  serial_on();
  struct Case {
    u64 value;
    u32 base;
    int min_digits;
    std::string want;
  };
  // The digit minimum pads with zeros and never cuts: 0xabcdef with a minimum of 1 prints all six
  // digits, and zero with a minimum of 0 still prints one. Base 2 gives the longest unpadded
  // number, 64 digits.
  const Case cases[] = {
      {0, 10, 1, "0"},
      {0, 16, 0, "0"},
      {0x1f, 16, 4, "001f"},
      {0xabcdef, 16, 1, "abcdef"},
      {5, 2, 8, "00000101"},
      {35, 36, 1, "z"},
      {7, 8, 3, "007"},
      {~0ull, 10, 1, "18446744073709551615"},
      {~0ull, 2, 1, std::string(64, '1')},
  };
  for (const Case& c : cases) {
    com1.tx.clear();
    econ_write_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(com1.tx, c.want) << c.value << " base " << c.base;
  }
  com1.tx.clear();
  // Padding beyond any 64-bit value's own length: 78 zeros and the digit make 79.
  econ_write_number(1, 10, 79);
  EXPECT_EQ(com1.tx, std::string(78, '0') + "1");
}

TEST_F(EarlyConsole, HexAndDecimalMatchTheCLibrary) {
  serial_on();
  for (u64 v :
       {0ull, 1ull, 0x1000000ull, 0x38be390ull, 0xffffffff81000000ull, ~0ull}) {
    char want[64];
    com1.tx.clear();
    econ_write_hex64(v);
    // The hex form has a fixed width of 16 digits, so 0x1000000 is expected as 0000000001000000.
    // The decimal form below has no padding.
    std::snprintf(want, sizeof want, "%016" PRIx64, v);
    EXPECT_EQ(com1.tx, want);
    com1.tx.clear();
    econ_write_decimal(v);
    std::snprintf(want, sizeof want, "%" PRIu64, v);
    EXPECT_EQ(com1.tx, want);
  }
}

TEST_F(EarlyConsole, WarnFramesAndFatalHalts) {
  serial_on();
  econ_warn("careful");
  EXPECT_EQ(com1.tx, "\r\n\r\ncareful\r\n\r\n");
  com1.tx.clear();
  // Compared as a difference, so halts counted before this point do not matter.
  const unsigned halts = hw::sim::hlt_count();
  // The simulated halt throws, which gives control back to the test after a call that otherwise
  // ends the boot.
  EXPECT_THROW(econ_fatal("it broke"), Halted);
  EXPECT_EQ(com1.tx, "\r\n\r\nit broke\r\n\r\n -- System halted");
  EXPECT_EQ(hw::sim::hlt_count(), halts + 1);
}

// ---- serial console from the command line ---------------------------------

struct GrammarCase {
  const char* cmdline;
  int port;   // 0: no serial console
  int speed;  // expected baud rate of the programmed UART
};

// Shown as its command line in test listings.
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.cmdline; }

class SerialGrammar : public ConsoleFixture,
                      public ::testing::WithParamInterface<GrammarCase> {
 protected:
  console_test::Uart16550* uart(int port) {
    for (auto* u : {&com1, &com2, &com_2e8})
      if (u->base() == port) return u;
    return nullptr;
  }
};

TEST_P(SerialGrammar, ProgramsTheNamedUart) {
  const GrammarCase& c = GetParam();
  set_cmdline(c.cmdline);
  serial_console_from_cmdline();
  EXPECT_EQ(serial_port_base, c.port);
  // Every UART is checked in every case: the chosen one must be fully programmed and the others
  // must not have seen a single write.
  for (auto* u : {&com1, &com2, &com_2e8}) {
    if (u->base() != c.port) {
      EXPECT_EQ(u->writes, 0u) << "UART at " << std::hex << u->base();
      continue;
    }
    // 8 data bits, no parity, one stop bit. The divisor latch bit is clear again, without which
    // later text would go into the divisor instead of the transmitter.
    EXPECT_EQ(u->lcr, 0x03);
    EXPECT_EQ(u->ier, 0);
    EXPECT_EQ(u->fcr, 0);
    EXPECT_EQ(u->mcr, 0x03);
    // Guards the division in the next check against a case that names a port but no speed.
    ASSERT_NE(c.speed, 0);
    // The UART divides 115200 by this value: 9600 baud needs 12, 57600 needs 2.
    EXPECT_EQ(u->divisor(), 115200u / c.speed);
  }
  EXPECT_TRUE(hw::sim::unbound_log().empty());
}

// A speed of 0 or above 115200 falls back to 9600, and a port above 0xffff turns serial off. An
// earlyprintk value that names a port wins over console=uart, which is used when earlyprintk gives
// none, as with vga. Only the io form of console=uart is taken, not mmio.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialGrammar,
    ::testing::Values(
        GrammarCase{"earlyprintk=serial", 0x3f8, 9600},
        GrammarCase{"earlyprintk=ttyS1,115200", 0x2f8, 115200},
        GrammarCase{"earlyprintk=ttyS0,57600", 0x3f8, 57600},
        GrammarCase{"earlyprintk=serial,0x2e8,38400", 0x2e8, 38400},
        GrammarCase{"earlyprintk=serial,ttyS1", 0x2f8, 9600},
        GrammarCase{"earlyprintk=serial,0x0,ttyS1,19200", 0x3f8, 9600},
        GrammarCase{"earlyprintk=,ttyS1,2400", 0x2f8, 2400},
        GrammarCase{"earlyprintk=ttyS", 0x3f8, 9600},
        GrammarCase{"earlyprintk=serial,ttyS", 0x3f8, 9600},
        GrammarCase{"earlyprintk=ttyS0,0", 0x3f8, 9600},
        GrammarCase{"earlyprintk=ttyS0,230400", 0x3f8, 9600},
        GrammarCase{"earlyprintk=serial,0x10000,9600", 0, 0},
        GrammarCase{"earlyprintk=vga", 0, 0},
        GrammarCase{"earlyprintk=vga console=uart,io,0x3f8,115200", 0x3f8,
                    115200},
        GrammarCase{"console=uart,io,0x3f8,115200", 0x3f8, 115200},
        GrammarCase{"console=uart8250,io,0x2e8,4800", 0x2e8, 4800},
        GrammarCase{"console=uart,io,0x2f8,0", 0x2f8, 9600},
        GrammarCase{"console=uart,io,0x12345,9600", 0, 0},
        GrammarCase{"console=ttyS0", 0, 0},
        GrammarCase{"console=uart,mmio,0xfe000000", 0, 0},
        GrammarCase{"earlyprintk=serial console=uart,io,0x2f8,115200", 0x3f8,
                    9600},
        // The last of each counts, even one that names no port.
        GrammarCase{"earlyprintk=ttyS1 earlyprintk=vga", 0, 0},
        GrammarCase{"console=uart,io,0x3f8,115200 console=ttyS0", 0, 0},
        GrammarCase{"quiet", 0, 0}));

// Values that end right after "ttyS", placed so that their NUL is the last
// readable byte before an inaccessible page: the parser reads nothing past
// it (a read there faults the test) and takes the first port and the
// fallback speed.
TEST_F(ConsoleFixture, TtySValueIsNotReadPastItsEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  void* map = mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* guard = static_cast<char*>(map) + page;
  ASSERT_EQ(mprotect(guard, size_t(page), PROT_NONE), 0);
  for (const char* value : {"ttyS", "serial,ttyS", ",ttyS"}) {
    SCOPED_TRACE(value);
    const size_t n = std::strlen(value) + 1;
    // For "ttyS" n is 5, so the text starts 5 bytes before the guard page and its NUL is the byte
    // right before it.
    char* at = guard - n;
    std::memcpy(at, value, n);
    // Cleared for each value, so a port left by the previous one cannot pass the check.
    serial_port_base = 0;
    earlyprintk_from_value(at);
    EXPECT_EQ(serial_port_base, 0x3f8);
    EXPECT_EQ(com1.divisor(), 115200u / 9600);
  }
  munmap(map, size_t(2 * page));
}

TEST_F(ConsoleFixture, ConsoleWithoutSpeedKeepsTheUartsSpeed) {
  struct Case {
    unsigned preset_divisor;
    unsigned want_divisor;
  };
  // Divisor 0 cannot come from any speed: the fallback speed is used.
  for (Case c : {Case{3, 3}, Case{1, 1}, Case{0x180, 0x180}, Case{0, 12}}) {
    // A new model for each case, so no register set by the previous run survives.
    com2 = console_test::Uart16550{0x2f8};
    com2.dll = static_cast<u8>(c.preset_divisor & 0xff);
    com2.dlm = static_cast<u8>(c.preset_divisor >> 8);
    serial_port_base = 0;
    set_cmdline("console=uart8250,io,0x2f8");
    serial_console_from_cmdline();
    EXPECT_EQ(serial_port_base, 0x2f8);
    EXPECT_EQ(com2.divisor(), c.want_divisor) << c.preset_divisor;
    // The divisor can only be read with the latch bit set, so this also shows that the latch was
    // closed afterwards.
    EXPECT_EQ(com2.lcr, 0x03);
  }
}

TEST_F(ConsoleFixture, NoCommandLineLeavesSerialOff) {
  bp()->hdr.cmd_line_ptr = 0;
  serial_console_from_cmdline();
  EXPECT_EQ(serial_port_base, 0);
  EXPECT_EQ(com1.writes + com2.writes, 0u);
}

TEST_F(ConsoleFixture, UartSetupRefusesPortsOutsideTheIoSpace) {
  // I/O ports are 16 bits wide: 0x10000 is one past the last, and cut to 16 bits it would become
  // port 0.
  uart_16550_setup(0x10000, 9600);
  uart_16550_setup(-1, 9600);
  EXPECT_EQ(serial_port_base, 0);
  EXPECT_TRUE(hw::sim::unbound_log().empty());
}

}  // namespace
