// Tests of the firmware's vendor text and revision.
#include "firmware_quirks.h"
#include "firmware_services.h"

namespace {

// The major number sits in the upper 16 bits, the minor in the lower.
constexpr u32 UEFI_2_0_REVISION = 0x20000;

}  // namespace

bool firmware_vendor_is(const char16_t* expected) {
  const efi_char16_t* vendor = efi_system_info().firmware_vendor;
  if (!vendor) return false;
  for (;; ++vendor, ++expected) {
    // Comparing before testing for the end stops at the shorter text: "App" against "Apple" fails
    // at index 3.
    if (*vendor != *expected) return false;
    if (*expected == 0) return true;
  }
}

bool old_ami_firmware() {
  return efi_system_info().revision <= UEFI_2_0_REVISION &&
         firmware_vendor_is(u"American Megatrends");
}
