// Page-state changes, page validation (PVALIDATE at VMPL 0, the SVSM above
// it) and the acceptance of a range, against the simulated hypervisor, RMP
// and SVSM.
#include "sev_fixture.h"

namespace sevtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The page address as the trace prints it, for building the expected lines.
const std::string P = hexs(kPage);

class PageState : public SevGuest {};

// PVALIDATE needs a page that is assigned to the guest, so it runs while the page is private:
// before the change on the way to shared, after it on the way back. Swapping either pair would run
// it on a shared page.
TEST_F(PageState, SharedIsRescindThenChangePrivateIsChangeThenValidate) {
  // The page starts out private and validated, which is what gives the first rescind something to
  // undo.
  start(Mode::kSnp);
  psc_page_to_shared(kPage);
  EXPECT_EQ(m().rmp().page(kPage), (sev::Rmp::Page{false, false}));
  psc_page_to_private(kPage);
  EXPECT_EQ(m().rmp().page(kPage), (sev::Rmp::Page{true, true}));
  EXPECT_THAT(
      lines(),
      ElementsAre("pvalidate " + P + " rescind", "psc " + P + " shared",
                  "psc " + P + " private", "pvalidate " + P + " validate"));
  EXPECT_THAT(m().violations(), IsEmpty());
}

// SEV and SEV-ES count as outside too: both functions return without an exchange or a PVALIDATE in
// these modes.
TEST_F(PageState, NothingHappensOutsideSnp) {
  for (Mode mode : {Mode::kNone, Mode::kSev, Mode::kSevEs}) {
    machine_.reset();
    start(mode);
    psc_page_to_shared(kPage);
    psc_page_to_private(kPage);
    EXPECT_THAT(lines(), IsEmpty());
  }
}

