/*
 * Decodes the raw bytes of the early interrupt table's gates and reads back the simulated IDT
 * register to check the gate encoding, the two installs and the unload. The fixture starts every
 * test from a zeroed table, a descriptor without an address and an SEV status of 0, so a non-zero
 * gate can only come from the code under test. expect_gate checks a vector that should be filled,
 * expect_only checks that the others are empty, and expect_idt_loaded compares descriptor and
 * register.
 */
#include "stub_idt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "confidential_guest.h"
#include "hwsim.h"

namespace {

u64 address_of(void (*f)()) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(f));
}
u64 idt_base() {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(&stub_idt[0]));
}

// The gate's 16 bytes as the processor reads them: offset 15:0, selector,
// IST byte, type/attribute byte, offset 31:16, offset 63:32, reserved.
struct DecodedGate {
  u64 handler;
  u16 selector;
  u8 ist;
  u8 type_attr;
  u32 reserved;
};
DecodedGate decode(const gate_struct& g) {
  u8 b[16];
  std::memcpy(b, &g, 16);
  // Goes from the highest offset down, so the byte at the lowest address ends in the low bits: f0
  // de at offset 0 reads as 0xdef0.
  auto le = [&](int at, int n) {
    u64 v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
  };
  // Handler 0x123456789abcdef0 is put together from 0xdef0 at offset 0, 0x9abc at offset 6 and
  // 0x12345678 at offset 8.
  return {le(0, 2) | le(6, 2) << 16 | le(8, 4) << 32, u16(le(2, 2)),
          u8(b[4] & 7), b[5], u32(le(12, 4))};
}
bool all_zero(const gate_struct& g) {
  u8 b[16];
  std::memcpy(b, &g, 16);
  for (u8 x : b)
    if (x) return false;
  return true;
}

class StubIdt : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::sim::reset();
    std::memset(stub_idt, 0, sizeof stub_idt);
    // The limit is the offset of the last byte: 32 gates of 16 bytes are 512 bytes, hence 511.
    stub_idt_pointer = {511, 0};
    sev_status_value = 0;
    early_nmi_count = 0;
  }
  void TearDown() override { sev_status_value = 0; }

  void expect_gate(int vector, void (*handler)()) {
    SCOPED_TRACE(vector);
    const DecodedGate g = decode(stub_idt[vector]);
    EXPECT_EQ(g.handler, address_of(handler));
    EXPECT_EQ(g.selector, 0x10);
    EXPECT_EQ(g.ist, 0);
    EXPECT_EQ(g.type_attr, 0x8f);  // present, DPL 0, 64-bit trap gate
    EXPECT_EQ(g.reserved, 0u);
  }
  void expect_idt_loaded() {
    EXPECT_EQ(stub_idt_pointer.size, 511);
    EXPECT_EQ(stub_idt_pointer.address, idt_base());
    EXPECT_EQ(hw::sim::idt_register().limit, 511);
    EXPECT_EQ(hw::sim::idt_register().base, idt_base());
  }
  // Skips the listed vectors without looking at them, so their contents need a check of their own.
  void expect_only(std::initializer_list<int> vectors) {
    for (int v = 0; v < STUB_IDT_ENTRIES; ++v) {
      bool listed = false;
      for (int w : vectors) listed |= v == w;
      if (!listed) {
        EXPECT_TRUE(all_zero(stub_idt[v])) << "vector " << v;
      }
    }
  }
};

TEST_F(StubIdt, GateSplitsTheHandlerAcrossItsThreeFields) {
  for (u64 handler : {0x0ull, 0xffffffffffffffffull, 0x123456789abcdef0ull,
                      0x00000000001f2e3dull}) {
    SCOPED_TRACE(handler);
    const gate_struct g = stub_gate(handler);
    const DecodedGate d = decode(g);
    EXPECT_EQ(d.handler, handler);
    EXPECT_EQ(d.selector, 0x10);
    EXPECT_EQ(d.type_attr, 0x8f);
    EXPECT_EQ(d.ist, 0);
    EXPECT_EQ(d.reserved, 0u);
    u16 bits;
    std::memcpy(&bits, &g.bits, 2);
    // The type byte 0x8f is the upper half of this word and the zero IST byte the lower.
    EXPECT_EQ(bits, 0x8f00);
  }
}

TEST_F(StubIdt, FirstTableAnswersOnlyVc) {
  install_first_idt();
  expect_gate(X86_TRAP_VC, vc_entry_stub_first);
  expect_only({X86_TRAP_VC});
  expect_idt_loaded();
  EXPECT_EQ(hw::sim::lidt_count(), 1u);
}

TEST_F(StubIdt, FullTableAddsPfAndNmiAndVcOnlyForSevEs) {
  // Status bit 1 decides: 0x1 leaves the #VC gate out, 0x3 and 0x7 bring it in.
  struct Case {
    u64 sev_status;
    bool vc_full;
  } cases[] = {{0, false}, {0x1, false}, {0x3, true}, {0x7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sev_status);
    // Run by hand to give each case a clean table. The first install then writes a #VC gate, so an
    // empty vector afterwards proves that install_full_idt removed it.
    SetUp();
    install_first_idt();
    sev_status_value = c.sev_status;
    install_full_idt();
    expect_gate(X86_TRAP_PF, pf_entry_stub);
    expect_gate(X86_TRAP_NMI, nmi_entry_stub);
    if (c.vc_full) {
      expect_gate(X86_TRAP_VC, vc_entry_stub_full);
    } else {
      EXPECT_TRUE(all_zero(stub_idt[X86_TRAP_VC]));
    }
    expect_only({X86_TRAP_PF, X86_TRAP_NMI, X86_TRAP_VC});
    expect_idt_loaded();
  }
}

TEST_F(StubIdt, DropEarlyTrapsUnloadsTheTable) {
  install_first_idt();
  install_full_idt();
  drop_early_traps();
  EXPECT_EQ(stub_idt_pointer.size, 0);
  EXPECT_EQ(stub_idt_pointer.address, 0u);
  EXPECT_EQ(hw::sim::idt_register().limit, 0);
  EXPECT_EQ(hw::sim::idt_register().base, 0u);
  // Two installs and the drop load the register once each.
  EXPECT_EQ(hw::sim::lidt_count(), 3u);
}

TEST_F(StubIdt, NmisAreCounted) {
  pt_regs regs{};
  for (int i = 0; i < 3; ++i) count_early_nmi(&regs, 0);
  EXPECT_EQ(early_nmi_count, 3u);
}

}  // namespace
