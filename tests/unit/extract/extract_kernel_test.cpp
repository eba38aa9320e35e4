// The extraction driver end to end on a payload built by the test, the
// boot_params scrub against the keep list as published, the console
// geometry and the destination checks.
#include "extract_kernel.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_params_sanitize.h"
#include "confidential_guest.h"
#include "console_models.h"
#include "core_fixture.h"
#include "extract_fixture.h"
#include "paging_depth.h"
#include "payload_constants.h"
#include "pgtable_walk.h"
#include "stub_heap.h"
#include "stub_idt.h"
#include "unpack_core.h"

namespace {

using console_test::Halted;

using extract_test::Extract;
using extract_test::kOutput;

// Runs the extraction driver from boot record to kernel entry and checks what it prints, what it
// leaves in globals and memory, and where it halts. Tests built on the Extract fixture adjust a
// field or global after SetUp and then call run() or one of the driver's helpers. A halt arrives
// as an exception, after which the serial text tells which check stopped the boot. The scrub tests
// need no fixture: they call the scrub on byte vectors and compare every offset with a table of
// kept ranges.
TEST_F(Extract, OneRunPrintsItsLinesInOrderAndReturnsTheEntry) {
  early_nmi_count = 3;
  // Stays at this impossible count if the NMI line is never printed, which then fails the
  // comparison below.
  unsigned lidts_at_nmi_line = ~0u;
  // Called as characters are sent, so the count of IDT loads is taken at the very moment the line
  // appears. The finished text could not show that order.
  com1.on_transmit = [&](char c) {
    if (c == ':' && com1.tx.ends_with("Spurious early NMIs ignored:"))
      lidts_at_nmi_line = hw::sim::lidt_count();
  };
  const unsigned lidts_before = hw::sim::lidt_count();
  EXPECT_EQ(run(), kOutput + core_fixture::kEntryOffset);
  // A BIOS boot: neither the RSDP search nor the unaccepted-table lookup
  // finds EFI information.
  const std::string want =
      "No EFI environment detected.\r\n"
      "early console in extract_kernel\r\n" +
      hex_line("input_data: 0x", reinterpret_cast<uintptr_t>(payload_.data())) +
      hex_line("input_len: 0x", payload_.size()) +
      hex_line("output: 0x", kOutput) +
      hex_line("output_len: 0x", core_.inflated.size()) +
      hex_line("kernel_total_size: 0x", 0x5000) +
      hex_line("needed_size: 0x", 0x200000) +
      hex_line("trampoline_32bit: 0x", 0) +
      "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"
      "\r\nDecompressing Korvo... No EFI environment detected.\r\n"
      "Parsing ELF... No relocation needed... "
      "done.\r\nBooting the kernel (entry_offset: 0x0000000000000123).\r\n"
      "Spurious early NMIs ignored: 3\r\n";
  EXPECT_EQ(com1.tx, want);
  // The NMI line comes before the traps are dropped; they are dropped.
  EXPECT_EQ(lidts_at_nmi_line, lidts_before);
  // Unchanged at the NMI line and one higher now: the single load of the run came after the
  // message.
  EXPECT_EQ(hw::sim::lidt_count(), lidts_before + 1);
  EXPECT_EQ(stub_idt_pointer.size, 0);
  EXPECT_EQ(stub_idt_pointer.address, 0u);
  // The kernel core is in place.
  EXPECT_TRUE(core_fixture::segments_placed(core_, mem(kOutput)));
  EXPECT_EQ(active_boot_params, bp());
  EXPECT_EQ(bp()->acpi_rsdp_addr, 0u);
  EXPECT_EQ(stub_heap_start, reinterpret_cast<uintptr_t>(stub_heap_area));
  EXPECT_EQ(stub_heap_end, stub_heap_start + STUB_HEAP_SIZE);
}

TEST_F(Extract, NoNmiLineWithoutSpuriousNmis) {
  run();
  EXPECT_TRUE(com1.tx.ends_with(
      "Booting the kernel (entry_offset: 0x0000000000000123).\r\n"));
}

// An on after an off sets the flag, but an off after the first on leaves it clear, even with
// another on behind it. Nothing here clears a flag the loader has set: "on" then "off" with the
// flag preset still ends set. Near matches such as "onx" and a bare "mem_encrypt" do not count.
TEST_F(Extract, ClearsRandomizedFlagAndHonoursTheMemEncryptOrder) {
  struct Case {
    const char* cmdline;  // nullptr: no command line
    bool preset;          // the loader's XLOAD_MEM_ENCRYPT
    bool want;
  };
  const Case cases[] = {
      {"nokaslr mem_encrypt=off mem_encrypt=on", false, true},
      {"nokaslr mem_encrypt=on mem_encrypt=off", false, false},
      {"nokaslr mem_encrypt=on", false, true},
      {"nokaslr mem_encrypt=on mem_encrypt=off mem_encrypt=on", false, false},
      {"nokaslr mem_encrypt=off", false, false},
      {"nokaslr mem_encrypt=onx mem_encrypt", false, false},
      {"nokaslr", false, false},
      {"nokaslr", true, true},
      {"nokaslr mem_encrypt=on mem_encrypt=off", true, true},
      {nullptr, true, true},
      {nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
    if (c.cmdline)
      set_cmdline(c.cmdline);
    else
      bp()->hdr.cmd_line_ptr = 0;
    // Two flags are set so that the check below can tell clearing one bit from clearing the whole
    // field.
    bp()->hdr.loadflags = LOADFLAG_RANDOMIZED | LOADFLAG_HIGH;
    bp()->hdr.xloadflags = c.preset ? XLOAD_MEM_ENCRYPT : 0;
    stub_heap_use_area();
    run();
    EXPECT_EQ((bp()->hdr.xloadflags & XLOAD_MEM_ENCRYPT) != 0, c.want);
    if (c.cmdline) {
      EXPECT_EQ(bp()->hdr.loadflags, LOADFLAG_HIGH);
    }
  }
}

// Video mode 7 selects the monochrome window and controller port, and the other mode tried gets
// the colour pair. A zero row or column count is taken over as it is and turns the screen off.
// With SEV-ES active both counts become 0, whatever the boot record says.
TEST_F(Extract, ConsoleGeometryFromBootParams) {
  struct Case {
    u8 mode, lines, cols;
    u64 sev_status;
    u64 text;
    u16 crtc;
    int rows_want, cols_want;
  };
  const Case cases[] = {
      {3, 25, 80, 0, 0xb8000, 0x3d4, 25, 80},
      {7, 25, 80, 0, 0xb0000, 0x3b4, 25, 80},
      {3, 50, 132, 0, 0xb8000, 0x3d4, 50, 132},
      {3, 0, 80, 0, 0xb8000, 0x3d4, 0, 80},
      {3, 25, 0, 0, 0xb8000, 0x3d4, 25, 0},
      {3, 25, 80, SEV_STATUS_ES_ACTIVE | 1, 0xb8000, 0x3d4, 0, 0},
      {7, 25, 80, 1, 0xb0000, 0x3b4, 25, 80},  // SEV without ES keeps it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " "
                                    << int(c.lines) << "x" << int(c.cols));
    bp()->screen_info.orig_video_mode = c.mode;
    bp()->screen_info.orig_video_lines = c.lines;
    bp()->screen_info.orig_video_cols = c.cols;
    bp()->screen_info.orig_x = 0;
    bp()->screen_info.orig_y = 0;
    sev_status_value = c.sev_status;
    com1.tx.clear();
    // Clears both text windows, 0xb0000 to 0xbffff, so that the check on the window not in use
    // sees only this run's writes.
    std::memset(mem(0xb0000), 0, 0x10000);
    stub_heap_use_area();
    run();
    EXPECT_EQ(text_buffer, c.text);
    EXPECT_EQ(crtc_index_port, c.crtc);
    EXPECT_EQ(screen_rows, c.rows_want);
    EXPECT_EQ(screen_cols, c.cols_want);
    // The plain port functions are expected in every case, also with SEV-ES reported active.
    EXPECT_EQ(io_port_hooks.read8, &port_read8);
    EXPECT_EQ(io_port_hooks.write8, &port_write8);
    EXPECT_EQ(io_port_hooks.write16, &port_write16);
    // Serial output continues whatever the screen does.
    EXPECT_TRUE(com1.tx.starts_with(
        "No EFI environment detected.\r\nearly console in extract_kernel\r\n"));
    const bool screen = c.rows_want && c.cols_want;
    // The screen shows the output's first character unless it scrolled
    // away; cursor moved only when the screen is on.
    EXPECT_EQ(bp()->screen_info.orig_y != 0, screen);
    EXPECT_EQ(mem(c.text == 0xb0000 ? 0xb8000 : 0xb0000)[0], 0);
  }
}

// Several cases break more than one rule, which fixes the order: physical alignment, virtual
// alignment, address too large, then the mapping limit. The last case, for example, also ends
// beyond 1 GiB but must report the address.
TEST_F(Extract, DestinationChecksInOrder) {
  struct Case {
    u64 output, virt, needed, image;
    const char* message;  // nullptr: passes
  };
  // Alignment is in 2 MiB steps: 0x3f200000 is accepted as aligned, 0x1100000 is not. At the
  // mapping limit 0x3f000000 + 0x1000000 is exactly 1 GiB and passes. 0xffffffffffe00000 +
  // 0x400000 wraps round to 0x200000 in 64 bits and must be refused all the same.
  const Case cases[] = {
      {0x1000000, 0x1000000, 0x200000, 0x100000, nullptr},
      {0x1000000, 0x3f000000, 0x1000000, 0x100000, nullptr},  // end at 1 GiB
      {0x1000000, 0x3f200000, 0x1000000, 0x100000,
       "Destination virtual address is beyond the kernel mapping area"},
      {0x1000000, 0xffffffffffe00000ull, 0x400000, 0x100000,
       "Destination virtual address is beyond the kernel mapping area"},
      {0x1001000, 0x1000000, 0x200000, 0x100000,
       "Destination physical address inappropriately aligned"},
      {0x1001000, 0x1001000, 0x200000, 1ull << 46,
       "Destination physical address inappropriately aligned"},
      {0x1000000, 0x1100000, 0x200000, 1ull << 46,
       "Destination virtual address inappropriately aligned"},
      {0x1000000, 0x1000000, 0x200000, (1ull << 46) - 1, nullptr},
      {0x1000000, 0x1000000, 0x7fe00000, 1ull << 46,
       "Destination address too large"},
  };
  serial_on();
  for (const Case& c : cases) {
    com1.tx.clear();
    if (c.message == nullptr) {
      EXPECT_NO_THROW(
          extract_check_destination(c.output, c.virt, c.needed, c.image));
      // A destination that passes prints nothing.
      EXPECT_EQ(com1.tx, "");
    } else {
      EXPECT_THROW(
          extract_check_destination(c.output, c.virt, c.needed, c.image),
          Halted);
      EXPECT_EQ(com1.tx, std::string("\r\n\r\n") + c.message +
                             "\r\n\r\n -- System halted");
    }
  }
}

TEST_F(Extract, KernelEndingAtTheMappingLimitPassesTwoMiBMoreHalts) {
  // needed_size = kernel_total_size rounded up; virtual base 16 MiB.
  kernel_total_size = KERNEL_SPAN_LIMIT - KERNEL_LOAD_BASE;
  EXPECT_EQ(run(), kOutput + core_fixture::kEntryOffset);
  com1.tx.clear();
  // One rounding step more, the smallest growth that the rounded size can show.
  kernel_total_size += 0x200000;
  stub_heap_use_area();
  EXPECT_THROW(run(), Halted);
  EXPECT_TRUE(com1.tx.ends_with(
      "Destination virtual address is beyond the kernel mapping area"
      "\r\n\r\n -- System halted"));
  // The halt has to come before unpacking starts, as the output would otherwise already be
  // written.
  EXPECT_EQ(com1.tx.find("Decompressing"), std::string::npos);
}

// The kernel core starts where no page fault is handled: its whole buffer
// is identity-mapped, also where its zero-initialised data reaches past the
// bytes the unpacker writes (which on-demand mapping would have covered).
TEST_F(Extract, MapsTheKernelCoresWholeBufferBeforeTheHandOff) {
  // 5 MiB is rounded up to three steps of 2 MiB.
  kernel_total_size = 0x500000;  // needed_size 6 MiB; output_len far less
  // Keeps the test meaningful: the unpacked bytes end within the first 2 MiB, so the later
  // addresses are mapped only if the driver does it on purpose.
  ASSERT_LT(output_len, 0x200000u);
  EXPECT_EQ(run(), kOutput + core_fixture::kEntryOffset);
  // One address in each 2 MiB step: the first byte, the last byte of the second step and the last
  // 4 KiB page of the third.
  for (u64 at : {kOutput, kOutput + 0x3fffff, kOutput + 0x5ff000}) {
    SCOPED_TRACE(at);
    const pgtest::Walk w = pgtest::translate(ident_root_table, at, 4);
    EXPECT_TRUE(w.mapped);
    EXPECT_EQ(w.phys, at);
  }
  // The first byte after the 6 MiB is not mapped, so the mapping follows the needed size and goes
  // no further.
  EXPECT_FALSE(
      pgtest::translate(ident_root_table, kOutput + 0x600000, 4).mapped);
}

TEST_F(Extract, UnpackFailureHalts) {
  // Byte 2 of a gzip header is the compression method, 8 for deflate. The two magic bytes before
  // it stay right, so the method alone causes the refusal.
  payload_[2] = 7;  // not deflate
  EXPECT_THROW(run(), Halted);
  EXPECT_TRUE(
      com1.tx.ends_with("Decompressing Korvo... No EFI environment "
                        "detected.\r\n\r\n\r\nNot a gzip "
                        "file\r\n\r\n -- System halted"));
}

TEST_F(Extract, NeededSizeIsTheLargerSizeIn2MiBSteps) {
  struct Case {
    u32 out_len;
    u64 total, want;
  };
  // Either size can be the larger: 0x4bebf24 beats 0x4230000 and rounds up to 0x4c00000. An exact
  // multiple is not raised, while one byte more, 0x200001, takes a whole further step.
  for (Case c :
       {Case{0x4bebf24, 0x4230000, 0x4c00000}, Case{1, 0, 0x200000},
        Case{0x200000, 0x200000, 0x200000}, Case{0x100, 0x200001, 0x400000}}) {
    output_len = c.out_len;
    kernel_total_size = c.total;
    EXPECT_EQ(extract_needed_size(), c.want);
  }
}

// ---- the scrub ----------------------------------------------------------

struct Range {
  u32 start, len;
};
// The fields kept, as the boot protocol publishes them.
constexpr Range kKept[] = {
    {0x000, 64}, {0x040, 20},  {0x058, 8},    {0x060, 16},  {0x080, 16},
    {0x090, 16}, {0x0a0, 16},  {0x0b0, 16},   {0x1c0, 32},  {0x1e0, 4},
    {0x1e4, 4},  {0x1e8, 1},   {0x1e9, 1},    {0x1ea, 1},   {0x290, 64},
    {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};

// Order counts as well as content, since entries are compared index by index. Changing the list
// means changing both tables.
TEST(BootParamsScrub, KeepListIsThePublishedTable) {
  static_assert(std::size(kKept) == BOOT_PARAMS_KEEP_COUNT);
  for (int i = 0; i < BOOT_PARAMS_KEEP_COUNT; ++i) {
    EXPECT_EQ(boot_params_keep_list[i].start, kKept[i].start) << i;
    EXPECT_EQ(boot_params_keep_list[i].len, kKept[i].len) << i;
  }
}

TEST(BootParamsScrub, KeepsExactlyTheListedRangesOnceOnly) {
  std::vector<u8> rec(sizeof(boot_params));
  // Neighbouring bytes differ, so a range copied to a shifted offset is noticed as well as one
  // that is lost.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<u8>(i * 7 + 1);
  const std::vector<u8> original = rec;
  auto* bp = reinterpret_cast<boot_params*>(rec.data());
  // The scrub acts only on a record with a non-zero sentinel, so a zero here would make the test
  // pass through without work.
  ASSERT_NE(bp->sentinel, 0);
  sanitize_boot_params(bp);
  // Marks each kept offset. Everything unmarked must read zero afterwards, gaps between ranges
  // included.
  std::vector<bool> kept(rec.size(), false);
  for (Range r : kKept)
    for (u32 i = 0; i < r.len; ++i) kept[r.start + i] = true;
  for (size_t i = 0; i < rec.size(); ++i)
    ASSERT_EQ(rec[i], kept[i] ? original[i] : 0)
        << "offset 0x" << std::hex << i;
  EXPECT_EQ(bp->sentinel, 0);
  EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
  EXPECT_EQ(bp->acpi_rsdp_addr, 0u);

  // A clean record is left alone.
  rec[0x070] = 0x77;
  const std::vector<u8> clean = rec;
  sanitize_boot_params(bp);
  EXPECT_EQ(rec, clean);

  // A second unclean record is scrubbed as well: nothing of the first
  // record's kept fields leaks into it, nor anything the scratch held
  // before the call (as it may before the stub has moved).
  std::vector<u8> other(sizeof(boot_params), 0xee);
  auto* bp2 = reinterpret_cast<boot_params*>(other.data());
  // Filled with a value found in neither record, so scratch bytes that were not cleared first
  // would show up as 0xcc in a gap.
  std::memset(boot_params_scrub_scratch, 0xcc, BOOT_PARAMS_SCRATCH_SIZE);
  sanitize_boot_params(bp2);
  for (size_t i = 0; i < other.size(); ++i)
    ASSERT_EQ(other[i], kept[i] ? 0xee : 0) << "offset 0x" << std::hex << i;
}

TEST_F(Extract, ScrubsAnUncleanRecordBeforeUsingIt) {
  bp()->sentinel = 0xff;
  bp()->ext_ramdisk_image = 0x1234;
  bp()->kbd_status = 9;
  run();
  EXPECT_EQ(bp()->sentinel, 0);
  EXPECT_EQ(bp()->ext_ramdisk_image, 0u);
  EXPECT_EQ(bp()->kbd_status, 0);
  // The setup header is among the kept ranges, so the command line pointer survives the scrub.
  EXPECT_EQ(bp()->hdr.cmd_line_ptr, console_test::kCmdlinePhys);
  // The port was opened from that command line, which shows that it was still usable after the
  // scrub.
  EXPECT_EQ(serial_port_base, 0x3f8);
}

}  // namespace
