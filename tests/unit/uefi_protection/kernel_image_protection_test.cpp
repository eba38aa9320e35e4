// make_range_executable on both roads: read-only and executable through the
// memory attribute protocol (whole pages, failures returned), or plain
// write-back for system and more-reliable memory through the DXE services
// (clipped to the pages of the range, failures only warned about).
#include "kernel_image_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/dxe_services.h"
#include "efi/memory_attribute.h"
#include "firmware_test.h"

namespace {

using uefi_fake::FirmwareTest;

// Runs make_range_executable against fake firmware and compares the attribute calls it makes with
// an expected list. A test first installs one road, the memory attribute protocol or the DXE
// services, then sets the memory map and statuses, then makes the call. The bound functions append
// to the shared `calls` list and answer with set_status or clear_status, while DXE lookups are
// answered from `gcd`. Warnings are checked through the fake console. The tests run on both
// firmware widths.
struct AttributeCall {
  std::string member;
  u64 base, length, attributes;
  bool operator==(const AttributeCall&) const = default;
};
// gtest uses this to show mismatching lists as readable calls, such as Set(0x1000000, 0x2000,
// ...).
std::ostream& operator<<(std::ostream& os, const AttributeCall& c) {
  return os << c.member << "(0x" << std::hex << c.base << ", 0x" << c.length
            << ", 0x" << c.attributes << ")";
}

// One descriptor of the memory map. Types 2 and 5 are the ones the tests expect to be changed; 1
// and 3 must be left alone.
struct Gcd {
  u64 base, length;
  u32 type;
  u64 attributes;
};

class ProtectionTest : public FirmwareTest {
 protected:
  // Both pointers are globals that outlive the fixture. Left set, they would hand
  // NeitherRoadChangesNothing a road from an earlier test.
  void TearDown() override {
    memory_attribute_service = nullptr;
    dxe_services = nullptr;
    FirmwareTest::TearDown();
  }

  // The memory attribute protocol; Set and Clear answer set_status and
  // clear_status.
  void install_protocol() {
    memory_attribute_service =
        fw().make_interface<efi_memory_attribute_protocol>([&](auto* p) {
          fw().bind(p->SetMemoryAttributes, "SetMemoryAttributes",
                    [this](void*, u64 base, u64 length, u64 attributes) {
                      // The call is recorded before the status is returned, so failed calls show
                      // up in `calls` too.
                      calls.push_back({"Set", base, length, attributes});
                      return set_status;
                    });
          fw().bind(p->ClearMemoryAttributes, "ClearMemoryAttributes",
                    [this](void*, u64 base, u64 length, u64 attributes) {
                      calls.push_back({"Clear", base, length, attributes});
                      return clear_status;
                    });
        });
  }

  // DXE services over the descriptors in `gcd`.
  void install_dxe() {
    dxe_services = fw().make_interface<efi_dxe_services_table>([&](auto* t) {
      fw().bind(t->GetMemorySpaceDescriptor, "GetMemorySpaceDescriptor",
                [this](u64 address, void* out) -> efi_status_t {
                  ++lookups;
                  // The count runs over the whole test, not per call. Past 100 the answer is an
                  // error, so a walk that does not advance fails the test instead of hanging it.
                  if (lookups > 100) return EFI_NOT_FOUND;  // a walk stuck
                  // The first match wins. Comparing address - base with the length, after address
                  // >= base, cannot overflow as base + length could. A length of 0 matches every
                  // address from the base up, which lets a test hand out a descriptor that does
                  // not advance.
                  for (const Gcd& g : gcd)
                    if (address >= g.base &&
                        (address - g.base < g.length || !g.length)) {
                      write_descriptor(out, g);
                      return EFI_SUCCESS;
                    }
                  return EFI_NOT_FOUND;
                });
      fw().bind(t->SetMemorySpaceAttributes, "SetMemorySpaceAttributes",
                [this](u64 base, u64 length, u64 attributes) {
                  // Named apart from the protocol's "Set", so a call on the wrong road cannot
                  // compare equal.
                  calls.push_back({"SetGcd", base, length, attributes});
                  return set_status;
                });
    });
  }

  void write_descriptor(void* out, const Gcd& g) {
    auto fill = [&](auto* d) {
      d->BaseAddress = g.base;
      d->Length = g.length;
      // Every capability is offered, so a missing call cannot be put down to memory that lacks the
      // attribute.
      d->Capabilities = ~0ull;
      d->Attributes = g.attributes;
      d->GcdMemoryType = g.type;
    };
    // The descriptor layout depends on the firmware width, so the untyped buffer must be filled
    // through the matching struct.
    if (is64())
      fill(static_cast<efi_gcd_memory_space_descriptor<efi_w64>*>(out));
    else
      fill(static_cast<efi_gcd_memory_space_descriptor<efi_w32>*>(out));
  }

