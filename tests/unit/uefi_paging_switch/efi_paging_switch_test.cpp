// efi_setup_5level_paging prepares the template copy only on 64-bit firmware
// with LA57; apply_paging_depth picks the new root (a fresh 5-level root over
// the firmware's tables, the firmware's PML4 itself below 4 GiB, a copy of
// it above) and runs the template with interrupts off under switch_gdt.
#include "efi_paging_switch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "confidential_guest.h"
#include "efi/memory_attribute.h"
#include "firmware_test.h"
#include "hwsim.h"
#include "ident_map.h"
#include "kernel_image_protection.h"
#include "paging_depth.h"
#include "stub_option_state.h"

namespace {

using uefi_fake::FirmwareTest;

// A recording stand-in for the memory code's allocator, so the tests choose
// where the pages lie. Weak: it satisfies the reference, so the library's own
// definition is not pulled into this test.
struct AllocCall {
  // `limit` is the highest address the allocation may reach, inclusive.
  u64 size, limit;
};
std::vector<AllocCall> alloc_calls;
u64 alloc_answer;
efi_status_t alloc_status = EFI_SUCCESS;

}  // namespace

EXTERN_C __attribute__((weak)) efi_status_t alloc_pages_below(u64 size,
                                                              u64* address,
                                                              u64 limit) {
  // Logged before the status is looked at, so failing requests are seen too; on failure `*address`
  // is not written.
  alloc_calls.push_back({size, limit});
  if (efi_failed(alloc_status)) return alloc_status;
  *address = alloc_answer;
  return EFI_SUCCESS;
}

namespace {

// Without LA57 the highest basic leaf is 6, so leaf 7 does not exist at all and code has to check
// leaf 0 before reading it. With it, the highest leaf is 0xd and bit 16 of ECX in leaf 7 is set.
void set_la57(bool present) {
  hw::sim::set_cpuid(0, 0, {present ? 0xdu : 6u, 0, 0, 0});
  hw::sim::set_cpuid(7, 0, {0, 0, present ? 1u << 16 : 0u, 0});
}

class SetupTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    hw::sim::reset();
    alloc_calls.clear();
    alloc_status = EFI_SUCCESS;
    // Real, page-aligned memory of two pages, because the code under test copies the template into
    // whatever address the allocator answers.
    alloc_answer =
        reinterpret_cast<uintptr_t>(fw().firmware_alloc(0x2000, 4096));
    depth_switch_page = 0;
    stub_option_state = {};
  }
  void TearDown() override {
    depth_switch_page = 0;
    // It may point to an interface made by this test's firmware, so it is cleared before that
    // firmware is torn down.
    memory_attribute_service = nullptr;
    stub_option_state = {};
    FirmwareTest::TearDown();
  }
};

TEST_P(SetupTest, PreparesTheTemplateOnlyOn64BitFirmwareWithLa57) {
  struct Case {
    bool la57;
    bool no5lvl;
    bool prepared;
  };
  const Case cases[] = {
      {true, false, is64()},
      {true, true, is64()},  // "no5lvl" does not save the pages
      {false, false, false},
  };
  for (const Case& c : cases) {
    alloc_calls.clear();
    // Cleared in each round, or the address from an earlier case would pass for a result of this
    // one.
    depth_switch_page = 0;
    set_la57(c.la57);
    stub_option_state.no5lvl = c.no5lvl;
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    if (!c.prepared) {
      EXPECT_TRUE(alloc_calls.empty());
      EXPECT_EQ(depth_switch_page, 0u);
      continue;
    }
    ASSERT_EQ(alloc_calls.size(), 1u);
    EXPECT_EQ(alloc_calls[0].size, 0x2000u);
    // Both pages must lie below 4 GiB: changing LA57 means leaving long mode, and 32-bit code can
    // only reach and load 32-bit addresses.
    EXPECT_EQ(alloc_calls[0].limit, 0xffffffffull);
    EXPECT_EQ(depth_switch_page, alloc_answer);
  }
}

