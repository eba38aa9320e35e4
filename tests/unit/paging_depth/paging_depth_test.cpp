/*
 * Runs the code that settles on 4- or 5-level paging against simulated control registers and
 * CPUID, with a heap arena standing in for physical memory. The fixture builds boot parameters, a
 * BIOS data area and patterned low memory. A test then sets the processor, command line and
 * running root before it calls settle_paging_depth, or asks for the switch area's address alone.
 * The real mode-switch code can't run in a host process, so a runner records the two-page area in
 * the shared variable run and imitates the register changes. The last tests check the template's
 * bytes and disassembly.
 */
#include "paging_depth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "boot/bootparam.h"
#include "boot_pgtable.h"
#include "cmdline.h"
#include "confidential_guest.h"
#include "hwsim.h"
#include "ident_map.h"
#include "test_programs.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 kBootParams = 0x200000;
constexpr u64 kCmdline = 0x201000;
constexpr u64 kPml4 = 0x300000;  // the running 4-level root
constexpr u64 kPml5 = 0x310000;  // the running 5-level root
// The 4-level table that entry 0 of the 5-level root points to, and so the one that must survive a
// switch down to 4 levels.
constexpr u64 kPml4Under5 = 0x320000;
constexpr u64 kRootPage = 0x400000;  // the image's boot_root_page
// CPUID leaf 7, subleaf 0, ECX bit 16.
constexpr u64 kCpuLa57 = 1u << 16;

// Puts back the 4-level values: the top-level index starts at bit 39 and the p4d level is folded
// to one entry. The globals outlive a test, so an earlier choice of 5 levels would otherwise leak
// into the next one.
void reset_depth_globals() {
  five_level_paging = 0;
  top_level_shift = 39;
  p4d_entries = 1;
  trampoline_32bit = 0;
}

// Leaf 7 is filled in even when max_leaf is below 7, which lets a test check that the bit is
// disregarded when leaf 0 doesn't report that leaf.
void set_cpu(u32 max_leaf, bool la57) {
  hw::sim::set_cpuid(0, 0, {max_leaf, 0, 0, 0});
  hw::sim::set_cpuid(7, 0, {0, 0, la57 ? u32(kCpuLa57) : 0u, 0});
}

// What the stand-in processor saw when the copied template ran.
struct SwitchRun {
  int calls = 0;
  u64 code = 0, root = 0;
  std::vector<u8> area;  // both pages at the time of the call
} run;

// Replaces the jump into the copied code. The area has to be saved during the call, because low
// memory is expected to hold its old contents again once settle_paging_depth returns.
void recording_runner(u64 code, u64 new_root) {
  ++run.calls;
  run.code = code;
  run.root = new_root;
  // The code occupies the second page, so stepping back from it gives the area's start: code at
  // 0x9e000 means an area at 0x9d000.
  const u8* area = hw::phys<u8>(code - DEPTH_SWITCH_CODE_PAGE);
  run.area.assign(area, area + DEPTH_SWITCH_AREA_SIZE);
  hw::write_cr3(new_root);
  // Toggling the bit, as the template's btc does, serves both directions. A needless call would
  // therefore leave the wrong depth in CR4, where the tests see it.
  hw::write_cr4(hw::read_cr4() ^ CR4_LA57);
}

u64 le64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}

