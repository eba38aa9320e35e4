#include "stub_memcpy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "early_console.h"
#include "hwsim.h"

namespace {

// Transmit side of a 16550: collects what is written to the data register
// while the divisor latch is closed; always ready to send.
class Uart : public hw::sim::PortDevice {
 public:
  u32 read(u16 port, int) override {
    if (port - kBase == 5) return 0x60;
    if (port - kBase == 3) return lcr;
    return 0;
  }
  void write(u16 port, int, u32 value) override {
    if (port - kBase == 3) lcr = static_cast<u8>(value);
    if (port == kBase && !(lcr & 0x80)) tx.push_back(static_cast<char>(value));
  }
  static constexpr u16 kBase = 0x3f8;
  std::string tx;
  u8 lcr = 0x03;
};

class StubMemcpy : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::sim::reset();
    hw::sim::bind_ports(Uart::kBase, 8, &uart);
    econ_install_port_hooks();
    serial_port_base = Uart::kBase;
    screen_rows = screen_cols = 0;
  }
  void TearDown() override {
    serial_port_base = 0;
    hw::sim::reset();
  }
  size_t warnings() const {
    size_t n = 0;
    for (size_t at = uart.tx.find(STUB_MEMCPY_OVERLAP_WARNING);
         at != std::string::npos;
         at = uart.tx.find(STUB_MEMCPY_OVERLAP_WARNING, at + 1))
      ++n;
    return n;
  }
  Uart uart;
};

// Each case copies n bytes inside one buffer from src_off to dst_off and
// compares with memmove on a copy (an independent oracle for overlaps).
TEST_F(StubMemcpy, CopiesCorrectlyAndWarnsOnlyWhenTheForwardCopyWouldBreak) {
  struct Case {
    size_t src, dst, n;
    bool warns;
  } cases[] = {
      {0, 1, 4, true},     // destination inside the source
      {1, 0, 4, false},    // destination below: forward is safe
      {5, 5, 9, false},    // same place
      {0, 64, 40, false},  // apart
      {64, 0, 40, false}, {3, 10, 37, true},  // long, unaligned, overlapping
      {0, 8, 8, false},                       // touching, not overlapping
      {0, 7, 8, true},                        // one byte of overlap
      {2, 9, 0, false},                       // nothing to copy
      {11, 3, 61, false},                     // unaligned forward with a tail
  };
  for (const Case& c : cases) {
    uart.tx.clear();
    std::vector<u8> buf(160), expect;
    std::iota(buf.begin(), buf.end(), 1);
    expect = buf;
    std::memmove(expect.data() + c.dst, expect.data() + c.src, c.n);
    void* r = memcpy(buf.data() + c.dst, buf.data() + c.src, c.n);
    EXPECT_EQ(r, buf.data() + c.dst);
    EXPECT_EQ(buf, expect) << c.src << "->" << c.dst << " n=" << c.n;
    EXPECT_EQ(warnings(), c.warns ? 1u : 0u)
        << c.src << "->" << c.dst << " n=" << c.n;
  }
}

TEST_F(StubMemcpy, ShiftByOneProducesTheShiftedBytes) {
  char buf[] = "abcdef";
  memcpy(buf + 1, buf, 4);
  EXPECT_STREQ(buf, "aabcdf");
  EXPECT_EQ(uart.tx,
            std::string("\r\n\r\n") + STUB_MEMCPY_OVERLAP_WARNING + "\r\n\r\n");
}

TEST_F(StubMemcpy, CallsFromStubCodeReachTheGuardedCopy) {
  // The header routes memcpy here to the stub's symbol, never the C
  // library's: an overlapping call must warn.
  char buf[16] = "0123456789";
  memcpy(buf + 2, buf, 8);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_STREQ(buf, "0101234567");
  std::memcpy(buf + 1, buf, 2);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_STREQ(buf, "0011234567");
}

}  // namespace