TEST_P(SetupTest, AllocationFailureIsReturned) {
  set_la57(true);
  alloc_status = EFI_OUT_OF_RESOURCES;
  // 32-bit firmware never gets as far as the allocator, so its refusal does not matter there.
  EXPECT_EQ(efi_setup_5level_paging(),
            is64() ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
  EXPECT_EQ(depth_switch_page, 0u);
}

UEFI_FAKE_BOTH_WIDTHS(SetupTest);

// Only 64-bit firmware gets the copy.
class SetupTest64 : public SetupTest {};
INSTANTIATE_TEST_SUITE_P(Width, SetupTest64,
                         ::testing::Values(uefi_fake::Width::x64),
                         [](const auto& info) {
                           return uefi_fake::width_name(info.param);
                         });

TEST_P(SetupTest64, CopyIsAimedAtItselfPaddedAndMadeExecutable) {
  set_la57(true);
  std::vector<u64> executable;
  memory_attribute_service =
      fw().make_interface<efi_memory_attribute_protocol>([&](auto* p) {
        fw().bind(p->SetMemoryAttributes, "SetMemoryAttributes",
                  [&](void*, u64 base, u64 length, u64) {
                    executable.push_back(base);
                    executable.push_back(length);
                    return EFI_SUCCESS;
                  });
        // Accepted but not recorded; only the attributes being set are checked below.
        fw().bind(p->ClearMemoryAttributes, "ClearMemoryAttributes",
                  [](void*, u64, u64, u64) { return EFI_SUCCESS; });
      });
  u8* page = reinterpret_cast<u8*>(alloc_answer);
  // A filler that differs from the 0x90 padding, so bytes the code did not write stand out.
  std::memset(page, 0xee, 0x2000);
  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);

  std::vector<u8> want(depth_switch_stub,
                       depth_switch_stub + DEPTH_SWITCH_CODE_SIZE);
  // The template jumps to an absolute 32-bit address inside its own copy, which is known only once
  // the page is allocated: page address plus return offset, stored in the jump slot.
  const u32 target =
      DEPTH_SWITCH_RETURN_OFFSET + static_cast<u32>(alloc_answer);
  std::memcpy(want.data() + depth_switch_jump_slot, &target, 4);
  // The rest of the code page is filled with 0x90, the one-byte no-op.
  want.resize(0x1000, 0x90);
  EXPECT_EQ(std::vector<u8>(page, page + 0x1000), want);
  EXPECT_EQ(page[0x1000], 0xee);  // page 1 is built later
  // One base and length pair: a single call that covers the code page and leaves out the page for
  // the new root.
  EXPECT_EQ(executable, (std::vector<u64>{alloc_answer, 0x1000}));
}

// ---- apply_paging_depth, on simulated physical memory ----

struct Switch {
  // The processor state at the moment the template would be entered.
  u64 code, new_root;
  bool interrupts;
  hw::sim::IdtRegister gdt;
};
std::vector<Switch> switches;

// Takes the place of running the template and leaves the same result behind: the new root in CR3
// and LA57 flipped. The exclusive or serves both directions, 4 to 5 levels and back.
void record_switch(u64 code, u64 new_root) {
  switches.push_back(
      {code, new_root, hw::sim::interrupts_enabled(), hw::sim::gdt_register()});
  hw::write_cr3(new_root);
  hw::write_cr4(hw::read_cr4() ^ CR4_LA57);
}

class ApplyTest : public ::testing::Test {
 protected:
  static constexpr u64 PAGES = 0x80000;             // the two pages
  // Bit 47 lies inside the 52-bit address mask set in SetUp, so masking an entry with
  // phys_addr_mask alone would leave it in the address.
  static constexpr u64 ENC = 1ull << 47;            // the encryption bit
  static constexpr u64 LOW_ROOT = 0x200000;         // firmware root
  static constexpr u64 LOW_PML4 = 0x300000;         // below 4 GiB
  static constexpr u64 HIGH_PML4 = 0x123456000ull;  // above 4 GiB

  void SetUp() override {
    hw::sim::reset();
    // 8 GiB, so that HIGH_PML4, at about 4.6 GiB, is backed by memory as well.
    arena_ = std::make_unique<hw::sim::PhysArena>(8ull << 30);
    // These are globals of the code under test, put back in TearDown so that other tests see their
    // own values.
    saved_mask_ = phys_addr_mask;
    saved_enc_ = encryption_mask;
    phys_addr_mask = (1ull << 52) - 1;
    encryption_mask = ENC;
    depth_switch_page = PAGES;
    stub_option_state = {};
    switches.clear();
    set_depth_switch_runner(record_switch);
    hw::sti();
    std::memset(hw::phys<u8>(PAGES + 0x1000), 0xee, 0x1000);
  }
  void TearDown() override {
    set_depth_switch_runner(nullptr);
    phys_addr_mask = saved_mask_;
    encryption_mask = saved_enc_;
    depth_switch_page = 0;
    stub_option_state = {};
    arena_.reset();
    hw::sim::reset();
  }
  u64* table(u64 address) { return hw::phys<u64>(address); }

