// The Secure Boot decision and the memory-overwrite request under the fake
// firmware of both widths, from the variables as the firmware holds them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/runtime_services.h"
#include "firmware_status.h"
#include "initrd_fixture.h"
#include "memory_wipe_request.h"
#include "secure_boot_mode.h"

namespace {

constexpr u32 NV = EFI_VARIABLE_NON_VOLATILE;
// Together with the non-volatile bit these make 1 + 2 + 4 = 7, the value the memory-overwrite test
// expects.
constexpr u32 BS_RT =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::u16string MOR = u"MemoryOverwriteRequestControl";

class SecureBootTest : public initrd_test::StubTest {};

TEST_P(SecureBootTest, ModeFromTheVariables) {
  // Attributes default to non-volatile; the cases for the first-stage loader's variable override
  // them where that bit decides the outcome.
  struct Var {
    std::vector<u8> data;
    u32 attributes = NV | BS_RT;
  };
  struct Case {
    const char* what;
    std::optional<Var> secure_boot, setup_mode, mok_state;
    efi_secureboot_mode mode;
  };
  // A missing SecureBoot means disabled, but one of the wrong size means unknown. A missing
  // SetupMode does not stop the mode from being enabled. The first-stage loader's variable turns
  // the mode off when it is one byte, holds 1 and is not non-volatile; otherwise it is ignored and
  // the firmware's own answer stands.
  const std::vector<Case> cases = {
      {"no variables", {}, {}, {}, efi_secureboot_mode_disabled},
      {"Secure Boot on", Var{{1}}, {}, {}, efi_secureboot_mode_enabled},
      {"any value but 0 is on",
       Var{{2}},
       Var{{0}},
       {},
       efi_secureboot_mode_enabled},
      {"Secure Boot off", Var{{0}}, {}, {}, efi_secureboot_mode_disabled},
      {"setup mode", Var{{1}}, Var{{1}}, {}, efi_secureboot_mode_disabled},
      {"Secure Boot larger than a byte",
       Var{{1, 0}},
       {},
       {},
       efi_secureboot_mode_unknown},
      {"first-stage loader off, runtime only",
       Var{{1}},
       {},
       Var{{1}, BS_RT},
       efi_secureboot_mode_disabled},
      {"first-stage loader off, non-volatile",
       Var{{1}},
       {},
       Var{{1}, NV | BS_RT},
       efi_secureboot_mode_enabled},
      {"first-stage loader on",
       Var{{1}},
       {},
       Var{{0}, BS_RT},
       efi_secureboot_mode_enabled},
      {"first-stage loader state larger than a byte",
       Var{{1}},
       {},
       Var{{1, 0}, BS_RT},
       efi_secureboot_mode_enabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Variables set for one case must not be seen by the next, which may count on their absence.
    restart();
    // An empty optional leaves the variable out altogether, which is not the same as setting it to
    // 0.
    auto set = [&](std::u16string_view name, const efi_guid_t& vendor,
                   const std::optional<Var>& v) {
      if (v) fw().set_variable(name, vendor, v->attributes, v->data);
    };
    set(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, c.secure_boot);
    set(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, c.setup_mode);
    set(u"MokSBStateRT", MOK_VENDOR_GUID, c.mok_state);
    EXPECT_EQ(probe_secure_boot_mode(), c.mode);
    // Enabled and unknown each print one line. Disabled prints nothing.
    const char* printed =
        c.mode == efi_secureboot_mode_enabled
            ? "EFI stub: UEFI Secure Boot is enabled.\n"
        : c.mode == efi_secureboot_mode_unknown
            ? "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"
            : "";
    EXPECT_EQ(new_output(), printed);
  }
}

// A read that fails for another reason than a missing variable must not pass for disabled.
TEST_P(SecureBootTest, UnreadableSecureBootIsUnknown) {
  fw().services.GetVariable = [](const efi_char16_t*, const efi_guid_t*, u32*,
                                 u64*, void*) { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(probe_secure_boot_mode(), efi_secureboot_mode_unknown);
  EXPECT_EQ(new_output(),
            "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n");
}

TEST_P(SecureBootTest, MemoryOverwriteRequestedWhereTheVariableExists) {
  struct Case {
    const char* what;
    std::optional<std::vector<u8>> before;
    std::function<efi_status_t()> probe;  // replaces the firmware's answer
    bool written;
  };
  // Only a clear answer that the variable is missing prevents the write. Any other failure of the
  // probe still leads to one, and in the last case that write creates the variable.
  const std::vector<Case> cases = {
      {"no variable", {}, nullptr, false},
      {"variable 0", std::vector<u8>{0}, nullptr, true},
      // Every boot writes it.
      {"variable already 1", std::vector<u8>{1}, nullptr, true},
      {"probe fails otherwise", {}, [] { return EFI_DEVICE_ERROR; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    if (c.before)
      fw().set_variable(MOR, MEMORY_ONLY_RESET_CONTROL_GUID, NV | BS_RT,
                        *c.before);
    std::vector<std::pair<u32, std::vector<u8>>> sets;
    auto set = fw().services.SetVariable;
    // Records the write and then passes it on, so that the firmware's store changes as well. The
    // bytes are copied because the caller's buffer need not outlive the call.
    fw().services.SetVariable = [&, set](const efi_char16_t* n,
                                         const efi_guid_t* v, u32 a, u64 s,
                                         const void* d) {
      const u8* bytes = static_cast<const u8*>(d);
      sets.push_back({a, {bytes, bytes + s}});
      return set(n, v, a, s, d);
    };
    if (c.probe) {
      auto get = fw().services.GetVariable;
      fw().services.GetVariable = [&, get](const efi_char16_t* n,
                                           const efi_guid_t* v, u32* a, u64* s,
                                           void* d) {
        // Compares the text of the name, not the pointer. Reads of other variables go to the saved
        // service.
        if (std::u16string(n) == MOR) return c.probe();
        return get(n, v, a, s, d);
      };
    }
    arm_memory_wipe_request();
    // Looks into the fake's store directly, so it works even where GetVariable has been made to
    // fail.
    const uefi_fake::Variable* after =
        fw().variable(MOR, MEMORY_ONLY_RESET_CONTROL_GUID);
    if (c.written) {
      // One write is expected, also when the variable already holds 1.
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0].first, 7u);
      EXPECT_EQ(sets[0].second, std::vector<u8>{1});
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->attributes, 7u);
      EXPECT_EQ(after->data, std::vector<u8>{1});
    } else {
      // On firmware without the variable the request must not create it.
      EXPECT_TRUE(sets.empty());
      EXPECT_EQ(after, nullptr);
    }
    EXPECT_EQ(new_output(), "");
  }
}

// A missing variable is recognised in both forms 32-bit firmware can give.
TEST_P(SecureBootTest, NotFoundInItsWidenedAnd32BitForms) {
  struct Case {
    efi_status_t status;
    bool on64, on32;
  };
  // EFI_NOT_FOUND is code 14 with the top bit set. In 32 bits that is 0x8000000e, and widened the
  // error bit moves to bit 63. On 64-bit firmware 0x8000000e lacks that bit and is no error code,
  // so it must not match there.
  const std::vector<Case> cases = {
      {EFI_NOT_FOUND, true, true},
      {0x8000000eull, false, true},
      {EFI_NOT_READY, false, false},
      {EFI_SUCCESS, false, false},
  };
  // The width under test picks the expected column.
  for (const Case& c : cases)
    EXPECT_EQ(efi_status_is_not_found(c.status), is64() ? c.on64 : c.on32)
        << std::hex << c.status;
}

UEFI_FAKE_BOTH_WIDTHS(SecureBootTest);

}  // namespace