class PagingDepth : public ::testing::Test {
 protected:
  PagingDepth() : arena_(8 * MiB) {}
  // Tests with case loops call this again for each case, so it must rebuild the whole state and
  // not rely on a fresh fixture. bp_ has to be set before set_cmdline, which writes through it.
  void SetUp() override {
    hw::sim::reset();
    hw::sim::set_phys_base(arena_.data());
    std::memset(arena_.data(), 0, arena_.size());
    reset_depth_globals();
    encryption_mask = 0;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK;
    run = SwitchRun{};
    set_depth_switch_runner(recording_runner);
    bp_ = hw::phys<boot_params>(kBootParams);
    set_cmdline("console=ttyS0");
    hw::sim::set_cr(3, kPml4);
    // Low memory as a BIOS leaves it: 639 KiB of base memory, an EBDA at
    // 0x9fc00, a recognisable pattern everywhere else.
    for (u64 a = 0x500; a < 0xa0000; ++a)
      *hw::phys<u8>(a) = static_cast<u8>(a * 7 + 3);
    // Both values name the same address: 639 KiB is 0x9fc00, and segment 0x9fc0 times 16 is
    // 0x9fc00.
    set_bda(639, 0x9fc0);
  }
  void TearDown() override {
    set_depth_switch_runner(nullptr);
    reset_depth_globals();
    encryption_mask = 0;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK;
    // The pointer leads into the arena, which is destroyed with the fixture.
    active_boot_params = nullptr;
    hw::sim::reset();
  }
  // Null stands for a loader that passed no command line, which differs from an empty string at a
  // valid address.
  void set_cmdline(const char* line) {
    if (!line) {
      bp_->hdr.cmd_line_ptr = 0;
      return;
    }
    std::strcpy(hw::phys<char>(kCmdline), line);
    bp_->hdr.cmd_line_ptr = kCmdline;
  }
  // Writes the BIOS data area's words for base memory in KiB (0x413) and the EBDA's real-mode
  // segment (0x40e). memcpy is used because 0x413 is an odd address.
  void set_bda(u16 base_kb, u16 ebda_segment) {
    std::memcpy(hw::phys<u8>(0x413), &base_kb, 2);
    std::memcpy(hw::phys<u8>(0x40e), &ebda_segment, 2);
  }
  void add_e820(u64 start, u64 size, u32 type) {
    boot_e820_entry& e = bp_->e820_table[bp_->e820_entries++];
    e.addr = start;
    e.size = size;
    e.type = type;
  }
  std::vector<u8> low_memory() {
    return std::vector<u8>(arena_.data(), arena_.data() + MiB);
  }

  hw::sim::PhysArena arena_;
  boot_params* bp_ = nullptr;
};

// Every combination of the command line, the processor and the depth it
// runs at: the globals follow the choice, and the switch runs exactly when
// the running depth differs from it.
TEST_F(PagingDepth, ChoosesTheDepthAndSwitchesOnlyWhenItDiffers) {
  struct Line {
    const char* text;
    bool no5lvl;
  } lines[] = {{nullptr, false},        {"", false},
               {"no5lvl", true},        {"quiet no5lvl root=/dev/sda", true},
               {"no5lvl=1", false},     {"xno5lvl", false},
               {"console=ttyS0", false}};
  // la57 is the raw bit in leaf 7 and has_la57 the answer expected from it. With a maximum leaf of
  // 6 the bit is set but must not count.
  struct Cpu {
    u32 max_leaf;
    bool la57;
    bool has_la57;
  } cpus[] = {
      {7, true, true}, {0xd, true, true}, {6, true, false}, {7, false, false}};
  for (const Line& line : lines) {
    for (const Cpu& cpu : cpus) {
      for (bool running5 : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "line " << (line.text ? line.text : "(none)")
                     << ", max leaf " << cpu.max_leaf << ", la57 " << cpu.la57
                     << ", running " << (running5 ? 5 : 4));
        // Starts each of the 56 combinations afresh; otherwise the previous one's registers,
        // globals and call count would carry over.
        SetUp();
        set_cmdline(line.text);
        set_cpu(cpu.max_leaf, cpu.la57);
        if (running5) {
          hw::sim::set_cr(4, CR4_LA57 | 0x20);
          hw::sim::set_cr(3, kPml5);
          *hw::phys<u64>(kPml5) = kPml4Under5 | 0x67;
        } else {
          hw::sim::set_cr(4, 0x20);
        }
        const std::vector<u8> before = low_memory();
        settle_paging_depth(bp_, kRootPage);

        const bool want5 = cpu.has_la57 && !line.no5lvl;
        EXPECT_EQ(five_level_paging, want5 ? 1u : 0u);
        EXPECT_EQ(top_level_shift, want5 ? 48u : 39u);
        EXPECT_EQ(p4d_entries, want5 ? 512u : 1u);
        EXPECT_EQ(active_boot_params, bp_);
        const bool switched = want5 != running5;
        EXPECT_EQ(run.calls, switched ? 1 : 0);
        EXPECT_EQ(trampoline_32bit, switched ? 0x9d000u : 0u);
        EXPECT_EQ((hw::sim::cr(4) & CR4_LA57) != 0, want5);
        // After a switch CR3 must name the image's page and not the low area, whose original
        // contents have been put back by then.
        EXPECT_EQ(hw::sim::cr(3),
                  switched ? kRootPage : (running5 ? kPml5 : kPml4));
        EXPECT_TRUE(low_memory() == before) << "low memory changed";
      }
    }
  }
}

