// The GHCB MSR protocol against the simulated hypervisor: version
// negotiation, CPUID, hypervisor features, GHCB registration, termination,
// and which exchanges keep the GHCB MSR.
#include <functional>

#include "sev_fixture.h"

namespace sevtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MsrProtocol : public SevGuest {};

// Each row describes one hypervisor: the versions it offers, how its reply is disturbed, and what
// the guest must conclude from it.
struct NegotiationCase {
  const char* name;
  u16 lowest, highest;
  // Empty when the hypervisor answers normally.
  std::optional<sev::Fault> fault;
  bool agreed;
  u16 version;  // negotiated_ghcb_version afterwards (preset to 7)
};
void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class Negotiation : public MsrProtocol,
                    public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(Negotiation, AgreesOnTheHighestCommonVersionOrLeavesItAlone) {
  const NegotiationCase& c = GetParam();
  start(Mode::kSevEs).hypervisor().set_versions(c.lowest, c.highest);
  if (c.fault) m().hypervisor().inject(*c.fault);
  // No row agrees on 7, so this value reveals both a missing store after success and a stray store
  // after failure.
  negotiated_ghcb_version = 7;
  EXPECT_EQ(sev_es_negotiate_protocol(), c.agreed);
  EXPECT_EQ(negotiated_ghcb_version, c.version);
  // A failed negotiation is only reported through the return value. Had the guest ended itself, a
  // terminate line would follow this single exchange.
  EXPECT_THAT(lines(), ElementsAre("sev-info"));
}

