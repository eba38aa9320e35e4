// The full #VC handler: CPUID through the GHCB page and through the SNP
// CPUID table's live source, RDTSC and RDTSCP, the classification of the
// hypervisor's answers, and every way a #VC ends the guest.
#include <sys/mman.h>
#include <unistd.h>

#include "ghcb_fixture.h"

namespace sevtest {
namespace {

using ::testing::IsEmpty;

// CR4.OSXSAVE. XGETBV raises #UD while it is clear, so the handler has to send the reset value 1
// then. The first CPUID case checks this with XCR0 loaded with 7, which must not be sent.
constexpr unsigned long kCr4Osxsave = 1ul << 18;
constexpr u64 kHighJunk = 0xDEAD000000000000ull;

// The instruction bytes are members because a frame carries just their address: they have to stay
// in memory until the handler has decoded them.
class VcHandler : public GhcbGuest {
 protected:
  pt_regs cpuid_frame(u64 ax, u64 cx) {
    pt_regs f = frame_at(cpuid_.data());
    f.ax = ax;
    f.cx = cx;
    return f;
  }
  const InsnBytes cpuid_{0x0F, 0xA2};
  const InsnBytes rdtsc_{0x0F, 0x31};
  const InsnBytes rdtscp_{0x0F, 0x01, 0xF9};
};

TEST_F(VcHandler, CpuidWithoutATableAsksThroughThePage) {
  struct {
    const char* name;
    unsigned long cr4;
    bool shadow_stacks;
    u64 ax, cx;
    u64 xcr0;
    bool xss;
  } const cases[] = {
      {"xcr0_at_reset_without_osxsave", 0, false, 0x80000008, 0, 1, false},
      {"xcr0_read_with_osxsave", kCr4Osxsave, false, 0x80000008, 0, 0x7, false},
      {"xss_for_leaf_d_1_with_shadow_stacks", kCr4Osxsave, true, 0xD, 1, 0x7,
       true},
      {"no_xss_without_shadow_stacks", kCr4Osxsave, false, 0xD, 1, 0x7, false},
      {"no_xss_for_leaf_d_0", kCr4Osxsave, true, 0xD, 0, 0x7, false},
      // The whole registers are compared (and sent).
      {"no_xss_with_high_bits_in_rcx", kCr4Osxsave, true, 0xD, (1ull << 32) | 1,
       0x7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_guest(Mode::kSevEs);
    m().set_cr4(c.cr4);
    m().set_xcr0(0x7);
    m().set_xss(0x1800);
    cpu_capability_record.words[CPU_WORD_LEAF7_ECX] =
        c.shadow_stacks ? kShadowStackBit : 0;
    // The simulated CPUID is keyed by 32-bit leaf and subleaf, so RCX (1 << 32) | 1 is answered as
    // subleaf 1. The four results differ so that swapped registers would show.
    hw::sim::set_cpuid(u32(c.ax), u32(c.cx), {0x3030, 0x11, 0x22, 0x33});

    const pt_regs out = deliver(NAE_CPUID, cpuid_frame(c.ax, c.cx));
    const sev::GhcbCall call = last_call();
    EXPECT_EQ(call.exit_code, NAE_CPUID);
    EXPECT_EQ(call.exit_info_1, 0u);
    EXPECT_EQ(call.exit_info_2, 0u);
    EXPECT_EQ(call.rax, c.ax);
    EXPECT_EQ(call.rcx, c.cx);
    EXPECT_TRUE(call.sent(o::kRax) && call.sent(o::kRcx) &&
                call.sent(o::kXcr0));
    EXPECT_EQ(call.xcr0, c.xcr0);
    // XSS goes along when shadow stacks are on, RAX is 0xD and RCX is 1, all three together. With
    // RCX 0x100000001 the low half matches, but the 64-bit comparison fails and XSS is not sent.
    EXPECT_EQ(call.sent(o::kXss), c.xss);
    if (c.xss) {
      EXPECT_EQ(call.xss, 0x1800u);
    }
    EXPECT_EQ(out.ax, 0x3030u);
    EXPECT_EQ(out.bx, 0x11u);
    EXPECT_EQ(out.cx, 0x22u);
    EXPECT_EQ(out.dx, 0x33u);
    EXPECT_EQ(out.ip, reinterpret_cast<uintptr_t>(cpuid_.data()) + 2);
    EXPECT_THAT(m().violations(), IsEmpty());
  }
}

TEST_F(VcHandler, CpuidFromTheTableTakesLiveValuesThroughThePage) {
  start_guest(Mode::kSnp);
  // The live answers below complete these rows. Leaf 1 EBX is 0x00020800 here and 0x07000000 live,
  // which merges to 0x07020800, and EDX gains 0x200 from the live side.
  copy_cpuid_table({entry(1, 0, 0xA20F10, 0x00020800, 0, 0),
                    entry(0xB, 1, 0x1, 0x2, 0x201, 0)});
  hw::sim::set_cpuid(1, 0, {0, 0x07000000, 0, 0x200});
  hw::sim::set_cpuid(0xB, 0, {0, 0, 0, 0x7});

  // The upper halves are poison: the lookup has to find leaf 1 subleaf 0 from the low 32 bits, and
  // the poison must not show up in the query sent to the hypervisor.
  pt_regs out = deliver(NAE_CPUID, cpuid_frame((kPoison & ~u64(0xFFFFFFFF)) | 1,
                                               kPoison & ~u64(0xFFFFFFFF)));
  EXPECT_EQ(out.ax, 0xA20F10u);
  EXPECT_EQ(out.bx, 0x07020800u) << "the live APIC ID";
  EXPECT_EQ(out.dx, 0x200u);
  // The callback asks for exactly the leaf, never with XSS.
  sev::GhcbCall call = last_call();
  EXPECT_EQ(call.rax, 1u);
  EXPECT_EQ(call.rcx, 0u);
  EXPECT_TRUE(call.sent(o::kXcr0));
  EXPECT_FALSE(call.sent(o::kXss));

  out = deliver(NAE_CPUID, cpuid_frame(0xB, 1));
  EXPECT_EQ(out.dx, 0x7u) << "the live x2APIC ID, asked for subleaf 0";
  call = last_call();
  EXPECT_EQ(call.rax, 0xBu);
  EXPECT_EQ(call.rcx, 0u);
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_THAT(m().violations(), IsEmpty());
}

// CPUID, RDTSC and RDTSCP write 32-bit registers: what the hypervisor
// returns above bit 31 does not reach the guest.
TEST_F(VcHandler, ResultsAreZeroExtended) {
  start_guest(Mode::kSevEs);
  m().ghcb().set_tsc(0x0000001234567890, 0);
  m().ghcb().set_tsc_aux(0x5);
  // The four faults stay in force for all three instructions below. The counter's own low half
  // would be 0x34567890, so 0x99 shows that the value came from the injected field with its upper
  // bits cut off.
  for (unsigned offset : {o::kRax, o::kRbx, o::kRcx, o::kRdx})
    m().ghcb().inject(sev::GhcbFault::field(offset, kHighJunk | 0x99));

  pt_regs out = deliver(NAE_CPUID, cpuid_frame(0x80000008, 0));
  EXPECT_EQ(out.ax, 0x99u);
  EXPECT_EQ(out.bx, 0x99u);
  EXPECT_EQ(out.cx, 0x99u);
  EXPECT_EQ(out.dx, 0x99u);

  out = deliver(NAE_RDTSC, frame_at(rdtsc_.data()));
  EXPECT_EQ(out.ax, 0x99u);
  EXPECT_EQ(out.dx, 0x99u);
  out = deliver(NAE_RDTSCP, frame_at(rdtscp_.data()));
  EXPECT_EQ(out.cx, 0x99u);
}

TEST_F(VcHandler, RdtscAndRdtscpReadTheHypervisorsCounter) {
  start_guest(Mode::kSnp);
  // The second argument is the step between reads: the first returns 0x1234567890, split into EAX
  // 0x34567890 and EDX 0x12, and the second returns 0x1234567990.
  m().ghcb().set_tsc(0x0000001234567890, 0x100);
  m().ghcb().set_tsc_aux(0x5);

  pt_regs f = frame_at(rdtsc_.data());
  pt_regs out = deliver(NAE_RDTSC, f);
  EXPECT_EQ(out.ax, 0x34567890u);
  EXPECT_EQ(out.dx, 0x12u);
  EXPECT_EQ(out.cx, kPoison);
  EXPECT_EQ(out.ip, f.ip + 2);
  EXPECT_EQ(last_call().exit_code, NAE_RDTSC);

  f = frame_at(rdtscp_.data());
  out = deliver(NAE_RDTSCP, f);
  EXPECT_EQ(out.ax, 0x34567990u);
  EXPECT_EQ(out.dx, 0x12u);
  EXPECT_EQ(out.cx, 0x5u);
  EXPECT_EQ(out.ip, f.ip + 3);
  EXPECT_EQ(last_call().exit_code, NAE_RDTSCP);
  EXPECT_THAT(m().violations(), IsEmpty());
}

TEST_F(VcHandler, VerifyExceptionInfo) {
  // The vector is in bits 0-7, the type in bits 8-10 and the error code in bits 32-63; two flags
  // say whether the event and its error code count.
  const u64 gp_event = GHCB_EVENT_VALID | GHCB_EVENT_ERROR_VALID |
                       (GHCB_EVENT_TYPE_EXCEPTION << 8) | X86_VECTOR_GP |
                       (0x18ull << 32);
  const u64 ud_event =
      GHCB_EVENT_VALID | (GHCB_EVENT_TYPE_EXCEPTION << 8) | X86_VECTOR_UD;
  // The low 32 bits of info1 choose the path: 0 is success, 1 asks for the exception described by
  // info2, and 2 fails. So 0xFFFFFFFF00000000 succeeds, while (1 << 32) | 2 fails although info2
  // holds a valid #GP. Under 1, vectors 13 and 6 pass and 14 is refused. The #UD case carries 0x18
  // in the upper half without the error-valid flag and must report error code 0.
  const struct {
    const char* name;
    u64 info1, info2;
    es_result result;
    u64 vector, error_code;
  } cases[] = {
      {"success", 0, 0x1234, ES_OK, 0, 0},
      {"success_high_bits_ignored", 0xFFFFFFFF00000000ull, 0, ES_OK, 0, 0},
      {"gp_with_error_code", 1, gp_event, ES_EXCEPTION, 13, 0x18},
      {"ud_without_error_code", 1, ud_event | (0x18ull << 32), ES_EXCEPTION, 6,
       0},
      {"event_not_valid", 1, gp_event & ~GHCB_EVENT_VALID, ES_VMM_ERROR, 0, 0},
      {"page_fault_vector", 1, (gp_event & ~0xFFull) | 14, ES_VMM_ERROR, 0, 0},
      {"not_an_exception", 1, gp_event & ~(7ull << 8), ES_VMM_ERROR, 0, 0},
      {"nmi_type", 1, (gp_event & ~(7ull << 8)) | (2ull << 8), ES_VMM_ERROR, 0,
       0},
      {"malformed_request", 2, 4, ES_VMM_ERROR, 0, 0},
      {"event_result_in_high_half", 1ull << 32 | 2, gp_event, ES_VMM_ERROR, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function is given the page contents alone, so a zeroed block on the stack serves as the
    // GHCB and no guest is started. Unless the result is ES_EXCEPTION, the fault fields must keep
    // their initial zeros.
    ghcb g{};
    g.save.sw_exit_info_1 = c.info1;
    g.save.sw_exit_info_2 = c.info2;
    es_em_ctxt ctxt{};
    EXPECT_EQ(verify_exception_info(&g, &ctxt), c.result);
    EXPECT_EQ(ctxt.fi.vector, c.vector);
    EXPECT_EQ(ctxt.fi.error_code, c.error_code);
  }
}

TEST_F(VcHandler, EveryFailureEndsTheGuest) {
  const u64 gp_event =
      GHCB_EVENT_VALID | (GHCB_EVENT_TYPE_EXCEPTION << 8) | X86_VECTOR_GP;
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    u64 exit_code;
    std::function<void()> arrange;
    // {1, 5} is expected where the live query behind a CPUID table answer fails; the other
    // failures end with {0, 0}, including a table row that cannot be used.
    Termination end;
    u64 ax = 1, cx = 0;
  };
  const auto none = [] {};
  const Case cases[] = {
      {"mmio_exit", {0x8B, 0x07}, 0x400, none, {0, 0}},
      {"msr_exit", {0x0F, 0x32}, 0x7C, none, {0, 0}},
      {"cpuid_bytes_under_rdtsc", {0x0F, 0xA2}, NAE_RDTSC, none, {0, 0}},
      {"rdtsc_bytes_under_cpuid", {0x0F, 0x31}, NAE_CPUID, none, {0, 0}},
      {"other_modrm_under_rdtscp",
       {0x0F, 0x01, 0xF8},
       NAE_RDTSCP,
       none,
       {0, 0}},
      {"not_port_io_under_ioio", {0x0F, 0xA2}, NAE_IOIO, none, {0, 0}},
      {"undecodable", {0x0F, 0x38, 0xF2, 0xC0}, NAE_CPUID, none, {0, 0}},
      {"secure_tsc_rdtsc",
       {0x0F, 0x31},
       NAE_RDTSC,
       [] { sev_status_value |= 1u << 11; },
       {0, 0}},
      {"secure_tsc_rdtscp",
       {0x0F, 0x01, 0xF9},
       NAE_RDTSCP,
       [] { sev_status_value |= 1u << 11; },
       {0, 0}},
      {"rdtscp_without_rcx",
       {0x0F, 0x01, 0xF9},
       NAE_RDTSCP,
       [this] { m().ghcb().inject(sev::GhcbFault::drop_valid(o::kRcx)); },
       {0, 0}},
      {"rdtsc_without_rdx",
       {0x0F, 0x31},
       NAE_RDTSC,
       [this] { m().ghcb().inject(sev::GhcbFault::drop_valid(o::kRdx)); },
       {0, 0}},
      {"in_without_rax",
       {0xEC},
       NAE_IOIO,
       [this] { m().ghcb().inject(sev::GhcbFault::drop_valid(o::kRax)); },
       {0, 0}},
      {"cpuid_without_rbx",
       {0x0F, 0xA2},
       NAE_CPUID,
       [this] { m().ghcb().inject(sev::GhcbFault::drop_valid(o::kRbx)); },
       {0, 0}},
      // The hypervisor kept the guest's own bits: RAX and RCX stay marked,
      // RBX still is not.
      {"cpuid_without_rbx_guest_bits_kept",
       {0x0F, 0xA2},
       NAE_CPUID,
       [this] {
         m().ghcb().inject(sev::GhcbFault::keep_guest_bits());
         m().ghcb().inject(sev::GhcbFault::drop_valid(o::kRbx));
       },
       {0, 0}},
      {"live_query_without_rbx",
       {0x0F, 0xA2},
       NAE_CPUID,
       [this] {
         // With leaf 1 in the table the handler asks the hypervisor for the live APIC ID in EBX,
         // so the lost RBX hits that inner query and not a plain CPUID exit.
         copy_cpuid_table({entry(1, 0, 0xA20F10, 0x00020800, 0, 0)});
         m().ghcb().inject(sev::GhcbFault::drop_valid(o::kRbx));
       },
       {1, 5}},
      {"live_query_refused",
       {0x0F, 0xA2},
       NAE_CPUID,
       [this] {
         copy_cpuid_table({entry(1, 0, 0xA20F10, 0x00020800, 0, 0)});
         m().ghcb().inject(sev::GhcbFault::error(2, 4));
       },
       {1, 5}},
      {"table_cannot_answer",
       {0x0F, 0xA2},
       NAE_CPUID,
       [this] {
         // Leaf 0xD subleaf 1 without XSAVEC or XSAVES.
         copy_cpuid_table({entry(0xD, 1, 0, 0, 0, 0, 1, 0)});
       },
       {0, 0},
       0xD,
       1},
      {"gp_event_on_out",
       {0xEE},
       NAE_IOIO,
       [this] { m().ghcb().inject(sev::GhcbFault::event(gp_event)); },
       {0, 0}},
      {"error_on_cpuid",
       {0x0F, 0xA2},
       NAE_CPUID,
       [this] { m().ghcb().inject(sev::GhcbFault::error(2, 5)); },
       {0, 0}},
      {"version_the_hypervisor_does_not_speak",
       {0xEE},
       NAE_IOIO,
       [this] { m().hypervisor().set_versions(1, 1); },
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_guest(Mode::kSnp);
    c.arrange();
    const InsnBytes insn(c.bytes);
    pt_regs f = frame_at(insn.data());
    f.ax = c.ax;
    f.cx = c.cx;
    EXPECT_EQ(terminates([&] { deliver(c.exit_code, f); }), c.end);
    // The table copy is a global that three cases fill. A leaf 1 row left in it would send a later
    // CPUID case down the table path, where a refused query ends with {1, 5} and not the {0, 0}
    // that error_on_cpuid expects.
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
  }
}

// An exception intercept is not emulated: the guest ends before the
// instruction is read (here it could not be: its page is inaccessible).
TEST_F(VcHandler, ExceptionInterceptReadsNoInstruction) {
  const long size = sysconf(_SC_PAGESIZE);
  // A read through this address raises SIGSEGV, so the test would crash if the handler fetched a
  // byte before it looked at the exit code.
  void* p = mmap(nullptr, size_t(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Exception intercepts are 0x40 plus the vector: 0x41 is vector 1, 0x4E is the page fault,
  // vector 14, and 0x5F is vector 31, the last of the range.
  for (u64 exit_code : {0x40ull, 0x41ull, 0x4Eull, 0x5Full}) {
    SCOPED_TRACE(hexs(exit_code));
    start_guest(Mode::kSevEs);
    EXPECT_EQ(terminates([&] {
                deliver(exit_code, frame_at(static_cast<const u8*>(p)));
              }),
              (Termination{0, 0}));
    EXPECT_THAT(calls(), IsEmpty());
  }
  munmap(p, size_t(size));
}

}  // namespace
}  // namespace sevtest
