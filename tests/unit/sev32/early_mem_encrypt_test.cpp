// The image's early memory-encryption routines and the 32-bit entry's
// encryption-bit path, run as machine code in a CPU emulator against the
// simulated SEV machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "guest32.h"
#include "hwsim.h"
#include "sev_machine.h"

namespace {

namespace sev = hw::sim::sev;
using guest32::Guest;
using guest32::ImageElf;
using guest32::Outcome;
using sev::Mode;
using sev::Termination;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr u64 MiB = 1ull << 20;
constexpr u64 kBaseA = 16 * MiB;
constexpr u64 kBaseB = 40 * MiB + 0x3000;  // any page-aligned address

const ImageElf& image() {
  static const ImageElf elf(BOOTSTUB_ELF);
  return elf;
}

class EarlyMemEncrypt : public ::testing::Test {
 protected:
  void SetUp() override { hw::sim::reset(); }
  void TearDown() override {
    guest_.reset();
    machine_.reset();
    hw::sim::reset();
  }
  // A machine in mode whose CPU passes the image's baseline check, and the
  // emulator with the image loaded at base.
  Guest& start(Mode mode, u64 base = kBaseA,
               Guest::Cpu cpu = Guest::Cpu::k32) {
    guest_.reset();
    machine_.reset();
    hw::sim::reset();
    hw::sim::set_cpuid(0, 0, {0xD, 0, 0, 0});
    hw::sim::set_cpuid(1, 0, {0x00A20F10, 0, 0, 0x07008161});
    hw::sim::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    hw::sim::set_cpuid(0x80000001, 0, {0, 0, 0, 1u << 29});
    machine_ = std::make_unique<sev::SevMachine>(mode);
    guest_ = std::make_unique<Guest>(*machine_, cpu);
    guest_->load(image(), base);
    return *guest_;
  }
  Guest& g() { return *guest_; }
  sev::SevMachine& m() { return *machine_; }
  std::vector<std::string> exchanges() const {
    return machine_->trace().lines(sev::EventKind::kExchange);
  }
  // CPUID of leaf in the guest (at Guest::kCode, stack at kStack).
  Outcome guest_cpuid(u32 leaf, u32 subleaf = 0x55) {
    const u8 code[] = {0x0F, 0xA2, 0xF4};
    g().write(Guest::kCode, code, sizeof code);
    g().set_reg(UC_X86_REG_EAX, leaf);
    g().set_reg(UC_X86_REG_ECX, subleaf);
    g().set_reg(UC_X86_REG_EBX, 0xBBBBBBBB);
    g().set_reg(UC_X86_REG_EDX, 0xDDDDDDDD);
    g().set_reg(UC_X86_REG_ESP, Guest::kStack);
    return g().run(Guest::kCode, Guest::kCode + 2, 3);
  }

  std::unique_ptr<sev::SevMachine> machine_;
  std::unique_ptr<Guest> guest_;
};

TEST_F(EarlyMemEncrypt, InterruptTableAtAnyLoadAddress) {
  for (u64 base : {kBaseA, kBaseB}) {
    SCOPED_TRACE(base);
    start(Mode::kSevEs, base);
    const Outcome o = g().call(g().at("install_idt32"));
    ASSERT_TRUE(o.returned) << o.fault;
    const uc_x86_mmr idtr = g().idtr();
    EXPECT_EQ(idtr.base, g().at("idt32_table"));
    EXPECT_EQ(idtr.limit, 0xFFu);
    const u32 handler = u32(g().at("vc_cpuid32_handler"));
    for (unsigned v = 0; v < 32; ++v) {
      const u64 gate = g().r64(g().at("idt32_table") + v * 8);
      if (v == 29)
        EXPECT_EQ(gate, u64(handler & 0xFFFF0000) << 32 | 0x8E00ull << 32 |
                            0x0008ull << 16 | (handler & 0xFFFF));
      else
        EXPECT_EQ(gate, 0u) << v;
    }
    // The pointer's base is the table's run-time address.
    EXPECT_EQ(g().r32(g().at("idt32_pointer") + 2), u32(g().at("idt32_table")));

    // A CPUID of the guest now reaches the handler through the gate.
    hw::sim::set_cpuid(0x8000001F, 0, {0x1B, 0x40000000 | 51, 0x1FD, 0x64});
    const Outcome c = guest_cpuid(0x8000001F);
    ASSERT_TRUE(c.returned) << c.fault;
    EXPECT_EQ(g().vc_count(), 1u);
  }
}

}  // namespace