// The guest settles on 2 or the hypervisor's highest, whichever is lower, provided that the
// hypervisor's lowest allows it: 1 to 1 gives 1 and 2 to 5 gives 2, while 3 to 5 has nothing in
// common and keeps the preset 7.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Negotiation,
    ::testing::Values(
        NegotiationCase{"one_to_one", 1, 1, {}, true, 1},
        NegotiationCase{"one_to_two", 1, 2, {}, true, 2},
        NegotiationCase{"two_to_five", 2, 5, {}, true, 2},
        NegotiationCase{"three_to_five", 3, 5, {}, false, 7},
        NegotiationCase{"highest_zero", 0, 0, {}, false, 7},
        NegotiationCase{"wrong_reply_code", 1, 2,
                        sev::Fault::wrong_code(sev::kSevInfoRequest, 0x003),
                        false, 7},
        // Bits 12-31 carry the C-bit and more; they are not read.
        NegotiationCase{"junk_below_the_versions", 1, 2,
                        sev::Fault::junk(sev::kSevInfoRequest, 0xFFFFF000),
                        true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills the registers before a query, so that one the code did not write can be recognised.
constexpr u32 kSentinel = 0x5E5E5E5E;

cpuid_leaf question(u32 fn, u32 subfn) {
  return {fn, subfn, kSentinel, kSentinel, kSentinel, kSentinel};
}

TEST_F(MsrProtocol, CpuidAsksForTheFourRegistersInOrder) {
  start(Mode::kSnp);
  // Four different values, so that two swapped registers would show.
  hw::sim::set_cpuid(7, 0, {0x11, 0x22, 0x33, 0x44});
  cpuid_leaf leaf = question(7, 0);
  ASSERT_EQ(msr_protocol_cpuid(&leaf), 0);
  EXPECT_EQ(leaf.eax, 0x11u);
  EXPECT_EQ(leaf.ebx, 0x22u);
  EXPECT_EQ(leaf.ecx, 0x33u);
  EXPECT_EQ(leaf.edx, 0x44u);
  EXPECT_THAT(lines(), ElementsAre("cpuid 0x7 eax", "cpuid 0x7 ebx",
                                   "cpuid 0x7 ecx", "cpuid 0x7 edx"));
  // The requests carry nothing in bits 12-29.
  EXPECT_THAT(m().violations(), IsEmpty());
}

// A request names a leaf and a register but has no room for a subleaf. A non-zero subleaf is
// therefore refused for leaves that depend on it, and ignored for the others.
TEST_F(MsrProtocol, CpuidCannotCarryASubleaf) {
  start(Mode::kSnp);
  struct {
    u32 fn, subfn;
    int rc;
  } const cases[] =
      {
          {0x7, 1, SEV_EINVAL},  {0xD, 2, SEV_EINVAL},
          {0x24, 1, SEV_EINVAL}, {0x8000001D, 3, SEV_EINVAL},
          {0x2, 5, 0},  // leaf 2 has no subleaves: asked anyway
          {0x8000001E, 1, 0},    {0x25, 1, 0},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(hexs(c.fn) + "/" + std::to_string(c.subfn));
    // One machine serves all rows, so without this the exchanges would add up: the row after leaf
    // 2 would count 8 instead of 4.
    m().trace().clear();
    cpuid_leaf leaf = question(c.fn, c.subfn);
    EXPECT_EQ(msr_protocol_cpuid(&leaf), c.rc);
    // Either all four registers are asked for or the refusal comes before the first exchange.
    EXPECT_EQ(m().trace().count(EventKind::kExchange), c.rc ? 0u : 4u);
    if (c.rc) {
      EXPECT_EQ(leaf.eax, kSentinel);
    }
  }
}

TEST_F(MsrProtocol, CpuidStopsAtAWrongReplyKeepingWhatItRead) {
  start(Mode::kSnp);
  hw::sim::set_cpuid(0x80000008, 0, {0x3030, 0x1000, 0x7, 0});
  // The fault hits the third request, the one for ECX, so EAX and EBX have already been stored
  // when the call fails.
  m().hypervisor().inject(sev::Fault::wrong_code(sev::kCpuidRequest, 0x006, 3));
  cpuid_leaf leaf = question(0x80000008, 0);
  EXPECT_EQ(msr_protocol_cpuid(&leaf), SEV_EIO);
  EXPECT_EQ(leaf.eax, 0x3030u);
  EXPECT_EQ(leaf.ebx, 0x1000u);
  EXPECT_EQ(leaf.ecx, kSentinel);
  EXPECT_EQ(leaf.edx, kSentinel);
  // EDX is not asked for once ECX has failed.
  EXPECT_EQ(m().trace().count(EventKind::kExchange), 3u);
}

TEST_F(MsrProtocol, CpuidReadsOnlyTheCodeOfAReply) {
  start(Mode::kSnp);
  hw::sim::set_cpuid(1, 0, {0xA, 0xB, 0xC, 0xD});
  // The register value travels in bits 32-63 of the reply, so junk in bits 12-31 must not reach
  // it.
  m().hypervisor().inject(sev::Fault::junk(sev::kCpuidRequest, 0xFFFFF000));
  cpuid_leaf leaf = question(1, 0);
  ASSERT_EQ(msr_protocol_cpuid(&leaf), 0);
  EXPECT_EQ(leaf.eax, 0xAu);
  EXPECT_EQ(leaf.edx, 0xDu);
}

TEST_F(MsrProtocol, HypervisorFeaturesNeedVersionTwoAndTheirReplyCode) {
  start(Mode::kSnp).hypervisor().set_features(0x21);
  // Below version 2 the result is 0 without any exchange.
  negotiated_ghcb_version = 1;
  EXPECT_EQ(get_hv_features(), 0u);
  EXPECT_THAT(lines(), IsEmpty());

  negotiated_ghcb_version = 2;
  EXPECT_EQ(get_hv_features(), 0x21u);
  // A wrong reply code also yields 0, and the 0x21 read just before is not reused: each of the two
  // calls makes its own exchange.
  m().hypervisor().inject(sev::Fault::wrong_code(sev::kFeaturesRequest, 0x082));
  EXPECT_EQ(get_hv_features(), 0u);
  EXPECT_THAT(lines(), ElementsAre("hv-features", "hv-features"));
}

// The reply must carry the right code and also name the page that was asked for. In the second row
// the code is right but the page is 0x8000 instead of 0x7000.
TEST_F(MsrProtocol, GhcbRegistrationTerminatesWhenRefused) {
  constexpr u64 kGhcb = 0x7000;
  struct {
    const char* name;
    std::optional<sev::Fault> fault;
    std::optional<Termination> end;
  } const cases[] = {
      {"accepted", {}, {}},
      {"other_page",
       sev::Fault::replace(sev::kRegisterRequest, 0x8000 | sev::kRegisterReply),
       Termination{1, 0}},
      {"wrong_code", sev::Fault::wrong_code(sev::kRegisterRequest, 0x014),
       Termination{1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own machine, since lines() is compared with the lines of this row alone.
    machine_.reset();
    start(Mode::kSnp);
    if (c.fault) m().hypervisor().inject(*c.fault);
    // An address inside the page is rounded down.
    EXPECT_EQ(terminates([&] { snp_register_ghcb_early(kGhcb + 0x123); }),
              c.end);
    std::vector<std::string> want = {"register 0x7000"};
    if (c.end) want.push_back("terminate 1 0");
    EXPECT_EQ(lines(), want);
  }
}

TEST_F(MsrProtocol, TerminationWritesSetAndReasonAndNeverReturns) {
  start(Mode::kSnp);
  EXPECT_EQ(terminates([] { sev_es_terminate(1, 9); }), (Termination{1, 9}));
  // The reason sits from bit 16, the set from bit 12 and the request code 0x100 below them: 9 <<
  // 16 | 1 << 12 | 0x100.
  EXPECT_EQ(hw::sim::msr(GHCB_MSR), 0x91100u);
  // Out-of-range values are cut to their fields.
  EXPECT_EQ(terminates([] { sev_es_terminate(0x14, 0x102); }),
            (Termination{4, 2}));
  // The set keeps 4 bits and the reason 8, so 0x14 becomes 4 and 0x102 becomes 2. Without the cut,
  // the set would spill into the reason field.
  EXPECT_EQ(hw::sim::msr(GHCB_MSR), 0x24100u);
  EXPECT_EQ(m().termination(), (Termination{4, 2}));
}

// The page-state change and the SVSM call put back what the GHCB MSR held
// (a registered GHCB page survives them); the other exchanges leave their
// reply there.
TEST_F(MsrProtocol, OnlyPageStateChangesAndSvsmCallsKeepTheGhcbMsr) {
  constexpr u64 kRegistered = 0x7000;
  struct {
    const char* name;
    std::function<void()> exchange;
    std::optional<u64> left;  // nullopt: the value held before
  } const cases[] = {
      {"page_state",
       [] { snp_page_state_change(kPage, SNP_PAGE_STATE_SHARED); },
       {}},
      {"svsm_call",
       [] {
         svsm_call call{};
         call.caa = hw::phys<svsm_ca>(kCallingArea);
         call.rax = 0x2;  // an unsupported call: its result does not matter
         svsm_call_via_msr(&call);
       },
       {}},
      {"cpuid",
       [] {
         cpuid_leaf leaf{0, 0, 0, 0, 0, 0};
         msr_protocol_cpuid(&leaf);
       },
       u64(0x4D) << 32 | sev::kCpuidReply},
      {"registration", [] { snp_register_ghcb_early(0x9000); },
       0x9000 | sev::kRegisterReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    start_under_svsm();
    // EDX is asked for last, so its 0x4D is what the CPUID row finds in the upper half of the MSR.
    hw::sim::set_cpuid(0, 0, {0xD, 0, 0, 0x4D});
    // Private but not validated: the page-state row calls the change directly, with no PVALIDATE
    // to rescind the page first.
    m().rmp().set(kPage, kPage + 4096, {true, false});
    // Written after the start-up and right before the exchange, so that a difference found
    // afterwards comes from the exchange.
    hw::sim::set_msr(GHCB_MSR, kRegistered);
    c.exchange();
    EXPECT_EQ(hw::sim::msr(GHCB_MSR), c.left.value_or(kRegistered));
  }
}

}  // namespace
}  // namespace sevtest