  std::unique_ptr<hw::sim::PhysArena> arena_;
  u64 saved_mask_ = 0, saved_enc_ = 0;
};

TEST_F(ApplyTest, FourToFiveLevelsPutsTheFirmwareTablesUnderANewRoot) {
  hw::sim::set_cr(4, 0x20);  // PAE, LA57 off
  // The root comes with the encryption bit and two cache control flags (0x18), none of which may
  // end up in the address used.
  hw::sim::set_cr(3, LOW_ROOT | ENC | 0x18);
  apply_paging_depth();
  ASSERT_EQ(switches.size(), 1u);
  const Switch& s = switches[0];
  EXPECT_EQ(s.code, PAGES);
  EXPECT_EQ(s.new_root, PAGES + 0x1000);
  EXPECT_FALSE(s.interrupts);
  // Three descriptors of 8 bytes, less one: 24 - 1 = 0x17.
  EXPECT_EQ(s.gdt.limit, 0x17);
  EXPECT_EQ(s.gdt.base, hw::phys_addr(switch_gdt));
  const u64* root = table(PAGES + 0x1000);
  // The firmware's root becomes entry 0, which covers the same addresses as before. 0x67 is
  // present, writable, user, accessed and dirty.
  EXPECT_EQ(root[0], LOW_ROOT | 0x67);
  // SetUp filled this page with 0xee, so zeros here prove that it was cleared.
  for (int i = 1; i < 512; ++i) ASSERT_EQ(root[i], 0u) << "entry " << i;
  EXPECT_TRUE(hw::read_cr4() & CR4_LA57);
}

TEST_F(ApplyTest, FiveToFourLevelsTakesThePml4OrACopyOfIt) {
  struct Case {
    u64 pml4;
    u64 new_root;
  };
  // CR3 is loaded from 32-bit code, which cannot hold an address above 4 GiB; a table up there has
  // to be copied into the second page first.
  const Case cases[] = {{LOW_PML4, LOW_PML4}, {HIGH_PML4, PAGES + 0x1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pml4);
    switches.clear();
    stub_option_state.no5lvl = 1;
    hw::sim::set_cr(4, 0x20 | CR4_LA57);
    hw::sim::set_cr(3, LOW_ROOT | ENC);
    // The 4-level root is found through entry 0 of the 5-level one, whose flags and encryption bit
    // have to be stripped.
    table(LOW_ROOT)[0] = c.pml4 | ENC | 0x63;
    // Every entry differs (entry 2 is 0x20e3), so a partial or shifted copy fails the comparison.
    for (int i = 0; i < 512; ++i) table(c.pml4)[i] = 0x1000u * i + 0xe3;
    std::memset(hw::phys<u8>(PAGES + 0x1000), 0xee, 0x1000);
    apply_paging_depth();
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].new_root, c.new_root);
    EXPECT_FALSE(switches[0].interrupts);
    if (c.new_root != c.pml4)
      EXPECT_EQ(std::memcmp(table(c.new_root), table(c.pml4), 0x1000), 0);
    else
      EXPECT_EQ(*hw::phys<u8>(PAGES + 0x1000), 0xee);  // page 1 unused
  }
}

TEST_F(ApplyTest, NothingHappensAtTheRightDepthOrWithoutPages) {
  struct Case {
    bool la57;
    bool no5lvl;
    u64 pages;
  };
  // In the last row 5 levels are wanted but no pages were prepared, so the depth stays as it is.
  const Case cases[] = {
      {true, false, PAGES},  // already 5-level
      {false, true, PAGES},  // already 4-level, as asked
      {false, false, 0},     // nothing prepared
  };
  for (const Case& c : cases) {
    hw::sim::set_cr(4, 0x20 | (c.la57 ? CR4_LA57 : 0));
    hw::sim::set_cr(3, LOW_ROOT);
    stub_option_state.no5lvl = c.no5lvl;
    depth_switch_page = c.pages;
    apply_paging_depth();
    EXPECT_TRUE(switches.empty());
    // SetUp turned interrupts on, and a call that switches nothing must return with them still on.
    EXPECT_TRUE(hw::sim::interrupts_enabled());
  }
}

}  // namespace
