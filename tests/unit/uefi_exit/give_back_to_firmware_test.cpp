// give_back_to_firmware ends the image through Exit (32-bit firmware gets
// the status narrowed) and halts for good should Exit return.
#include <gtest/gtest.h>

#include "efi_stub_entry.h"
#include "firmware_test.h"
#include "hwsim.h"

namespace {

using uefi_fake::FirmwareTest;

// A fake Exit service stands in for the firmware's, and give_back_to_firmware is called against
// it. Since that function does not come back to its caller, the tests leave it by exception: the
// fake Exit throws ImageExit carrying the status, and the halt hook throws Halted, which breaks
// out of the endless halt.
struct Halted {};

class GiveBackTest : public FirmwareTest {
 protected:
  void TearDown() override {
    hw::sim::reset();
    FirmwareTest::TearDown();
  }
};

TEST_P(GiveBackTest, ExitEndsTheImageWithTheStatus) {
  efi_handle_t image = fw().new_handle();
  for (efi_status_t status :
       {EFI_UNSUPPORTED, EFI_LOAD_ERROR, efi_status_t{EFI_SUCCESS}}) {
    fw().services.Exit = [&](efi_handle_t h, efi_status_t s, u64 n,
                             efi_char16_t* data) -> efi_status_t {
      EXPECT_EQ(h, image);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(data, nullptr);
      throw uefi_fake::ImageExit{s};
    };
    try {
      give_back_to_firmware(image, status);
      ADD_FAILURE() << "give_back_to_firmware returned";
    } catch (const uefi_fake::ImageExit& exit) {
      EXPECT_EQ(exit.status, status);
    }
    // With 32-bit firmware the recorded raw call is checked too: args[1], Exit's second argument,
    // must hold the narrowed status, while the handler above still sees the full one.
    if (!is64()) {
      ASSERT_FALSE(fw().raw_calls32().empty());
      EXPECT_EQ(fw().raw_calls32().back().args[1], efi_narrow_status(status));
    }
  }
}

TEST_P(GiveBackTest, HaltsWhenExitReturns) {
  fw().services.Exit = [](efi_handle_t, efi_status_t, u64, efi_char16_t*) {
    return EFI_INVALID_PARAMETER;
  };
  hw::sim::set_hlt_hook([] { throw Halted{}; });
  EXPECT_THROW(give_back_to_firmware(fw().new_handle(), EFI_UNSUPPORTED),
               Halted);
}

UEFI_FAKE_BOTH_WIDTHS(GiveBackTest);

}  // namespace