  std::vector<AttributeCall> calls;
  std::vector<Gcd> gcd;
  unsigned lookups = 0;
  efi_status_t set_status = EFI_SUCCESS;
  efi_status_t clear_status = EFI_SUCCESS;
};

TEST_P(ProtectionTest, ProtocolMakesWholePagesReadOnlyAndExecutable) {
  install_protocol();
  struct Case {
    u64 start, size, base, length;
  };
  // The start is rounded down and the end up to 4 KiB pages. For 0x1000fff with size 2, the bytes
  // 0x1000fff and 0x1001000 lie in two pages, giving base 0x1000000 and length 0x2000.
  const Case cases[] = {
      {0x1234567, 1, 0x1234000, 0x1000},  // one byte: its whole page
      {0x1000000, 0x2000, 0x1000000, 0x2000},
      {0x1000fff, 2, 0x1000000, 0x2000},
      {0x10000000, 0x1a00000, 0x10000000, 0x1a00000},
  };
  for (const Case& c : cases) {
    calls.clear();
    EXPECT_EQ(make_range_executable(c.start, c.size), EFI_SUCCESS);
    // The order matters: read-only is set before no-execute is cleared, so a writable, no-execute
    // range is at no point both writable and executable.
    const std::vector<AttributeCall> want = {
        {"Set", c.base, c.length, EFI_MEMORY_RO},
        {"Clear", c.base, c.length, EFI_MEMORY_XP}};
    EXPECT_EQ(calls, want);
  }
}

TEST_P(ProtectionTest, ProtocolFailuresAreReturnedWithTheirWarning) {
  install_protocol();
  set_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(calls.size(), 1u);  // Clear is not tried
  set_status = EFI_SUCCESS;
  clear_status = EFI_UNSUPPORTED;
  EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_UNSUPPORTED);
  // The console keeps the text of both calls, so the two warnings appear in the order the failures
  // were provoked.
  EXPECT_EQ(fw().console_text(),
            "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
            "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_P(ProtectionTest, DxeRoadDropsProtectionOfUsableMemoryOnly) {
  install_dxe();
  struct Case {
    const char* name;
    std::vector<Gcd> map;
    u64 start, size;
    std::vector<AttributeCall> want;
  };
  const u64 WB = EFI_MEMORY_WB, XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO;
  // In "clipped" the range 0xff0800 to 0x1010800 widens to 0xff0000 to 0x1011000; the protected
  // descriptor starts at 0x1000000, which leaves 0x11000 bytes. "both_sides" shows that RO or XP
  // alone is enough to need a change, and that each descriptor gets its own call. The new
  // attributes are WB alone, replacing the old ones. A lookup that finds nothing still ends in
  // success.
  const std::vector<Case> cases = {
      // A plain descriptor, then one with no-execute: only the second,
      // clipped to the range's pages.
      {"clipped",
       {{0, 0x1000000, 2, WB}, {0x1000000, 0x800000, 2, WB | XP}},
       0xff0800,
       0x20000,
       {{"SetGcd", 0x1000000, 0x11000, WB}}},
      {"both_sides",
       {{0, 0x1000000, 5, RO}, {0x1000000, 0x800000, 2, XP}},
       0xfff000,
       0x2000,
       {{"SetGcd", 0xfff000, 0x1000, WB}, {"SetGcd", 0x1000000, 0x1000, WB}}},
      {"other_types_untouched",
       {{0, 0x1000000, 1, XP}, {0x1000000, 0x1000000, 3, RO | XP}},
       0xfff000,
       0x2000,
       {}},
      {"no_descriptor", {}, 0x1000000, 0x1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gcd = c.map;
    calls.clear();
    EXPECT_EQ(make_range_executable(c.start, c.size), EFI_SUCCESS);
    EXPECT_EQ(calls, c.want);
  }
}

TEST_P(ProtectionTest, DxeRoadWarnsOnceAndSucceeds) {
  install_dxe();
  // Both descriptors overlap the range and need a change, yet one call is expected: the walk ends
  // at the first failure.
  gcd = {{0, 0x1000000, 2, EFI_MEMORY_XP},
         {0x1000000, 0x1000000, 2, EFI_MEMORY_XP}};
  set_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(make_range_executable(0xfff000, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(calls.size(), 1u);
  // The printed end is exclusive: 0xfff000 plus one page. The status is EFI_ACCESS_DENIED in its
  // 64-bit form (top bit plus 15), expected on 32-bit firmware as well.
  EXPECT_EQ(fw().console_text(),
            "EFI stub: WARNING: Unable to unprotect memory range "
            "[00fff000,01000000]: 800000000000000f\r\n");
}

// A descriptor that does not move the walk on ends it (a firmware answer
// of length 0 would otherwise keep it asking forever).
TEST_P(ProtectionTest, DxeWalkStopsAtADescriptorThatDoesNotAdvance) {
  install_dxe();
  // The fake matches this empty descriptor at the range's start. Were it not matched, the walk
  // would end on EFI_NOT_FOUND and the test would prove nothing.
  gcd = {{0x1000000, 0, 2, EFI_MEMORY_XP}};
  EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(lookups, 1u);
}

// No road is installed here, so both globals are null; that counts as success, without a single
// firmware call.
TEST_P(ProtectionTest, NeitherRoadChangesNothing) {
  EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_SUCCESS);
  EXPECT_TRUE(fw().calls().empty());
}

UEFI_FAKE_BOTH_WIDTHS(ProtectionTest);

}  // namespace
