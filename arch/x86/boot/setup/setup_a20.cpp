#include "hw/io.h"
#include "setup.h"

namespace setup16 {

// Rounds of the long wrap-around test (a constant on the machine; host
// tests shorten it).
__attribute__((section(".data"))) u32 a20_long_test_loops = 0x200000;

namespace {

constexpr int kShortTestLoops = 32;
constexpr int kEnableRounds = 255;
constexpr u32 kKbcWaitRounds = 100000;
constexpr int kKbcMissingReads = 32;

constexpr u16 kKbcData = 0x60;
constexpr u16 kKbcStatus = 0x64;
constexpr u16 kSystemControlA = 0x92;

// The word at linear 0x200 and its alias 1 MiB higher.
constexpr u16 kLowSeg = 0x0000, kLowOff = 0x200;
constexpr u16 kHighSeg = 0xffff, kHighOff = 0x210;

// Non-zero when A20 is on: a write at 0x200 does not show at 0x100200.
int a20_test(u32 loops) {
  const u32 saved = seg_read32(kLowSeg, kLowOff);
  u32 counter = saved;
  int on = 0;
  while (loops--) {
    seg_write32(kLowSeg, kLowOff, ++counter);
    hw::io_delay();
    if (seg_read32(kHighSeg, kHighOff) != counter) {
      on = 1;
      break;
    }
  }
  seg_write32(kLowSeg, kLowOff, saved);
  return on;
}

int a20_test_short() { return a20_test(kShortTestLoops); }
int a20_test_long() { return a20_test(a20_long_test_loops); }

// 0 when the keyboard controller can take a byte, -1 when it is missing
// or never ready.
int kbc_wait_ready() {
  int missing_reads = kKbcMissingReads;
  for (u32 round = 0; round < kKbcWaitRounds; ++round) {
    hw::io_delay();
    u8 status = hw::inb(kKbcStatus);
    if (status == 0xff) {
      if (!--missing_reads) return -1;
      status = 0x01;  // read like a full output buffer
    }
    if (status & 0x01) {
      hw::io_delay();
      (void)hw::inb(kKbcData);
    } else if (!(status & 0x02)) {
      return 0;
    }
  }
  return -1;
}

void a20_bios() {
  bios_regs in;
  initregs(&in);
  in.ax = 0x2401;
  intcall(0x15, &in, nullptr);
}

void a20_kbc() {
  kbc_wait_ready();
  hw::outb(kKbcStatus, 0xd1);  // write output port
  kbc_wait_ready();
  hw::outb(kKbcData, 0xdf);  // A20 on
  kbc_wait_ready();
  hw::outb(kKbcStatus, 0xff);  // null command
  kbc_wait_ready();
}

void a20_fast() {
  u8 v = hw::inb(kSystemControlA);
  v |= 0x02;   // A20
  v &= ~0x01;  // not the fast reset
  hw::outb(kSystemControlA, v);
}

}  // namespace

int realmode_a20_enable() {
  for (int round = 0; round < kEnableRounds; ++round) {
    if (a20_test_short()) return 0;
    a20_bios();
    if (a20_test_short()) return 0;
    const bool kbc_present = kbc_wait_ready() == 0;
    if (a20_test_short()) return 0;
    if (kbc_present) {
      a20_kbc();
      if (a20_test_long()) return 0;
    }
    a20_fast();
    if (a20_test_long()) return 0;
  }
  return -1;
}

}  // namespace setup16