TEST_F(PagingDepth, SwitchTo5LevelRunsAPatchedCopyUnderANewRoot) {
  set_cpu(7, true);
  const u64 cbit = 1ull << 47;
  encryption_mask = cbit;
  // These extra bits must be masked off before the root's address goes into the new table: the
  // entry expected below is kPml4 | 0x67 alone.
  hw::sim::set_cr(3, kPml4 | cbit | 0x18);  // encryption bit, PWT/PCD
  const std::vector<u8> before = low_memory();
  settle_paging_depth(bp_, kRootPage);

  // Stops here if no call was made, since run.area would be empty and the indexing below would
  // read out of bounds.
  ASSERT_EQ(run.calls, 1);
  const u64 area = 0x9d000;
  EXPECT_EQ(trampoline_32bit, area);
  EXPECT_EQ(run.root, area);
  EXPECT_EQ(run.code, area + 0x1000);
  // Page 0: one entry, the running root with 0x67.
  EXPECT_EQ(le64(&run.area[0]), kPml4 | 0x67);
  // One entry is enough: with 5 levels, entry 0 spans the 48 bits of address space that the whole
  // 4-level root covered.
  for (size_t i = 8; i < 0x1000; ++i) ASSERT_EQ(run.area[i], 0) << i;
  // Page 1: the template, its far jump aimed at the copy's return point.
  const u8* copy = &run.area[0x1000];
  EXPECT_EQ(std::memcmp(copy, depth_switch_stub, depth_switch_jump_slot), 0);
  u32 target;
  std::memcpy(&target, copy + depth_switch_jump_slot, 4);
  // The jump needs an absolute address, so the offset 0x1d is added to where the copy lies:
  // 0x9d000 + 0x1000 + 0x1d = 0x9e01d.
  EXPECT_EQ(target, u32(area + 0x1000 + 0x1d));
  const size_t after_field = depth_switch_jump_slot + 4;
  EXPECT_EQ(std::memcmp(copy + after_field, depth_switch_stub + after_field,
                        DEPTH_SWITCH_COPY_SIZE - after_field),
            0);
  // SetUp filled this memory with a pattern, so zeros here show that the page was cleared before
  // the copy.
  for (size_t i = DEPTH_SWITCH_COPY_SIZE; i < 0x1000; ++i)
    ASSERT_EQ(copy[i], 0) << i;

  // Afterwards the root lives in the image and low memory is as it was.
  EXPECT_EQ(hw::sim::cr(3), kRootPage);
  EXPECT_EQ(std::memcmp(hw::phys<u8>(kRootPage), run.area.data(), 0x1000), 0);
  EXPECT_TRUE(low_memory() == before);
}

TEST_F(PagingDepth, SwitchTo4LevelKeepsWhatTheFirstEntryMapped) {
  set_cpu(7, true);
  set_cmdline("no5lvl");
  const u64 cbit = 1ull << 47;
  encryption_mask = cbit;
  hw::sim::set_cr(4, CR4_LA57);
  hw::sim::set_cr(3, kPml5 | cbit);
  *hw::phys<u64>(kPml5) = kPml4Under5 | cbit | 0x67;
  *hw::phys<u64>(kPml5 + 8) = 0x777000 | 0x67;  // lost with 4 levels
  // Gives the entries distinct addresses, from 0x1000000 upward, so that a partial or shifted copy
  // would not compare equal.
  for (unsigned i = 0; i < 512; ++i)
    *hw::phys<u64>(kPml4Under5 + 8 * i) = 0x1000000ull * (i + 1) | 0x63;

  settle_paging_depth(bp_, kRootPage);

  EXPECT_EQ(five_level_paging, 0u);
  ASSERT_EQ(run.calls, 1);
  // The encryption bit must come off both CR3 and entry 0 to find this table; with bit 47 left in,
  // the address would lie far outside the arena.
  EXPECT_EQ(std::memcmp(&run.area[0], hw::phys<u8>(kPml4Under5), 0x1000), 0);
  EXPECT_EQ(hw::sim::cr(3), kRootPage);
  EXPECT_EQ(hw::sim::cr(4) & CR4_LA57, 0u);
  EXPECT_EQ(
      std::memcmp(hw::phys<u8>(kRootPage), hw::phys<u8>(kPml4Under5), 0x1000),
      0);
}

TEST_F(PagingDepth, UncleanBootParamsAreScrubbedFirst) {
  set_cpu(0, false);
  // A nonzero sentinel marks a parameter page whose loader did not clear the fields it doesn't
  // know, so their contents can't be relied on.
  bp_->sentinel = 0xff;
  bp_->acpi_rsdp_addr = 0x1234;
  bp_->ext_cmd_line_ptr = 0x1;  // would put the line above 4 GiB
  bp_->hdr.cmd_line_ptr = kCmdline;
  set_cmdline("no5lvl");
  settle_paging_depth(bp_, kRootPage);
  EXPECT_EQ(bp_->sentinel, 0);
  EXPECT_EQ(bp_->acpi_rsdp_addr, 0u);
  EXPECT_EQ(bp_->ext_cmd_line_ptr, 0u);
  // The setup header is kept by the scrub, so the command line can still be found.
  EXPECT_EQ(bp_->hdr.cmd_line_ptr, kCmdline);
}

