// Runs the image's own exception entry stubs (renamed copies of the boot64
// object) on the host: a fake exception frame goes in, the test handler
// checks what the stub saved, changes the frame, and the stub's IRETQ
// brings the changed registers back.
#include <gtest/gtest.h>

#include <cstring>

#include "pt_regs.h"

extern "C" {
void test_pf_entry_stub();
void test_nmi_entry_stub();
void test_vc_entry_stub_first();
void test_vc_entry_stub_full();
void fake_exception(void (*stub)(), u64 error_code, int push_error_code,
                    u64* registers);
}

namespace {

struct Seen {
  int handler = -1;
  pt_regs frame{};
  u64 error_code = ~0ull;
} seen;

// The stubs do not align the stack; the test handlers realign for SSE.
#define TEST_HANDLER(name, id)                                   \
  extern "C" __attribute__((force_align_arg_pointer)) void name( \
      pt_regs* regs, u64 error_code) {                           \
    seen.handler = id;                                           \
    std::memcpy(&seen.frame, regs, sizeof *regs);                \
    seen.error_code = error_code;                                \
    regs->ax = 0xa0a0a0a0a0a0a0a0ull;                            \
    regs->r15 = 0x1515151515151515ull;                           \
    regs->di = 0xd1d1d1d1d1d1d1d1ull;                            \
  }
TEST_HANDLER(test_pf_handler, 14)
TEST_HANDLER(test_nmi_handler, 2)
TEST_HANDLER(test_vc_first_handler, 29)
TEST_HANDLER(test_vc_full_handler, 30)

TEST(EntryStubs, SaveAFrameCallTheirHandlerAndResumeWithItsChanges) {
  struct Case {
    const char* name;
    void (*stub)();
    int handler;
    bool cpu_pushes_error_code;
    u64 error_code;
  } cases[] = {
      {"pf", test_pf_entry_stub, 14, true, 0x12},
      {"nmi", test_nmi_entry_stub, 2, false, 0},
      {"vc_first", test_vc_entry_stub_first, 29, true, 0x72},
      {"vc_full", test_vc_entry_stub_full, 30, true, 0x7b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u64 regs[15];
    for (int i = 0; i < 15; ++i) regs[i] = 0x1000000000000000ull * (i + 1) + i;
    u64 before[15];
    std::memcpy(before, regs, sizeof regs);
    seen = Seen{};
    fake_exception(c.stub, c.error_code, c.cpu_pushes_error_code, regs);

    EXPECT_EQ(seen.handler, c.handler);
    EXPECT_EQ(seen.error_code, c.error_code);
    EXPECT_EQ(seen.frame.orig_ax, c.error_code);
    // The frame holds the interrupted registers in pt_regs order.
    u64 saved[15];
    std::memcpy(saved, &seen.frame, sizeof saved);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(saved[i], before[i]) << "slot " << i;
    u16 cs, ss;
    asm("mov %%cs, %0; mov %%ss, %1" : "=r"(cs), "=r"(ss));
    EXPECT_EQ(seen.frame.cs, cs);
    EXPECT_EQ(seen.frame.ss, ss);
    EXPECT_EQ(seen.frame.sp % 16, 0u);

    // The handler's changes come back; everything else is as it was.
    for (int i = 0; i < 15; ++i) {
      u64 want = before[i];
      if (i == 0) want = 0x1515151515151515ull;   // r15
      if (i == 10) want = 0xa0a0a0a0a0a0a0a0ull;  // ax
      if (i == 14) want = 0xd1d1d1d1d1d1d1d1ull;  // di
      EXPECT_EQ(regs[i], want) << "register " << i;
    }
  }
}

}  // namespace
