// The fake firmware's memory-acceptance protocol through the call layer, for
// the tests of its caller.
#include <gtest/gtest.h>

#include "efi/vendor_protocols.h"
#include "fake_vendor_protocols.h"
#include "firmware_services.h"
#include "firmware_test.h"
#include "protocol_calls.h"

namespace {

// Checks that the fake memory-acceptance protocol can be located once installed and that calls
// through the call layer reach it and bring back its status.
class MemoryAcceptanceFake : public uefi_fake::FirmwareTest {};

TEST_P(MemoryAcceptanceFake, FoundAndCalledWithItsStatus) {
  void* found = nullptr;
  EXPECT_EQ(
      efi_locate_protocol(&UNACCEPTED_MEMORY_PROTOCOL_GUID, nullptr, &found),
      EFI_NOT_FOUND);
  uefi_fake::FakeMemoryAcceptance acceptance(fw(), EFI_DEVICE_ERROR);
  ASSERT_EQ(
      efi_locate_protocol(&UNACCEPTED_MEMORY_PROTOCOL_GUID, nullptr, &found),
      EFI_SUCCESS);
  EXPECT_EQ(found, acceptance.interface);
  EXPECT_EQ(efi_allow_unaccepted_memory(found), EFI_DEVICE_ERROR);
  // The status is read at call time, so a test can change it between calls on the same interface.
  // The failed call counts as well, hence two calls below.
  acceptance.status = EFI_SUCCESS;
  EXPECT_EQ(efi_allow_unaccepted_memory(found), EFI_SUCCESS);
  EXPECT_EQ(acceptance.calls, 2u);
}

UEFI_FAKE_BOTH_WIDTHS(MemoryAcceptanceFake);

}  // namespace