// Where the switch area goes.
TEST_F(PagingDepth, PlacesTheAreaBelowTheBiosLimitsInUsableRam) {
  struct E820 {
    u64 start, size;
    u32 type;
  };
  struct Case {
    const char* name;
    u32 loader;
    // The lower of the two limits counts, rounded down to a page, and the area takes the 0x2000
    // bytes below it. An EBDA at 0x9e800 gives 0x9e000 - 0x2000 = 0x9c000. Values that are too low
    // are passed over: with 64 KiB of base memory the limit is 0x9f000, hence 0x9d000.
    u16 base_kb, ebda_segment;
    // The map is walked from its last entry down, and a usable region's end can lower the limit.
    // For 0x8000 + 0x9f00 = 0x11f00, rounding gives 0x11000 and the area starts at 0xf000. A
    // region without room for both pages is passed over in favour of an earlier one.
    std::vector<E820> map;
    u64 area;
  } cases[] = {
      {"base_639k_no_ebda", 0, 639, 0, {}, 0x9d000},
      {"ebda_not_below_base", 0, 639, 0x9fc0, {}, 0x9d000},
      {"ebda_below_base", 0, 512, 0x7000, {}, 0x6e000},
      {"ebda_unaligned", 0, 639, 0x9e80, {}, 0x9c000},
      {"ebda_at_floor_ignored", 0, 512, 0x2000, {}, 0x7e000},
      {"base_too_small", 0, 64, 0, {}, 0x9d000},
      {"base_zero", 0, 0, 0, {}, 0x9d000},
      {"efi64_ignores_bda", EFI64_LOADER_SIGNATURE, 512, 0x7000, {}, 0x9d000},
      {"efi32_ignores_bda", EFI32_LOADER_SIGNATURE, 64, 0x3000, {}, 0x9d000},
      {"ram_below_top", 0, 639, 0, {{0, 0x9fc00, 1}}, 0x9d000},
      {"ram_region_too_small", 0, 639, 0, {{0x1000, 0x1000, 1}}, 0x9d000},
      {"last_usable_too_small",
       0,
       639,
       0,
       {{0x10000, 0x20000, 1}, {0x50000, 0x1000, 1}},
       0x2e000},
      {"reserved_and_high_skipped",
       0,
       639,
       0,
       {{0x10000, 0x20000, 1}, {0x40000, 0x10000, 2}, {0x100000, MiB, 1}},
       0x2e000},
      {"end_unaligned", 0, 639, 0, {{0x8000, 0x9f00, 1}}, 0xf000},
      {"size_wraps", 0, 639, 0, {{0x30000, ~0ull, 1}}, 0x9d000},
      // A last entry whose end is below the area's size stops the walk.
      {"tiny_last_entry_stops",
       0,
       639,
       0,
       {{0x10000, 0x20000, 1}, {0x0, 0x1000, 1}},
       0x9d000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also empties the memory map, to which add_e820 appends.
    SetUp();
    bp_->efi_info.efi_loader_signature = c.loader;
    set_bda(c.base_kb, c.ebda_segment);
    for (const E820& e : c.map) add_e820(e.start, e.size, e.type);
    EXPECT_EQ(place_depth_switch(bp_), c.area);
  }
}

// Entry 127 is the table's last and the only one filled in. Its end, 0x50000, yields 0x4e000, so
// the result shows that the walk starts there despite the count of 200.
TEST_F(PagingDepth, E820CountBeyondTheTableIsCapped) {
  bp_->e820_entries = 200;
  boot_e820_entry& last = bp_->e820_table[127];
  last.addr = 0x40000;
  last.size = 0x10000;
  last.type = E820_TYPE_RAM;
  EXPECT_EQ(place_depth_switch(bp_), 0x4e000u);
}

TEST_F(PagingDepth, InstallingForTheUefiStubCopiesTheCodeOnly) {
  const u64 page = 0x600000;
  // A filler other than zero makes any write beyond the requested size visible.
  std::memset(hw::phys<u8>(page), 0x90, 0x1000);
  depth_switch_install(page, DEPTH_SWITCH_CODE_SIZE);
  u32 target;
  std::memcpy(&target, hw::phys<u8>(page + 0x60), 4);
  // Here the code starts at the page itself, with no root page before it, so the target is
  // 0x60001d.
  EXPECT_EQ(target, u32(page + 0x1d));
  EXPECT_EQ(std::memcmp(hw::phys<u8>(page), depth_switch_stub, 0x60), 0);
  EXPECT_EQ(*hw::phys<u8>(page + 0x66), 0x90);  // nothing past the code
}

// The template as the image holds it.
std::vector<u8> image_template() {
  std::ifstream in(DEPTH_SWITCH_TEMPLATE_BIN, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

TEST(DepthSwitchTemplate, HostStandInMatchesTheImageBytes) {
  const std::vector<u8> bytes = image_template();
  // Must hold before the comparison, which would read past a short vector; an unreadable file
  // yields an empty one.
  ASSERT_EQ(bytes.size(), DEPTH_SWITCH_COPY_SIZE);
  EXPECT_EQ(std::memcmp(bytes.data(), depth_switch_stub, bytes.size()), 0);
  // The word stored right after the code tells the installer where the far jump's operand is:
  // 0x60, one byte past the opcode at 0x5f.
  u16 slot;
  std::memcpy(&slot, &bytes[DEPTH_SWITCH_CODE_SIZE], 2);
  EXPECT_EQ(slot, 0x60);
  EXPECT_EQ(depth_switch_jump_slot, 0x60);
}

// A raw binary has no headers, so the caller supplies the instruction set and the byte range. If
// objdump can't be started the result is an empty string.
std::string disassemble(const char* machine, u64 start, u64 stop) {
  const std::string cmd = std::string(TEST_PROGRAM_OBJDUMP) +
                          " -D -b binary -m " + machine +
                          " --start-address=" + std::to_string(start) +
                          " --stop-address=" + std::to_string(stop) + " " +
                          DEPTH_SWITCH_TEMPLATE_BIN;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// objdump reads the template as the processor will: 64-bit code up to the
// far return, the 64-bit return path at 0x1d, 32-bit code from 0x2f.
TEST(DepthSwitchTemplate, DisassemblesToTheSwitchSequence) {
  // The two halves are decoded separately because the same bytes mean different instructions in
  // 64-bit and 32-bit mode.
  const std::string head = disassemble("i386:x86-64", 0, 0x2f);
  const std::string body = disassemble("i386", 0x2f, 0x66);
  ASSERT_FALSE(head.empty()) << "objdump did not run";
  // The 32-bit code can't preserve the upper half of RSP, so it is kept in the low half of RBX and
  // merged back at 0x1d before the pops. The pushed selector 8 and the address of 0x2f are what
  // lretq consumes to change mode.
  const char* in_order[] = {"push   %r15",
                            "push   %r14",
                            "push   %r13",
                            "push   %r12",
                            "push   %rbp",
                            "push   %rbx",
                            "mov    %rsp,%rbx",
                            "shr    $0x20,%rbx",
                            "push   $0x8",
                            "(%rip),%rax",
                            "# 0x2f",
                            "push   %rax",
                            "lretq",
                            "1d:",
                            "shl    $0x20,%rbx",
                            "or     %rbx,%rsp",
                            "pop    %rbx",
                            "pop    %rbp",
                            "pop    %r12",
                            "pop    %r13",
                            "pop    %r14",
                            "pop    %r15",
                            "ret"};
  size_t at = 0;
  for (const char* piece : in_order) {
    // Each search resumes at the previous match, which enforces the order but allows other
    // instructions between, and lets two pieces match on one line.
    at = head.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece << "\n" << head;
  }
  // LA57 can't be changed while long mode is active, so paging is turned off first and on again
  // last. The root arrives in EDI and must therefore lie below 4 GiB. The jb skips wrmsr when EFER
  // bit 8 was already set. The unpatched jump still holds the bare offset 0x1d.
  const char* body_order[] = {"2f:",
                              "mov    %cr0,%eax",
                              "btr    $0x1f,%eax",
                              "mov    %eax,%cr0",
                              "mov    %edi,%cr3",
                              "mov    $0xc0000080,%ecx",
                              "rdmsr",
                              "bts    $0x8,%eax",
                              "jb",
                              "wrmsr",
                              "mov    %cr4,%eax",
                              "btc    $0xc,%eax",
                              "mov    %eax,%cr4",
                              "mov    %cr0,%eax",
                              "bts    $0x1f,%eax",
                              "mov    %eax,%cr0",
                              "5f:",
                              "ljmp   $0x10,$0x1d"};
  at = 0;
  for (const char* piece : body_order) {
    at = body.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece << "\n" << body;
  }
}

}  // namespace