// The error fills the upper 32 bits of the reply, and any non-zero value there is a failure,
// including one with only the top bit set. Bits 12-31 are not part of it and must be ignored.
TEST_F(PageState, ReplyNeedsItsCodeAndAZeroError) {
  struct {
    const char* name;
    sev::Fault fault;
    bool ok;
  } const cases[] = {
      {"junk_in_bits_12_to_31",
       sev::Fault::junk(sev::kPageStateRequest, 0xFFFFF000), true},
      {"error_code", sev::Fault::error(sev::kPageStateRequest, 1), false},
      {"error_in_the_top_bit",
       sev::Fault::error(sev::kPageStateRequest, 0x80000000), false},
      {"wrong_code", sev::Fault::wrong_code(sev::kPageStateRequest, 0x014),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    start(Mode::kSnp).hypervisor().inject(c.fault);
    const auto end = terminates([] { psc_page_to_shared(kPage); });
    // A refused page-state change ends with reason 1, whereas a failed validation ends with reason
    // 2.
    EXPECT_EQ(end, c.ok ? std::nullopt
                        : std::optional<Termination>(Termination{1, 1}));
  }
}

TEST_F(PageState, ValidationFailureTerminates) {
  // A page already private and validated: the hypervisor leaves it as it is
  // and PVALIDATE reports no change with the carry flag.
  start(Mode::kSnp);
  // The hypervisor's reply is good here, so only the carry flag reveals that the page was
  // validated before. Accepting that silently would hide a page whose state is not what the guest
  // believes.
  EXPECT_EQ(terminates([] { psc_page_to_private(kPage); }),
            (Termination{1, 2}));
  EXPECT_THAT(lines(),
              ElementsAre("psc " + P + " private",
                          "pvalidate " + P + " validate", "terminate 1 2"));
  // A non-zero result from the instruction.
  machine_.reset();
  // This covers the other direction: the rescind fails, with the same reason 2 as a failed
  // validation.
  start(Mode::kSnp).rmp().fail_pvalidate(1, sev::kRmpFailInput);
  EXPECT_EQ(terminates([] { psc_page_to_shared(kPage); }), (Termination{1, 2}));
}

// The first and last byte of a page are read right after it was validated,
// only when the processor wants it; a rescinded page is never read.
TEST_F(PageState, TouchesFollowValidationOnlyWithTheFlag) {
  for (bool svsm : {false, true}) {
    for (u8 flag : {0, 1}) {
      SCOPED_TRACE(std::string(svsm ? "svsm" : "vmpl0") + " flag " +
                   std::to_string(flag));
      machine_.reset();
      if (svsm)
        start_under_svsm();
      else
        start(Mode::kSnp);
      // Starting as a shared page makes the following call a real change and a real validation,
      // not a no-change failure.
      m().rmp().set(kPage, kPage + 4096, {false, false});
      snp_touch_after_validate = flag;
      psc_page_to_private(kPage);
      psc_page_to_shared(kPage);

      const std::string v = svsm ? "svsm pvalidate " : "pvalidate ";
      // The list grows from 4 lines (VMPL 0, flag 0) to 10 (SVSM, flag 1): each PVALIDATE through
      // the SVSM brings two extra lines ahead of it, and the flag brings two touches.
      std::vector<std::string> want = {"psc " + P + " private"};
      if (svsm) want.insert(want.end(), {"run-vmpl 0", "svsm call 0x1"});
      want.push_back(v + P + " validate");
      // Both touches fall between the validation and the rescind. Offset 4095 is the last byte of
      // the page.
      if (flag)
        want.insert(want.end(), {"touch " + P, "touch " + hexs(kPage + 4095)});
      if (svsm) want.insert(want.end(), {"run-vmpl 0", "svsm call 0x1"});
      want.insert(want.end(), {v + P + " rescind", "psc " + P + " shared"});
      EXPECT_THAT(lines(), ElementsAreArray(want));
      EXPECT_THAT(m().violations(), IsEmpty());
    }
  }
}

TEST_F(PageState, SvsmValidatesOneEntryWithInterruptsOff) {
  start_under_svsm();
  m().rmp().set(kPage, kPage + 4096, {false, false});
  // Both starting states are needed: code that simply enabled interrupts after the call would pass
  // the first round and fail the second.
  for (bool interrupts_on : {true, false}) {
    SCOPED_TRACE(interrupts_on);
    if (interrupts_on)
      hw::sti();
    else
      hw::cli();
    psc_page_to_private(kPage);
    psc_page_to_shared(kPage);
    EXPECT_EQ(hw::sim::interrupts_enabled(), interrupts_on);
  }
  // Two rounds of one validation and one rescind each, so the even calls validate.
  ASSERT_EQ(m().svsm().calls().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const sev::Svsm::Call& call = m().svsm().calls()[i];
    const bool validate = i % 2 == 0;
    EXPECT_EQ(call.in.rax, SVSM_VALIDATE_CALL_ID);
    // The request follows the first 8 bytes of the calling area, and RCX holds its physical
    // address.
    EXPECT_EQ(call.in.rcx, kCallingArea + 8);
    // The OR is zero only if all three registers are.
    EXPECT_EQ(call.in.rdx | call.in.r8 | call.in.r9, 0u);
    // Holds in the first round as well, where the caller had interrupts on.
    EXPECT_FALSE(call.interrupts_enabled);
    EXPECT_TRUE(call.taken);
    // num_entries 1, cur_index 0, then the page with the action bit.
    const u64 entry = kPage | (validate ? 4 : 0);
    std::vector<u8> want = {1, 0, 0, 0, 0, 0, 0, 0};
    // The entry is stored least significant byte first, so its first byte is 4 for a validation
    // and 0 for a rescind.
    for (int b = 0; b < 8; ++b) want.push_back(u8(entry >> (8 * b)));
    EXPECT_EQ(call.request, want);
  }
  // Nothing was registered in this test, so the value put back after the calls is 0.
  EXPECT_EQ(hw::sim::msr(GHCB_MSR), 0u);
}

TEST_F(PageState, SvsmBusyIsRetriedWithTheSameRequest) {
  start_under_svsm();
  m().rmp().set(kPage, kPage + 4096, {false, false});
  // Two busy answers and then a success make three calls in total.
  m().svsm().busy(2);
  psc_page_to_private(kPage);
  const auto& calls = m().svsm().calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    // A retry must send the request again unchanged, since the page has not been processed yet.
    EXPECT_EQ(call.request, calls[0].request);
    EXPECT_EQ(call.in.rax, calls[0].in.rax);
    EXPECT_EQ(call.in.rcx, calls[0].in.rcx);
  }
  EXPECT_EQ(calls[0].out.rax, sev::kSvsmBusy);
  EXPECT_EQ(calls[2].out.rax, sev::kSvsmSuccess);
  EXPECT_EQ(m().rmp().page(kPage), (sev::Rmp::Page{true, true}));
}

