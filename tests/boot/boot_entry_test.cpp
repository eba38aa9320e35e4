// The two boot-protocol entries end to end, and the scrub of an unclean
// boot_params record.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "boot_checks.h"

namespace boot_test {
namespace {

struct EntryCase {
  const char* name;
  const char* loader_args;
  unsigned long long output;
  unsigned long long boot_params = 0x10000;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class BootEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(BootEntry, ReportsBuildValuesAndHandsOver) {
  const EntryCase& c = GetParam();
  BootResult r =
      run_boot(boot_spec(c.loader_args, "nokaslr earlyprintk=serial"));
  ASSERT_FALSE(r.timed_out) << r.serial;
  unsigned long long entry_offset = expect_stub_report(r, c.output);
  EXPECT_EQ(line_value(r, "trampoline_32bit: 0x"), 0u);
  expect_probe_handoff(r, c.boot_params);
  // The kernel core runs where the stub put it: at output, entered at
  // output + entry_offset (the probe's entry is its first byte).
  EXPECT_EQ(r.num("phys_load"), c.output);
  EXPECT_EQ(entry_offset, 0u);
  // The 32-bit entry's one-word stack in boot_params.scratch holds the
  // return address of its call, a little past the image's first byte.
  const char* load_arg = std::strstr(c.loader_args, "load=");
  const unsigned long long load =
      load_arg ? std::strtoull(load_arg + 5, nullptr, 0) : 0x100000;
  if (std::strstr(c.loader_args, "entry=32")) {
    EXPECT_GT(r.num("scratch"), load);
    EXPECT_LT(r.num("scratch"), load + 0x40);
  } else {
    EXPECT_EQ(r.num("scratch"), 0u);
  }
  // No NMI: nothing after the "Booting the kernel" line.
  EXPECT_EQ(find_line(r.lines, "Spurious early NMIs"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BootEntry,
    ::testing::Values(
        EntryCase{"entry32_low", "entry=32 load=0x100000", 0x1000000},
        EntryCase{"entry32_poisoned", "entry=32 load=0x100000 poison=1",
                  0x1000000},
        EntryCase{"entry64_poisoned", "entry=64 load=0x1200000 poison=1",
                  0x1200000},
        // A clean record with the sentinel set: the scrub keeps all the
        // loader filled in.
        EntryCase{"entry32_sentinel", "entry=32 sentinel=1", 0x1000000},
        EntryCase{"entry64_unaligned",
                  "entry=64 load=0x1300000 poison=1 bp=0x30000", 0x1400000,
                  0x30000}),
    [](const auto& info) { return std::string(info.param.name); });

// Small machines, as scripts/boot.sh starts them with -e 32 or -e 64: with
// RAM up to the end of the image's buffer (init_size bytes from 16 MiB) the
// probe is reached, an initrd included (the loader moves it out of the
// image's way, above the buffer); with less, the loader names the memory
// that is missing and stops the machine at once instead of running where
// there is no RAM and printing nothing.
struct SmallMachineCase {
  const char* name;
  const char* loader_args;
  const char* memory;
  bool fits, initrd;
};

void PrintTo(const SmallMachineCase& c, std::ostream* os) { *os << c.name; }

class BootSmallMachine : public ::testing::TestWithParam<SmallMachineCase> {};

TEST_P(BootSmallMachine, BootsOrSaysWhatMemoryIsMissing) {
  const SmallMachineCase& c = GetParam();
  BootSpec spec = boot_spec(c.loader_args, "nokaslr earlyprintk=serial");
  spec.memory = c.memory;
  const std::string data(0x23456, '\x5a');
  if (c.initrd) {
    spec.initrd = scratch_path("initrd.bin");
    std::ofstream(spec.initrd, std::ios::binary) << data;
  }
  BootResult r = run_boot(spec);
  ASSERT_FALSE(r.timed_out) << r.serial;
  const unsigned long long buffer_end = 0x1000000 + image_facts()["init_size"];
  if (c.fits) {
    expect_stub_report(r, 0x1000000);
    expect_probe_handoff(r, 0x10000);
    if (c.initrd) {
      EXPECT_EQ(r.probe.at("initrd_sha256"), sha256_hex(data));
      EXPECT_GE(r.num("initrd_addr"), buffer_end);
    }
  } else {
    EXPECT_EQ(r.exit_status, 39);
    char range[64];
    std::snprintf(range, sizeof range, "0x1000000-0x%llx", buffer_end);
    EXPECT_TRUE(r.has(std::string("loader: error=not enough memory for the "
                                  "image's buffer (init_size bytes from its "
                                  "output): RAM needed at ") +
                      range + ", not in the memory map"))
        << r.serial;
    EXPECT_FALSE(r.probe_reached());
    EXPECT_EQ(r.lines.size(), 1u) << r.serial;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Memory, BootSmallMachine,
    ::testing::Values(
        SmallMachineCase{"entry32_24M", "entry=32", "24M", false, false},
        SmallMachineCase{"entry64_24M", "entry=64", "24M", false, false},
        SmallMachineCase{"entry32_32M_initrd", "entry=32", "32M", true, true},
        SmallMachineCase{"entry64_32M", "entry=64", "32M", true, false},
        SmallMachineCase{"entry64_64M_initrd", "entry=64", "64M", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A loader that leaves garbage in boot_params (a copy of the image's first
// bytes, or garbage outside the kept fields): the stub scrubs every byte
// outside its keep list and leaves the kept ones as they were.
struct ScrubCase {
  const char* name;
  const char* loader_args;
  unsigned long long alt_mem_k, secure_boot;
};

void PrintTo(const ScrubCase& c, std::ostream* os) { *os << c.name; }

class BootScrub : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(BootScrub, ClearsUnkeptFieldsOnly) {
  const ScrubCase& c = GetParam();
  BootResult r =
      run_boot(boot_spec(c.loader_args, "nokaslr earlyprintk=serial"));
  ASSERT_FALSE(r.timed_out) << r.serial;
  // The command line is still found after the scrub (its high half, which
  // held garbage, reads 0 now).
  expect_stub_report(r, 0x1000000);
  expect_probe_handoff(r, 0x10000);
  EXPECT_EQ(r.num("unkept_nonzero"), 0u) << r.serial;
  EXPECT_EQ(r.num("sentinel"), 0u);
  EXPECT_EQ(r.num("ext_cmd_line_ptr"), 0u);
  EXPECT_EQ(r.num("ext_ramdisk_image"), 0u);
  EXPECT_EQ(r.num("ext_ramdisk_size"), 0u);
  EXPECT_EQ(r.num("alt_mem_k"), c.alt_mem_k);
  EXPECT_EQ(r.num("secure_boot"), c.secure_boot);
  EXPECT_EQ(r.num("hdr.cmd_line_ptr"), 0x11000u);
  EXPECT_EQ(r.num("hdr.header"), 0x53726448u);
  EXPECT_EQ(r.num("hdr.init_size"), image_facts()["init_size"]);
  EXPECT_NE(r.num("e820_entries"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Scrub, BootScrub,
    ::testing::Values(
        // The first 0x26c bytes of the file: 0xff before the header sets
        // the sentinel and fills alt_mem_k and secure_boot.
        ScrubCase{"first_bytes_copied", "copyhdr=1 garbage=1 poison=1",
                  0xffffffff, 0xff},
        ScrubCase{"garbage_outside_kept", "garbage=1", 0x13579, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A loader's leftover CC blob address is cleared (this is no SEV guest);
// its RSDP is taken as it is, without a search and without a word about EFI
// for it (only the unaccepted-memory lookup says there is none).
TEST(BootFirmwareTables, PresetRsdpIsKeptAndCcBlobCleared) {
  BootResult r = run_boot(boot_spec("entry=32 rsdp=0xabcd0 ccblob=0x7654000",
                                    "nokaslr earlyprintk=serial"));
  ASSERT_FALSE(r.timed_out) << r.serial;
  expect_probe_handoff(r, 0x10000);
  EXPECT_EQ(r.num("acpi_rsdp_addr"), 0xabcd0u);
  EXPECT_EQ(r.num("cc_blob_address"), 0u);
  int count = 0;
  for (const std::string& l : r.stub_lines())
    if (l.find("No EFI environment detected.") != std::string::npos) ++count;
  EXPECT_EQ(count, 1) << r.serial;
}

// The loader hands on a kernel command line of up to 4095 bytes, more than
// the image's cmdline_size (2047), so that the boot tests can try a longer
// line; a line it cannot hold stops it, naming the limit.
TEST(BootLoaderCommandLine, TakesUpTo4095BytesAndNamesItsLimit) {
  for (const size_t length : {4095, 4096}) {
    SCOPED_TRACE(length);
    std::string line = "nokaslr earlyprintk=serial ";
    line.resize(length, 'a');
    BootResult r = run_boot(boot_spec("entry=64", line));
    ASSERT_FALSE(r.timed_out) << r.serial;
    if (length < 4096) {
      expect_probe_handoff(r, 0x10000);
      EXPECT_EQ(r.num("cmdline_length"), length);
    } else {
      EXPECT_EQ(r.exit_status, 39);
      EXPECT_TRUE(
          r.has("loader: error=kernel command line too long: 4096 "
                "bytes, the loader takes at most 4095"))
          << r.serial;
      EXPECT_FALSE(r.probe_reached());
    }
  }
}

}  // namespace
}  // namespace boot_test
