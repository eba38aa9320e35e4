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

// The members are public because the failure cases reach g() and m() through an EarlyMemEncrypt
// reference, which protected access from a test's derived class would not allow.
class EarlyMemEncrypt : public ::testing::Test {
 public:
  void SetUp() override { hw::sim::reset(); }
  // The guest is built on the machine, so it has to go first; start() keeps the same order when it
  // replaces a running pair.
  void TearDown() override {
    guest_.reset();
    machine_.reset();
    hw::sim::reset();
  }
  // A machine in mode whose CPU passes the image's baseline check, and the
  // emulator with the image loaded at base.
  Guest& start(Mode mode, u64 base = kBaseA, Guest::Cpu cpu = Guest::Cpu::k32) {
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
    // CPUID followed by HLT. The run has to arrive at kCode + 2, the HLT, to count as returned, so
    // the handler must step over exactly two bytes. The last argument limits the halts and ends
    // the run once the guest has terminated. The default subleaf 0x55 and the patterns in EBX and
    // EDX show whether ECX is used or a register is left unwritten.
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
    // 32 gates of 8 bytes, minus one: 0x100 - 1.
    EXPECT_EQ(idtr.limit, 0xFFu);
    const u32 handler = u32(g().at("vc_cpuid32_handler"));
    for (unsigned v = 0; v < 32; ++v) {
      const u64 gate = g().r64(g().at("idt32_table") + v * 8);
      // Vector 29 is #VC. The gate splits the handler address: bits 0-15 stay in place and bits
      // 16-31 move to bits 48-63, with the selector 8 and the type word 0x8E00 (present, ring 0,
      // 32-bit interrupt gate) between them. The other 31 gates stay empty.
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

TEST_F(EarlyMemEncrypt, GateLayout) {
  start(Mode::kNone);
  constexpr u64 kTable = 0x5000;
  // Gate 3 starts at byte 3 * 8 = 24. The address 0xABCD1234 gives 0x00081234 and 0xABCD8E00, and
  // the zeros at 16 and 32 show that the neighbours are untouched.
  const Outcome o = g().call(g().at("put_idt32_gate"), {0xABCD1234, 3, kTable});
  ASSERT_TRUE(o.returned) << o.fault;
  EXPECT_EQ(g().r32(kTable + 24), 0x00081234u);
  EXPECT_EQ(g().r32(kTable + 28), 0xABCD8E00u);
  EXPECT_EQ(g().r64(kTable + 16), 0u);
  EXPECT_EQ(g().r64(kTable + 32), 0u);
}

TEST_F(EarlyMemEncrypt, VcHandlerAnswersCpuidAndResumesAfterIt) {
  start(Mode::kSevEs);
  ASSERT_TRUE(g().call(g().at("install_idt32")).returned);
  hw::sim::set_cpuid(0x8000001F, 0, {0x1B, 0x40000000 | 51, 0x1FD, 0x64});
  hw::sim::set_cpuid(7, 0, {0, 0x219C07AB, 0x4, 0x10});
  hw::sim::set_cpuid(7, 0x55, {9, 9, 9, 9});  // no subleaf is sent
  // 0x202 has the interrupt flag set. Entry through an interrupt gate clears it, so the check
  // below needs the handler to restore the saved flags on its way out.
  g().set_reg(UC_X86_REG_EFLAGS, 0x202);
  for (auto [leaf, want] :
       {std::pair{0x8000001Fu, hw::CpuidRegs{0x1B, 0x40000033, 0x1FD, 0x64}},
        std::pair{7u, hw::CpuidRegs{0, 0x219C07AB, 0x4, 0x10}}}) {
    m().trace().clear();
    const Outcome o = guest_cpuid(leaf);
    ASSERT_TRUE(o.returned) << o.fault;
    EXPECT_EQ(g().reg(UC_X86_REG_EAX), want.eax);
    EXPECT_EQ(g().reg(UC_X86_REG_EBX), want.ebx);
    EXPECT_EQ(g().reg(UC_X86_REG_ECX), want.ecx);
    EXPECT_EQ(g().reg(UC_X86_REG_EDX), want.edx);
    // #VC pushes an error code that IRET does not pop; the handler has to drop it itself, or ESP
    // and the return address would be off by four bytes.
    EXPECT_EQ(g().reg(UC_X86_REG_ESP), Guest::kStack);
    EXPECT_EQ(g().reg(UC_X86_REG_EFLAGS) & 0x200, 0x200u);
    const std::string l = sev::hex(leaf);
    EXPECT_THAT(exchanges(),
                ElementsAre("cpuid " + l + " eax", "cpuid " + l + " ebx",
                            "cpuid " + l + " ecx", "cpuid " + l + " edx"));
  }
  EXPECT_THAT(m().violations(), IsEmpty());
  // Bits 30-31 of a reply are not looked at.
  m().hypervisor().inject(sev::Fault::junk(sev::kCpuidRequest, 3ull << 30));
  EXPECT_TRUE(guest_cpuid(7).returned);
}

TEST_F(EarlyMemEncrypt, VcHandlerEndsTheGuestOnAnythingItCannotBelieve) {
  struct Case {
    const char* name;
    std::function<void(EarlyMemEncrypt&)> arrange;
    u32 leaf;
  } cases[] = {
      {"not a CPUID exit", [](auto& t) { t.g().set_vc_error_code(0x7B); }, 1},
      {"reply of another code",
       [](auto& t) {
         t.m().hypervisor().inject(
             sev::Fault::wrong_code(sev::kCpuidRequest, 0x006, 3));
       },
       1},
      {"reply with reserved bits",
       [](auto& t) {
         t.m().hypervisor().inject(
             sev::Fault::junk(sev::kCpuidRequest, 1u << 12, 2));
       },
       1},
      {"extended leaves below the SEV leaf",
       [](auto&) {
         // One short of 0x8000001F. The handler checks the answer to leaf 0x80000000 itself, so a
         // limit that hides the SEV leaf ends the guest.
         hw::sim::set_cpuid(0x80000000, 0, {0x8000001E, 0, 0, 0});
       },
       0x80000000},
      {"no SEV bit",
       [](auto&) {
         // Bit 0 is SME and bit 1 is SEV: 0x1 denies SEV to a guest that is running under it.
         hw::sim::set_cpuid(0x8000001F, 0, {0x1, 51, 0, 0});
       },
       0x8000001F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(Mode::kSevEs);
    ASSERT_TRUE(g().call(g().at("install_idt32")).returned);
    c.arrange(*this);
    const Outcome o = guest_cpuid(c.leaf);
    EXPECT_FALSE(o.returned);
    EXPECT_EQ(o.fault, "");
    // The request is made again after every wake-up from HLT.
    EXPECT_EQ(o.halts, 3u);
    EXPECT_THAT(
        o.terminations,
        ElementsAre(Termination{0, 0}, Termination{0, 0}, Termination{0, 0}));
    EXPECT_EQ(exchanges().back(), "terminate 0 0");
    EXPECT_EQ(hw::sim::msr(sev::kGhcbMsrIndex), 0x100u);
  }
}

TEST_F(EarlyMemEncrypt, CbitPosition) {
  // The three kNone cases must give 0, for different reasons. The first two have status bit 0 set,
  // so the 0 has to come from the limit 0x8000001E or from the clear bit 1 of sev_eax; the third
  // passes both checks and has status 0. For an active guest a position below 32 is fatal, because
  // the entry writes the bit into the upper word of a table entry.
  struct Case {
    const char* name;
    Mode mode;
    u32 ext_max, sev_eax, cbit;
    u64 status;               // programmed after the machine (kNone only)
    std::optional<u32> want;  // nullopt: the guest ends
  } cases[] = {
      {"no SEV leaf", Mode::kNone, 0x8000001E, 0x2, 51, 1, 0},
      {"SEV not supported", Mode::kNone, 0x8000001F, 0x0, 51, 1, 0},
      {"supported but not active", Mode::kNone, 0x8000001F, 0x2, 51, 0, 0},
      {"SEV guest", Mode::kSev, 0, 0, 51, 0, 51},
      {"SEV-ES guest, over #VC", Mode::kSevEs, 0, 0, 47, 0, 47},
      {"lowest position the entry can carry", Mode::kSevEs, 0, 0, 32, 0, 32},
      {"position below 32", Mode::kSevEs, 0, 0, 31, 0, std::nullopt},
      {"position 0 of an active guest", Mode::kSevEs, 0, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.mode);
    if (c.mode == Mode::kNone) {
      hw::sim::set_cpuid(0x80000000, 0, {c.ext_max, 0, 0, 0});
      hw::sim::set_cpuid(0x8000001F, 0, {c.sev_eax, c.cbit, 0, 0});
      hw::sim::set_msr(sev::kSevStatusMsrIndex, c.status);
    } else {
      m().set_cbit(c.cbit);
    }
    // In the SEV-ES cases the CPUIDs of the query raise #VC, which needs its gate in place.
    ASSERT_TRUE(g().call(g().at("install_idt32")).returned);
    // These are the four registers a 32-bit callee must preserve. CPUID overwrites EBX, so the
    // routine has to save it.
    g().set_reg(UC_X86_REG_EBX, 0x11111111);
    g().set_reg(UC_X86_REG_ESI, 0x22222222);
    g().set_reg(UC_X86_REG_EDI, 0x33333333);
    g().set_reg(UC_X86_REG_EBP, 0x44444444);
    const Outcome o = g().call(g().at("query_cbit_position"));
    if (c.want) {
      ASSERT_TRUE(o.returned) << o.fault;
      EXPECT_EQ(g().reg(UC_X86_REG_EAX), *c.want);
      EXPECT_EQ(g().reg(UC_X86_REG_EBX), 0x11111111u);
      EXPECT_EQ(g().reg(UC_X86_REG_ESI), 0x22222222u);
      EXPECT_EQ(g().reg(UC_X86_REG_EDI), 0x33333333u);
      EXPECT_EQ(g().reg(UC_X86_REG_EBP), 0x44444444u);
      EXPECT_THAT(o.terminations, IsEmpty());
    } else {
      EXPECT_FALSE(o.returned);
      EXPECT_THAT(o.terminations, ElementsAre(Termination{0, 0}));
    }
  }
}

// 4-level identity tables of 2 MiB pages over the first GiB at root.
void identity_tables(Guest& g, u64 root) {
  // The three levels take one page each. One entry in each of the upper two is enough for 1 GiB,
  // since the 512 entries of the last cover 2 MiB each: entry 5 is 0xA00183, address 0xA00000 with
  // the present, writable, large-page and global bits.
  const std::vector<u8> zero(3 * 4096, 0);
  g.write(root, zero.data(), zero.size());
  g.w64(root, (root + 0x1000) | 0x7);
  g.w64(root + 0x1000, (root + 0x2000) | 0x7);
  for (u64 j = 0; j < 512; ++j)
    g.w64(root + 0x2000 + j * 8, (j * 2 * MiB) | 0x183);
}

class CbitSelftest32 : public EarlyMemEncrypt {
 protected:
  static constexpr u64 kTables = 0x100000;
  // Paging prepared as the 32-bit entry leaves it: PAE, LME, CR3.
  void prepare(u32 status_low) {
    // start() builds a new guest, so memory and registers are set after it. CR0 0x11 leaves paging
    // off and the routine under test turns it on; the identity map then keeps the next instruction
    // at the same address.
    start(Mode::kSevEs);
    g().w32(g().at("sev_status_value"), status_low);
    identity_tables(g(), kTables);
    g().set_reg(UC_X86_REG_CR4, 0x20);
    g().set_reg(UC_X86_REG_CR3, kTables);
    g().set_efer(0x100);
    g().set_reg(UC_X86_REG_CR0, 0x11);
  }
};

TEST_F(CbitSelftest32, NothingToTestWithoutACbit) {
  prepare(0);
  hw::sim::queue_rdrand({1, 2});
  const Outcome o = g().call(g().at("cbit_selftest32"));
  ASSERT_TRUE(o.returned) << o.fault;
  EXPECT_EQ(hw::sim::rdrand_calls(), 0u);
  EXPECT_EQ(g().r64(g().at("cbit_probe_word")), 0u);
}

TEST_F(CbitSelftest32, ReadsBackThroughTheNewTablesAndTurnsPagingOffAgain) {
  prepare(1);
  hw::sim::set_rdrand_failures(3);
  // Low half first: the two draws form 0x0123456789ABCDEF. With three failures before them RDRAND
  // runs 3 + 2 = 5 times.
  hw::sim::queue_rdrand({0x89ABCDEF, 0x01234567});
  const Outcome o = g().call(g().at("cbit_selftest32"));
  ASSERT_TRUE(o.returned) << o.fault;
  EXPECT_EQ(hw::sim::rdrand_calls(), 5u);  // failures are retried
  EXPECT_EQ(g().r64(g().at("cbit_probe_word")), 0x0123456789ABCDEFull);
  EXPECT_EQ(g().reg(UC_X86_REG_CR0), 0x11u);
  EXPECT_EQ(o.halts, 0u);
}

class CbitSelftest64 : public EarlyMemEncrypt {
 protected:
  static constexpr u64 kOtherRoot = 0x200000;
  void prepare(u64 mask, u64 status) {
    start(Mode::kSnp, kBaseA, Guest::Cpu::k64);
    g().w64(g().at("encryption_mask"), mask);
    g().w64(g().at("sev_status_value"), status);
  }
};

TEST_F(CbitSelftest64, ReturnsTheRootAtOnceWithoutCbitOrStatus) {
  // Either value being zero is enough: the first pair has status 7 and no mask, the second a mask
  // of bit 51 and status 0.
  for (auto [mask, status] :
       {std::pair{0ull, 7ull}, std::pair{1ull << 51, 0ull}}) {
    prepare(mask, status);
    const u64 cr4 = g().reg(UC_X86_REG_CR4);
    // No tables are built at 0xABC000. The routine must hand the address back in RAX without
    // leaving it in CR3.
    const Outcome o = g().call64(g().at("cbit_selftest64"), 0xABC000);
    ASSERT_TRUE(o.returned) << o.fault;
    EXPECT_EQ(g().reg(UC_X86_REG_RAX), 0xABC000u);
    EXPECT_EQ(g().reg(UC_X86_REG_CR3), Guest::kPml4);
    EXPECT_EQ(g().reg(UC_X86_REG_CR4), cr4);
    EXPECT_EQ(hw::sim::rdrand_calls(), 0u);
  }
}

TEST_F(CbitSelftest64, ReadsBackThroughTheNewRoot) {
  prepare(1ull << 51, 7);
  // The new root maps addresses to themselves, so the code runs on while CR3 points to it. Its
  // pages are global, and global TLB entries survive a CR3 load: with PGE left on, old
  // translations could answer the read-back.
  identity_tables(g(), kOtherRoot);
  hw::sim::set_rdrand_failures(2);
  hw::sim::queue_rdrand({0xFEEDFACECAFEBEEF});
  const u64 cr4 = g().reg(UC_X86_REG_CR4);
  const Outcome o = g().call64(g().at("cbit_selftest64"), kOtherRoot);
  ASSERT_TRUE(o.returned) << o.fault;
  EXPECT_EQ(g().reg(UC_X86_REG_RAX), kOtherRoot);
  EXPECT_EQ(g().reg(UC_X86_REG_CR3), Guest::kPml4);  // back to the old root
  EXPECT_EQ(g().reg(UC_X86_REG_CR4), cr4);           // PGE back on
  EXPECT_EQ(hw::sim::rdrand_calls(), 3u);
  EXPECT_EQ(g().r64(g().at("cbit_probe_word")), 0xFEEDFACECAFEBEEFull);
}

// The 32-bit entry from its first byte to the far jump into the 64-bit
// entry: the #VC table serves every CPUID, the encryption bit goes into the
// upper word of each entry of the 4 GiB map, and the low word of the SEV
// status records that there is one.
class Entry32 : public EarlyMemEncrypt {
 protected:
  static constexpr u64 kLoad = 0x100000;
  static constexpr u64 kBootParams = 0x10000;
  static constexpr u32 kInitSize = 0x4000000;

  Outcome enter(Mode mode, unsigned cbit) {
    start(mode, kLoad);
    if (mode != Mode::kNone) m().set_cbit(cbit);
    g().w32(kBootParams + 0x230, 0x200000);  // kernel_alignment
    g().w32(kBootParams + 0x260, kInitSize);
    g().set_reg(UC_X86_REG_ESI, kBootParams);
    g().set_reg(UC_X86_REG_ESP, 0x9000);
    hw::sim::queue_rdrand({0x13572468, 0x24681357});
    // The run counts as returned when it reaches the 64-bit entry in the image as loaded; a limit
    // of two halts ends it otherwise.
    return g().run(kLoad, g().at("image_entry64"), 2);
  }
  u64 page_tables() const {
    const u64 output = 0x1000000;  // the load address aligned, at least 16 MiB
    // The tables are expected in a copy of the image that ends at the top of the init area, not at
    // kLoad: 0x1000000 + 0x4000000 = 0x5000000, minus the image's span, plus the offset of
    // boot_pgt_area.
    return output + kInitSize - image().memory_span() +
           image().symbol("boot_pgt_area");
  }
};

TEST_F(Entry32, EncryptionBitInEveryEntryAndTheStatusLowWord) {
  // The field upper is the encryption bit as seen from the high word of an entry: position 56 is
  // bit 56 - 32 = 24 there.
  struct Case {
    Mode mode;
    unsigned cbit;
    u32 upper;  // the upper word of every entry
    u32 status_low;
  } cases[] = {
      {Mode::kNone, 0, 0, 0},
      // A position the emulated processor ignores in its walk (on SEV
      // hardware the C-bit is not an address bit either).
      {Mode::kSevEs, 56, 1u << 24, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cbit);
    const Outcome o = enter(c.mode, c.cbit);
    ASSERT_TRUE(o.returned) << o.fault << " at " << std::hex << o.ip;
    if (c.mode == Mode::kSevEs) {
      EXPECT_GT(g().vc_count(), 3u);  // baseline check and C-bit query
    }
    const u64 pgt = page_tables();
    EXPECT_EQ(g().reg(UC_X86_REG_CR3), pgt);
    EXPECT_EQ(g().reg(UC_X86_REG_CR0), 0x80050033u);
    EXPECT_EQ(g().efer() & 0x500, 0x500u);  // long mode active
    // (The processor sets accessed and dirty bits of the entries it used.)
    auto entry = [&](u64 a) { return g().r64(a) & ~u64(0x60); };
    EXPECT_EQ(entry(pgt), (u64(c.upper) << 32) | (pgt + 0x1000) | 0x7);
    for (u64 i = 0; i < 4; ++i)
      EXPECT_EQ(entry(pgt + 0x1000 + i * 8),
                (u64(c.upper) << 32) | (pgt + 0x2000 + i * 0x1000) | 0x7);
    // Four tables of 512 entries map 2048 * 2 MiB = 4 GiB; the last entry has the address
    // 0xFFE00000. Mismatches are counted so that a wrong bit gives one failure and not 2048.
    unsigned bad = 0;
    for (u64 j = 0; j < 2048; ++j)
      if (entry(pgt + 0x2000 + j * 8) !=
          ((u64(c.upper) << 32) | (j * 2 * MiB) | 0x183))
        ++bad;
    EXPECT_EQ(bad, 0u);
    // The fifth entry stays empty: the map ends at 4 GiB.
    EXPECT_EQ(g().r64(pgt + 0x1000 + 4 * 8), 0u);
    // This is a 64-bit read, so the high word has to be zero too.
    EXPECT_EQ(g().r64(g().at("sev_status_value")), c.status_low);
    // The self-test ran exactly when there is an encryption bit.
    EXPECT_EQ(hw::sim::rdrand_calls(), c.status_low ? 2u : 0u);
    EXPECT_THAT(o.terminations, IsEmpty());
  }
}

TEST_F(Entry32, PositionTheTablesCannotCarryEndsTheGuest) {
  const Outcome o = enter(Mode::kSevEs, 31);
  EXPECT_FALSE(o.returned);
  // The guest asks to terminate again after waking from HLT, so the limit of two halts gives two
  // requests.
  EXPECT_THAT(o.terminations,
              ElementsAre(Termination{0, 0}, Termination{0, 0}));
  // The first entry of the top table is still zero: the guest ended before the tables were filled
  // in.
  EXPECT_EQ(g().r64(page_tables()), 0u);
}

}  // namespace