TEST_F(PageState, SvsmFailureTerminates) {
  struct {
    const char* name;
    // Applied after the start, because it acts on the machine that the start sets up.
    std::function<void(sev::SevMachine&)> arrange;
  } const cases[] = {
      {"call_left_pending", [](auto& m) { m.svsm().leave_pending(1); }},
      {"run_vmpl_error",
       [](auto& m) {
         m.hypervisor().inject(sev::Fault::error(sev::kRunVmplRequest, 1));
       }},
      {"run_vmpl_wrong_code",
       [](auto& m) {
         m.hypervisor().inject(
             sev::Fault::wrong_code(sev::kRunVmplRequest, 0x016));
       }},
      {"svsm_error",
       [](auto& m) { m.svsm().answer(1, sev::kSvsmInvalidParameter); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    start_under_svsm();
    m().rmp().set(kPage, kPage + 4096, {false, false});
    c.arrange(m());
    // Unlike a busy answer, these failures are not retried, and they share the reason used for a
    // failed PVALIDATE.
    EXPECT_EQ(terminates([] { psc_page_to_private(kPage); }),
              (Termination{1, 2}));
  }
}

// Busy and incomplete both map to SEV_EAGAIN, which tells the caller to try again. Other SVSM
// errors, a failed exchange and a call left pending map to SEV_EINVAL.
TEST_F(PageState, SvsmCallResults) {
  struct {
    const char* name;
    std::function<void(sev::SevMachine&)> arrange;
    int rc;
    // Only the not_taken row replaces this, with 0, so that the untouched RAX looks like success.
    u64 rax = SVSM_VALIDATE_CALL_ID;
  } const cases[] = {
      {"success", [](auto&) {}, 0},
      {"busy", [](auto& m) { m.svsm().busy(1); }, SEV_EAGAIN},
      {"incomplete", [](auto& m) { m.svsm().answer(1, sev::kSvsmIncomplete); },
       SEV_EAGAIN},
      {"other_error",
       [](auto& m) { m.svsm().answer(1, sev::kSvsmUnsupportedCall); },
       SEV_EINVAL},
      // A call the SVSM did not take leaves RAX as it was: 0 looks like
      // success, and only call_pending tells.
      {"not_taken", [](auto& m) { m.svsm().leave_pending(1); }, SEV_EINVAL, 0},
      {"junk_in_bits_12_to_31",
       [](auto& m) {
         m.hypervisor().inject(sev::Fault::junk(sev::kRunVmplRequest, 0xFF000));
       },
       0},
      {"reply_error",
       [](auto& m) {
         m.hypervisor().inject(sev::Fault::error(sev::kRunVmplRequest, 2));
       },
       SEV_EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    start_under_svsm();
    // The call is made directly, without a page-state change, so the page must already be private
    // and still unvalidated for the success row to work.
    m().rmp().set(kPage, kPage + 4096, {true, false});
    c.arrange(m());
    svsm_ca* caa = hw::phys<svsm_ca>(kCallingArea);
    // svsm_call_via_msr does not build the request. The caller fills the calling area first and
    // passes its address in RCX.
    caa->pvalidate.num_entries = 1;
    caa->pvalidate.cur_index = 0;
    caa->pvalidate.entry[0] = svsm_pvalidate_4k(kPage, true);
    svsm_call call{};
    call.caa = caa;
    call.rax = c.rax;
    call.rcx = kCallingArea + 8;
    // An arbitrary marker that must come back in r9_out.
    call.r9 = 0x99;
    EXPECT_EQ(svsm_call_via_msr(&call), c.rc);
    // The registers come back, and call_pending is 0 after every call.
    EXPECT_EQ(call.rax_out, m().svsm().calls().at(0).out.rax);
    EXPECT_EQ(call.r9_out, 0x99u);
    EXPECT_EQ(caa->call_pending, 0);
  }
}

TEST_F(PageState, AcceptanceMakesEveryPagePrivateAndValidated) {
  constexpr u64 kStart = 0x400000, kEnd = kStart + 5 * 4096;
  for (bool svsm : {false, true}) {
    SCOPED_TRACE(svsm ? "svsm" : "vmpl0");
    machine_.reset();
    if (svsm)
      start_under_svsm();
    else
      start(Mode::kSnp);
    // Unaccepted memory belongs to the hypervisor until the guest asks.
    m().rmp().set(kStart - 4096, kEnd + 4096, {false, false});
    snp_touch_after_validate = 1;
    snp_accept_memory(kStart, kEnd);
    for (u64 pa = kStart; pa < kEnd; pa += 4096)
      EXPECT_EQ(m().rmp().page(pa), (sev::Rmp::Page{true, true})) << hexs(pa);
    // The neighbours on both sides stay as they were, which shows that the end address is
    // exclusive.
    EXPECT_EQ(m().rmp().page(kStart - 4096), (sev::Rmp::Page{false, false}));
    EXPECT_EQ(m().rmp().page(kEnd), (sev::Rmp::Page{false, false}));
    // Two touches for each of the five pages.
    EXPECT_EQ(m().trace().count(EventKind::kTouch), 10u);
    EXPECT_THAT(m().violations(), IsEmpty());
  }
}

TEST_F(PageState, AcceptanceCoversEveryPageTheRangeTouches) {
  start(Mode::kSnp);
  m().rmp().set(kPage, kPage + 3 * 4096, {false, false});
  // An empty range does nothing, not even for the page its start lies in.
  snp_accept_memory(kPage, kPage);
  EXPECT_THAT(lines(), IsEmpty());
  // One byte beyond the first page is enough to have the whole second page accepted. The third
  // page stays out.
  snp_accept_memory(kPage, kPage + 4097);
  const std::string next = hexs(kPage + 4096);
  // Each page is finished, change and validation, before the next one is begun.
  EXPECT_THAT(lines(), ElementsAre("psc " + P + " private",
                                   "pvalidate " + P + " validate",
                                   "psc " + next + " private",
                                   "pvalidate " + next + " validate"));
}

TEST_F(PageState, AcceptanceStopsAtAFailedPageStateChange) {
  start(Mode::kSnp);
  m().rmp().set(kPage, kPage + 3 * 4096, {false, false});
  // Error 3 is returned for the second request, so the range fails at its second page.
  m().hypervisor().inject(sev::Fault::error(sev::kPageStateRequest, 3, 2));
  EXPECT_EQ(terminates([] { snp_accept_memory(kPage, kPage + 3 * 4096); }),
            (Termination{1, 1}));
  // The first page was completed before the failure and is not rolled back.
  EXPECT_EQ(m().rmp().page(kPage), (sev::Rmp::Page{true, true}));
}

}  // namespace
}  // namespace sevtest
