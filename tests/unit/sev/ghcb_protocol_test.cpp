// The simulated hypervisor's GHCB page protocol, which the #VC handler's
// tests rely on: requests built by hand in a page, one VMGEXIT each, and
// the answer or refusal the page holds afterwards.
#include "ghcb_fixture.h"

namespace sevtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the simulated hypervisor serves, refuses or faults on calls made through a guest's
// GHCB page. A test starts a guest, lets request() zero the page and write a minimal request, adds
// or spoils fields, and then lets call() hand the page over. Request and answer share that one
// page, so a reference from request() also reads the answer, and a further call needs a fresh
// request first.
class GhcbProtocol : public GhcbGuest {
 protected:
  // A well-formed request for exit_code in the (zeroed) GHCB page.
  ghcb& request(u64 exit_code, u64 info1 = 0, u64 info2 = 0) {
    ghcb& g = page_record();
    // Zeroing also empties the valid bitmap and sets the usage to 0, so no bit or answer of an
    // earlier call survives. Registers the exit code needs are left to the test.
    std::memset(&g, 0, sizeof g);
    g.protocol_version = 2;
    ghcb_set(g, GHCB_SW_EXIT_CODE, exit_code);
    ghcb_set(g, GHCB_SW_EXIT_INFO_1, info1);
    ghcb_set(g, GHCB_SW_EXIT_INFO_2, info2);
    return g;
  }
  void call(u64 gpa = page()) {
    // The exit itself names no page; the hypervisor finds it through this MSR, so the write has to
    // come first.
    hw::wrmsr(GHCB_MSR, gpa);
    hw::vmgexit();
  }
};

TEST_F(GhcbProtocol, AnswersClearTheBitmapAndMarkWhatTheyReturn) {
  start_guest(Mode::kSevEs);
  hw::sim::set_cpuid(0x80000008, 0, {0x3030, 1, 2, 3});
  ghcb& g = request(NAE_CPUID);
  ghcb_set(g, GHCB_RAX, 0x80000008);
  ghcb_set(g, GHCB_RCX, 0);
  call();
  EXPECT_EQ(g.save.sw_exit_info_1, 0u);
  EXPECT_EQ(g.save.rax, 0x3030u);
  EXPECT_EQ(g.save.rdx, 3u);
  // The bitmap has one bit per 8-byte field: bit 63 is RAX, 97 to 99 are RCX, RDX and RBX, 115 and
  // 116 the two exit info fields. Bit 114, the request's exit code, must be gone.
  const u64 answer_bits[2] = {1ull << 63,
                              (7ull << (97 - 64)) | (3ull << (115 - 64))};
  EXPECT_EQ(g.save.valid_bitmap[0], answer_bits[0]);
  EXPECT_EQ(g.save.valid_bitmap[1], answer_bits[1]);
  EXPECT_THAT(m().violations(), IsEmpty());

  // A bit the request does not use is reported.
  request(NAE_RDTSC);
  ghcb_set(g, GHCB_RBX, 0);
  call();
  EXPECT_THAT(m().violations(),
              ElementsAre("valid bit 99 set in a rdtsc request"));
}

TEST_F(GhcbProtocol, MalformedRequestsAreRefusedWithTheirReason) {
  using sev::Refusal;
  const u64 string_out =
      IOIO_STRING | IOIO_DATA_8 | IOIO_ADDR_64 | 0x3F8ull << 16;
  struct {
    const char* name;
    std::function<void(ghcb&)> spoil;
    u64 exit_code, info1, info2;
    Refusal refusal;
  } const cases[] = {
      {"usage", [](ghcb& g) { g.ghcb_usage = 1; }, NAE_RDTSC, 0, 0,
       Refusal::kInvalidUsage},
      {"version", [](ghcb& g) { g.protocol_version = 3; }, NAE_RDTSC, 0, 0,
       Refusal::kInvalidInput},
      {"exit_code_not_marked",
       [](ghcb& g) { g.save.valid_bitmap[1] &= ~(1ull << (114 - 64)); },
       NAE_RDTSC, 0, 0, Refusal::kMissingInput},
      {"cpuid_without_rcx", [](ghcb& g) { ghcb_set(g, GHCB_RAX, 0); },
       NAE_CPUID, 0, 0, Refusal::kMissingInput},
      {"out_without_rax", [](ghcb&) {}, NAE_IOIO,
       IOIO_DATA_8 | IOIO_ADDR_64 | 0x80ull << 16, 0, Refusal::kMissingInput},
      {"two_operand_sizes", [](ghcb& g) { ghcb_set(g, GHCB_RAX, 0); }, NAE_IOIO,
       IOIO_DATA_8 | IOIO_DATA_16 | IOIO_ADDR_64, 0, Refusal::kInvalidInput},
      {"scratch_outside_the_shared_buffer",
       [](ghcb& g) { ghcb_set(g, GHCB_SW_SCRATCH, page() + 0x100); }, NAE_IOIO,
       string_out, 1, Refusal::kInvalidScratch},
      {"count_past_the_shared_buffer",
       [](ghcb& g) {
         // Starting 16 bytes in, size - 15 one-byte items end at 16 + size - 15 = size + 1, one
         // byte too far.
         ghcb_set(g, GHCB_SW_SCRATCH, page() + GHCB_SHARED_BUFFER_OFFSET + 16);
       },
       NAE_IOIO, string_out, GHCB_SHARED_BUFFER_SIZE - 15,
       Refusal::kInvalidScratch},
      {"exit_not_served", [](ghcb&) {}, 0x7C, 0, 0, Refusal::kInvalidInput},
  };
  start_guest(Mode::kSevEs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ghcb& g = request(c.exit_code, c.info1, c.info2);
    c.spoil(g);
    call();
    // A refusal puts 2 in the first info field and its reason in the second; a served call leaves
    // 0 in the first.
    EXPECT_EQ(g.save.sw_exit_info_1, 2u);
    EXPECT_EQ(g.save.sw_exit_info_2, u64(c.refusal));
    EXPECT_EQ(last_call().refusal, c.refusal);
  }
}

TEST_F(GhcbProtocol, UnderSnpOnlyTheRegisteredSharedPageServes) {
  start_guest(Mode::kSnp);
  // Private: the hypervisor cannot read it.
  request(NAE_RDTSC);
  EXPECT_THROW(call(), sev::MachineFault);
  // Shared but not registered.
  m().rmp().set(page(), page() + 4096, {false, false});
  ghcb& g = request(NAE_RDTSC);
  call();
  EXPECT_EQ(g.save.sw_exit_info_2, u64(sev::Refusal::kNotRegistered));
  // Registered.
  snp_register_ghcb_early(page());
  request(NAE_RDTSC);
  call();
  EXPECT_EQ(g.save.sw_exit_info_1, 0u);
  // Another page than the one the guest uses.
  EXPECT_THROW(call(page() + 4096), sev::MachineFault);
}

}  // namespace
}  // namespace sevtest
