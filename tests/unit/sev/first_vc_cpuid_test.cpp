// The first-stage #VC handler reached the way the processor reaches it: a
// CPUID of the guest raises #VC on the simulated SEV machine, which runs the
// handler on a frame and resumes at the frame's ip.
#include <sys/mman.h>
#include <unistd.h>

#include "sev_fixture.h"

namespace sevtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FirstVcCpuid : public SevGuest {
 protected:
  sev::SevMachine& start_guest(Mode mode = Mode::kSnp) {
    start(mode).set_vc_handler(first_vc_cpuid_handler);
    return m();
  }
};

TEST_F(FirstVcCpuid, WithoutATableAsksTheHypervisor) {
  for (Mode mode : {Mode::kSevEs, Mode::kSnp}) {
    machine_.reset();
    start_guest(mode);
    hw::sim::set_cpuid(0x8000001F, 0, {0x1B, 0x40000173, 0x1FD, 0x64});
    const hw::CpuidRegs r = hw::cpuid(0x8000001F, 0);
    EXPECT_EQ(r.eax, 0x1Bu);
    EXPECT_EQ(r.ebx, 0x40000173u);
    EXPECT_EQ(r.ecx, 0x1FDu);
    EXPECT_EQ(r.edx, 0x64u);
    EXPECT_THAT(lines(),
                ElementsAre("cpuid 0x8000001f eax", "cpuid 0x8000001f ebx",
                            "cpuid 0x8000001f ecx", "cpuid 0x8000001f edx",
                            "#vc 0x72"));
  }
}

TEST_F(FirstVcCpuid, ResultsAreZeroExtendedAndIpMovesPastCpuid) {
  start_guest();
  hw::sim::set_cpuid(0x80000000, 0, {0x80000028, 0x11, 0x22, 0x33});
  hw::cpuid(0x80000000, 0);
  const pt_regs& f = m().last_vc_frame();
  EXPECT_EQ(f.ax, 0x80000028u);
  EXPECT_EQ(f.bx, 0x11u);
  EXPECT_EQ(f.cx, 0x22u);
  EXPECT_EQ(f.dx, 0x33u);
  // The machine resumes only at ip + 2; other registers are left alone.
  EXPECT_EQ(f.si, sev::SevMachine::kFramePoison);
  EXPECT_EQ(f.r8, sev::SevMachine::kFramePoison);
}

TEST_F(FirstVcCpuid, WithATableAnswersFromItAndItsLiveSource) {
  start_guest();
  copy_cpuid_table({entry(0, 0, 0xD, 1, 2, 3), entry(7, 0, 0, 0x219C07AB, 0, 0),
                    entry(1, 0, 0xA20F10, 0x00020800, 0, 0)});
  hw::sim::set_cpuid(1, 0, {0, 0x05000000, 0, 0x200});
  const hw::CpuidRegs seven = hw::cpuid(7, 0);
  EXPECT_EQ(seven.ebx, 0x219C07ABu);
  EXPECT_THAT(lines(), ElementsAre("#vc 0x72"));

  // Leaf 1 takes its APIC ID and APIC bit from the hypervisor.
  m().trace().clear();
  const hw::CpuidRegs one = hw::cpuid(1, 0);
  EXPECT_EQ(one.eax, 0xA20F10u);
  EXPECT_EQ(one.ebx, 0x05020800u);
  EXPECT_EQ(one.edx, 0x200u);
  EXPECT_EQ(m().trace().count(EventKind::kExchange), 4u);
}

TEST_F(FirstVcCpuid, FailuresEndTheGuest) {
  struct {
    const char* name;
    std::function<void()> arrange;
    u32 fn, subfn;
    Termination end;
  } const cases[] = {
      {"not_a_cpuid_instruction",
       [this] {
         m().set_cpuid_insn({0x0F, 0x0B});
       },
       0,
       0,
       {0, 0}},
      {"other_exit_code",
       [this] { m().set_cpuid_exit_code(0x7B); },
       0,
       0,
       {0, 0}},
      {"subleaf_without_a_table", [] {}, 7, 1, {0, 0}},
      {"wrong_reply_without_a_table",
       [this] {
         m().hypervisor().inject(
             sev::Fault::wrong_code(sev::kCpuidRequest, 0x004, 2));
       },
       1,
       0,
       {0, 0}},
      {"sev_hidden_by_the_highest_extended_leaf",
       [] {
         hw::sim::set_cpuid(0x80000000, 0, {0x8000001E, 0, 0, 0});
       },
       0x80000000,
       0,
       {0, 0}},
      {"sev_hidden_by_leaf_8000001f",
       [] {
         hw::sim::set_cpuid(0x8000001F, 0, {0x1, 51, 0, 0});
       },
       0x8000001F,
       0,
       {0, 0}},
      {"table_cannot_answer_0xd",
       [this] {
         copy_cpuid_table(
             {entry(0, 0, 0xD, 0, 0, 0), entry(0xD, 1, 0, 0, 0, 0)});
       },
       0xD,
       1,
       {0, 0}},
      {"live_query_fails",
       [this] {
         copy_cpuid_table({entry(0, 0, 0xD, 0, 0, 0)});
         m().hypervisor().inject(
             sev::Fault::wrong_code(sev::kCpuidRequest, 0x000, 1));
       },
       1,
       0,
       {1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    reset_guest_state();
    start_guest();
    c.arrange();
    EXPECT_EQ(terminates([&] { hw::cpuid(c.fn, c.subfn); }), c.end);
  }
}

// The exit code is looked at before the bytes at ip: a #VC the handler
// cannot answer ends the guest without a read there, even when nothing at
// ip could be read.
TEST_F(FirstVcCpuid, OtherExitCodesEndTheGuestBeforeIpIsRead) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* unreadable =
      mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  // Port I/O, RDTSC, MSR access, a page-fault intercept, none at all.
  for (u64 exit_code :
       {sev::kExitIoio, sev::kExitRdtsc, u64(0x7C), u64(0x4E), u64(0)}) {
    SCOPED_TRACE(hexs(exit_code));
    machine_.reset();
    reset_guest_state();
    start_guest();
    pt_regs frame{};
    frame.ip = reinterpret_cast<uintptr_t>(unreadable);
    EXPECT_EQ(terminates([&] { m().deliver_vc(exit_code, frame); }),
              (Termination{0, 0}));
  }
  munmap(unreadable, page);
}

TEST_F(FirstVcCpuid, OutsideSevEsCpuidRaisesNoVc) {
  for (Mode mode : {Mode::kNone, Mode::kSev}) {
    machine_.reset();
    start_guest(mode);
    hw::sim::set_cpuid(0, 0, {0xD, 1, 2, 3});
    EXPECT_EQ(hw::cpuid(0, 0).eax, 0xDu);
    EXPECT_THAT(lines(), IsEmpty());
  }
}

}  // namespace
}  // namespace sevtest
