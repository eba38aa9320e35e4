// The boot GHCB page's life: prepared by the first #VC that reaches the full
// handler (shared, cleared, registered under SEV-SNP), used by every later
// one, and made private and unmapped again by the release before the
// hand-off.
#include "ghcb_fixture.h"

namespace sevtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string P = hexs(hw::phys_addr(stub_ghcb_page));

std::string without_cr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

class GhcbPage : public GhcbGuest {
 protected:
  // The 4 KiB entry that maps the GHCB page (after the split).
  u64 pte() const {
    u64 table = ident_root_table;
    for (int shift : {39, 30, 21})
      table = pgtest::entry(table, (page() >> shift) & 511) &
              pgtest::kAddrBits & ~kCbit;
    return pgtest::entry(table, (page() >> 12) & 511);
  }
  // The page directory entry of the GHCB page's 2 MiB.
  u64 pde_address() const {
    u64 table = ident_root_table;
    for (int shift : {39, 30})
      table = pgtest::entry(table, (page() >> shift) & 511) &
              pgtest::kAddrBits & ~kCbit;
    return table + 8 * ((page() >> 21) & 511);
  }
  void cpuid_vc() { hw::cpuid(0x80000008, 0); }
};

TEST_F(GhcbPage, FirstVcPreparesThePageOnce) {
  for (Mode mode : {Mode::kSevEs, Mode::kSnp}) {
    SCOPED_TRACE(mode == Mode::kSnp ? "snp" : "es");
    start_guest(mode);
    hw::sim::set_cpuid(0x80000008, 0, {0x3030, 0, 0, 0});
    EXPECT_EQ(walk().leaf & kCbit, kCbit);

    cpuid_vc();
    cpuid_vc();
    EXPECT_EQ(stub_ghcb_ptr, page());
    // Shared: the encryption bit is gone from its own 4 KiB entry.
    EXPECT_EQ(walk().leaf_size, 4096u);
    EXPECT_EQ(walk().leaf & kCbit, 0u);
    // Cleared: what the page held before is gone, outside the fields the
    // calls use.
    const ghcb& g = page_record();
    EXPECT_TRUE(std::all_of(std::begin(g.shared_buffer),
                            std::end(g.shared_buffer),
                            [](u8 b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(g.save.reserved_0, g.save.reserved_0 + 0x140,
                            [](u8 b) { return b == 0; }));

    const unsigned registrations = mode == Mode::kSnp ? 1 : 0;
    EXPECT_EQ(m().hypervisor().requests(sev::kRegisterRequest), registrations);
    if (mode == Mode::kSnp) {
      EXPECT_EQ(m().hypervisor().registered_ghcb(), page());
      EXPECT_THAT(lines(), ElementsAre("pvalidate " + P + " rescind",
                                       "psc " + P + " shared", "register " + P,
                                       "ghcb " + P, "#vc 0x72", "ghcb " + P,
                                       "#vc 0x72"));
    } else {
      EXPECT_THAT(lines(), ElementsAre("ghcb " + P, "#vc 0x72", "ghcb " + P,
                                       "#vc 0x72"));
    }
    ASSERT_EQ(calls().size(), 2u);
    for (const sev::GhcbCall& c : calls()) {
      EXPECT_EQ(c.gpa, page());
      EXPECT_EQ(c.protocol_version, 2);
      EXPECT_EQ(c.usage, 0u);
      EXPECT_EQ(c.refusal, sev::Refusal::kNone);
    }
    EXPECT_THAT(m().violations(), IsEmpty());
  }
}

TEST_F(GhcbPage, FailedPreparationEndsTheGuest) {
  // No page is left for splitting the page's 2 MiB mapping.
  start_guest(Mode::kSnp, 3);
  EXPECT_EQ(terminates([&] { cpuid_vc(); }), (Termination{0, 0}));
  EXPECT_EQ(stub_ghcb_ptr, 0u);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(m().hypervisor().requests(sev::kPageStateRequest), 0u);
}

// The page-table code reports the exhausted pool on the console; under
// SEV-ES that port I/O raises #VC inside the preparation, which must end the
// guest rather than prepare again and again.
TEST_F(GhcbPage, VcDuringPreparationEndsTheGuest) {
  start_guest(Mode::kSevEs, 3).set_port_intercept(true);
  EXPECT_EQ(terminates([&] { cpuid_vc(); }), (Termination{0, 0}));
  EXPECT_EQ(stub_ghcb_ptr, 0u);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(com1.tx, "");
}

// A processor not probed yet: the probe's CPUIDs run as nested #VCs at the
// end of the preparation, while no request is being built, so that no later
// feature question inside the handler raises #VC in the middle of one.
TEST_F(GhcbPage, CapabilityProbeRunsWhileThePageIsIdle) {
  cpu_capability_record = {};
  start_guest(Mode::kSevEs).set_port_intercept(true);
  hw::sim::set_cpuid(0, 0, {0xD, 0, 0, 0});
  hw::sim::set_cpuid(1, 0, {0, 0, u32(kRdrandBit), 0});
  hw::sim::set_cpuid(7, 0, {0, 0, u32(kShadowStackBit), 0});
  hw::sim::set_cpuid(0xD, 1, {0xF, 0x340, 0x1800, 0});
  m().set_xss(0x1800);

  // The console's first port access is the first #VC.
  econ_write("ok\n");
  EXPECT_EQ(without_cr(com1.tx), "ok\n");
  EXPECT_EQ(m().ghcb().calls(sev::kExitCpuid).size(), 5u) << "the probe";
  EXPECT_NE(cpu_capability_record.probed, 0);

  // CPUID 0xD subleaf 1 asks whether the processor has shadow stacks.
  InsnBytes cpuid{0x0F, 0xA2};
  pt_regs f = frame_at(cpuid.data());
  f.ax = 0xD;
  f.cx = 1;
  const pt_regs out = deliver(NAE_CPUID, f);
  EXPECT_EQ(out.bx, 0x340u);
  EXPECT_TRUE(last_call().sent(o::kXss));
  EXPECT_EQ(last_call().xss, 0x1800u);
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
  EXPECT_THAT(m().violations(), IsEmpty());
}

TEST_F(GhcbPage, ReleaseWithoutAPageDoesNothing) {
  // Not even the RDRAND check: this processor has none.
  cpu_capability_record.words[CPU_WORD_LEAF1_ECX] = 0;
  for (Mode mode : {Mode::kNone, Mode::kSevEs, Mode::kSnp}) {
    start_guest(mode);
    const u64 leaf = walk().leaf;
    stub_ghcb_release();
    EXPECT_EQ(walk().leaf, leaf);
    EXPECT_THAT(lines(), IsEmpty());
  }
  EXPECT_EQ(com1.tx, "");
}

TEST_F(GhcbPage, ReleaseMakesThePagePrivateThenUnmapsIt) {
  for (Mode mode : {Mode::kSevEs, Mode::kSnp}) {
    SCOPED_TRACE(mode == Mode::kSnp ? "snp" : "es");
    start_guest(mode);
    cpuid_vc();
    const u64 msr = hw::sim::msr(sev::kGhcbMsrIndex);
    m().trace().clear();

    stub_ghcb_release();
    EXPECT_EQ(stub_ghcb_ptr, 0u);
    EXPECT_EQ(pte() & kCbit, kCbit);
    EXPECT_EQ(pte() & kPte4kPresent, 0u);
    EXPECT_EQ(pte() & pgtest::kAddrBits & ~kCbit, page());
    if (mode == Mode::kSnp)
      EXPECT_THAT(lines(), ElementsAre("psc " + P + " private",
                                       "pvalidate " + P + " validate"));
    else
      EXPECT_THAT(lines(), IsEmpty());
    // The MSR and the registration stay as they were.
    EXPECT_EQ(hw::sim::msr(sev::kGhcbMsrIndex), msr);
    EXPECT_EQ(m().hypervisor().registered_ghcb(),
              mode == Mode::kSnp ? page() : 0u);
    EXPECT_EQ(com1.tx, "");
  }
}

TEST_F(GhcbPage, ReleaseFailuresHaltWithTheirMessage) {
  struct {
    const char* name;
    std::function<void()> arrange;
    const char* message;
    bool ptr_kept;
  } const cases[] = {
      {"no_rdrand", [] { cpu_capability_record.words[CPU_WORD_LEAF1_ECX] = 0; },
       "RDRAND instruction not supported - no trusted source of randomness "
       "available\n",
       true},
      {"no_page_to_split_the_mapping_again",
       [this] {
         // The 2 MiB mapping is whole again, and the pool is used up.
         *hw::phys<u64>(pde_address()) =
             (page() & ~u64(0x1FFFFF)) | BOOT_LEAF_FLAGS;
         boot_pgt_pool.pgt_buf_offset = boot_pgt_pool.pgt_buf_size;
       },
       "Can't map GHCB page encrypted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    com1.tx.clear();
    cpu_capability_record.words[CPU_WORD_LEAF1_ECX] = kRdrandBit;
    start_guest(Mode::kSnp);
    cpuid_vc();
    c.arrange();
    m().trace().clear();
    EXPECT_THROW(stub_ghcb_release(), Halted);
    EXPECT_THAT(without_cr(com1.tx), HasSubstr(std::string("\n\n") + c.message +
                                               "\n\n -- System halted"));
    EXPECT_EQ(stub_ghcb_ptr, c.ptr_kept ? page() : 0u);
    // Nothing was given back to the guest's private memory.
    EXPECT_THAT(lines(sev::EventKind::kExchange), IsEmpty());
  }
}

TEST_F(GhcbPage, AddressInPageIgnoresTheOffsetOnly) {
  const struct {
    u64 address;
    bool in;
  } cases[] = {
      {page(), true},           {page() + 0x7FF, true},
      {page() + 0xFFF, true},   {page() - 1, false},
      {page() + 0x1000, false}, {page() | (1ull << 51), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addr_in_stub_ghcb_page(c.address), c.in) << hexs(c.address);
}

}  // namespace
}  // namespace sevtest
