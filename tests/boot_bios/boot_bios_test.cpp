// The boot image on the 16-bit road: SeaBIOS, QEMU's -kernel loader, the
// setup's probes and checks, the protected-mode stub and the probe kernel
// core, which reports the boot_params it was handed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "boot/bootparam.h"
#include "probe_report.h"
#include "qemu_machine.h"

namespace {

using qemu_harness::probe_lines;
using qemu_harness::Qemu;

constexpr const char* kCommandLine =
    "earlyprintk=serial,ttyS0,115200 edd=on debug";
constexpr u32 kDiskSignature = 0x5e7c0de5;
constexpr u64 kDiskBytes = 4u << 20;

std::vector<std::string> machine(const std::string& cpu,
                                 const std::string& extra_machine = "") {
  return {"-machine", "pc" + extra_machine, "-cpu", cpu,   "-m",
          "512M",     "-nodefaults",        "-vga", "std", "-kernel",
          BOOTIMAGE};
}

std::vector<std::string> with(std::vector<std::string> a,
                              std::initializer_list<std::string> more) {
  a.insert(a.end(), more);
  return a;
}

// A small raw disk whose MBR carries a disk signature and the boot mark.
std::string make_disk(const std::string& dir) {
  std::string bytes(kDiskBytes, '\0');
  std::memcpy(&bytes[0x1b8], &kDiskSignature, 4);
  bytes[0x1fe] = '\x55';
  bytes[0x1ff] = '\xaa';
  const std::string path = dir + "/disk.img";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

u64 hex_value(const std::string& s) { return std::stoull(s, nullptr, 16); }

// RAM (type 1) entries of the probe's e820 report: {start, size}.
std::vector<std::pair<u64, u64>> e820_ram(
    const std::map<std::string, std::string>& kv) {
  std::vector<std::pair<u64, u64>> ram;
  const unsigned n = unsigned(hex_value(kv.at("e820_entries")));
  for (unsigned i = 0; i < n; ++i) {
    std::istringstream f(kv.at("e820." + std::to_string(i)));
    std::string a, s;
    unsigned type;
    f >> a >> s >> type;
    if (type == 1) ram.push_back({hex_value(a), hex_value(s)});
  }
  return ram;
}

// The setup's record as the probe kernel core was handed it, read from
// guest memory once the probe has reported (without isa-debug-exit the
// probe halts instead of leaving QEMU).
boot_params record_after_probe(Qemu& q) {
  boot_params bp{};
  EXPECT_TRUE(q.wait_for_serial("probe: done", 60)) << q.serial();
  auto kv = probe_lines(q.serial());
  if (!kv.count("rsi")) return bp;
  const std::string raw = q.read_memory(hex_value(kv["rsi"]), sizeof bp);
  EXPECT_EQ(raw.size(), sizeof bp);
  if (raw.size() == sizeof bp) std::memcpy(&bp, raw.data(), sizeof bp);
  return bp;
}

class BootBios : public ::testing::Test {
 protected:
  std::vector<std::string> with_disk(std::vector<std::string> a) {
    return with(std::move(a),
                {"-drive", "file=" + make_disk(dir) + ",format=raw,if=ide"});
  }
  qemu_harness::ScratchDir scratch{"disk"};
  const std::string& dir = scratch.path();
};

TEST_F(BootBios, SetupProbesReachTheKernelCore) {
  Qemu q(with(with_disk(machine("qemu64")),
              {"-append", kCommandLine, "-device",
               "isa-debug-exit,iobase=0xf4,iosize=4"}));
  EXPECT_EQ(q.wait_exit(120), 33) << q.serial();
  const std::string out = q.serial();
  // The setup's console, then the stub's.
  const size_t setup_line = out.find("early console in setup code\r\n");
  const size_t edd_line =
      out.find("Probing EDD (edd=off to disable)... ok\r\n");
  const size_t stub_line = out.find("early console in extract_kernel");
  ASSERT_NE(setup_line, std::string::npos) << out;
  ASSERT_NE(edd_line, std::string::npos) << out;
  ASSERT_NE(stub_line, std::string::npos) << out;
  EXPECT_LT(setup_line, edd_line);
  EXPECT_LT(edd_line, stub_line);
  EXPECT_NE(out.find("Decompressing"), std::string::npos);

  auto kv = probe_lines(out);
  ASSERT_TRUE(kv.count("done")) << out;
  EXPECT_EQ(kv["errors"], "0") << out;
  // boot_params is the setup's record, in low memory.
  const u64 rsi = hex_value(kv["rsi"]);
  EXPECT_GT(rsi, 0x10000u);
  EXPECT_LT(rsi, 0xa0000u);
  EXPECT_EQ(kv["cmdline"], kCommandLine);
  EXPECT_EQ(kv["hdr.header"], "0x53726448");

  // The e820 map covers the 512 MiB, less the BIOS's own areas.
  const auto ram = e820_ram(kv);
  ASSERT_FALSE(ram.empty()) << out;
  u64 total = 0, above_1m_end = 0;
  for (const auto& [start, size] : ram) {
    total += size;
    if (start == 0x100000) above_1m_end = start + size;
  }
  EXPECT_GT(total, 500ull << 20);
  EXPECT_LE(total, 512ull << 20);
  // E801's answer agrees with the map: KiB from 1 MiB to the end of RAM.
  ASSERT_NE(above_1m_end, 0u);
  EXPECT_EQ(hex_value(kv["alt_mem_k"]), (above_1m_end - 0x100000) / 1024);
}

TEST_F(BootBios, RecordHoldsDiskAndMemorySizes) {
  Qemu q(with(with_disk(machine("qemu64")), {"-append", kCommandLine}));
  const boot_params bp = record_after_probe(q);

  ASSERT_EQ(bp.eddbuf_entries, 1);
  const edd_info& e = bp.eddbuf[0];
  EXPECT_EQ(e.device, 0x80);
  EXPECT_NE(e.version, 0);
  EXPECT_NE(e.interface_support, 0);
  EXPECT_EQ(e.params.bytes_per_sector, 512);
  EXPECT_EQ(e.params.number_of_sectors, kDiskBytes / 512);
  EXPECT_EQ(bp.edd_mbr_sig_buf_entries, 1);
  EXPECT_EQ(bp.edd_mbr_sig_buffer[0], kDiskSignature);

  // AH=88h reports KiB above 1 MiB, capped at 63 MiB by its 16 bits.
  u64 above_1m = 0;
  for (unsigned i = 0; i < bp.e820_entries; ++i)
    if (bp.e820_table[i].addr == 0x100000 && bp.e820_table[i].type == 1)
      above_1m = bp.e820_table[i].size / 1024;
  ASSERT_NE(above_1m, 0u);
  EXPECT_EQ(bp.screen_info.ext_mem_k, std::min<u64>(above_1m, 0xfc00));
  EXPECT_EQ(bp.alt_mem_k, above_1m);
  EXPECT_EQ(bp.hdr.type_of_loader, 0xb0) << "QEMU's loader type";
}

TEST_F(BootBios, EddOptionChoosesWhatTheBiosIsAsked) {
  struct Case {
    const char* line;
    int drives, signatures;
    bool printed;
  } cases[] = {
      {"earlyprintk=ttyS0,115200 edd=skipmbr", 1, 0, true},
      {"earlyprintk=ttyS0,115200 edd=off", 0, 0, false},
      {"earlyprintk=ttyS0,115200", 0, 0, false},
      {"earlyprintk=ttyS0,115200 edd=on quiet", 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Qemu q(with(with_disk(machine("qemu64")), {"-append", c.line}));
    const boot_params bp = record_after_probe(q);
    EXPECT_EQ(bp.eddbuf_entries, c.drives);
    EXPECT_EQ(bp.edd_mbr_sig_buf_entries, c.signatures);
    EXPECT_EQ(q.serial().find("Probing EDD") != std::string::npos, c.printed);
  }
}

// A disk whose boot sector (the stack loader) loads the image behind it.
std::string loader_disk(const std::string& dir, u8 loadflags, u16 heap_end_ptr,
                        bool old_protocol, bool close_a20 = false,
                        bool hook = false) {
  std::ifstream lf(STACK_LOADER, std::ios::binary);
  std::string disk((std::istreambuf_iterator<char>(lf)),
                   std::istreambuf_iterator<char>());
  EXPECT_EQ(disk.size(), 512u);
  std::ifstream in(BOOTIMAGE, std::ios::binary);
  disk.append((std::istreambuf_iterator<char>(in)),
              std::istreambuf_iterator<char>());
  disk[0x1c0] = char(loadflags);
  disk[0x1c1] = old_protocol ? 1 : 0;
  std::memcpy(&disk[0x1c2], &heap_end_ptr, 2);
  disk[0x1c4] = close_a20 ? 1 : 0;
  if (hook) {
    // code32_start in the image's header names the loader's hook.
    const u32 hook_address = 0x7c00 + 0x1c8;
    std::memcpy(&disk[512 + 0x214], &hook_address, 4);
  }
  disk.resize((disk.size() + 0xffff) & ~size_t(0x7fff), '\0');
  const std::string path = dir + "/loader_disk.img";
  std::ofstream(path, std::ios::binary) << disk;
  return path;
}

std::vector<std::string> loader_machine(const std::string& disk,
                                        const std::string& machine = "pc",
                                        const std::string& memory = "512M") {
  return {"-machine",
          machine,
          "-cpu",
          "qemu64",
          "-m",
          memory,
          "-nodefaults",
          "-vga",
          "std",
          "-drive",
          "file=" + disk + ",format=raw,if=ide"};
}

// A loader that leaves SS different from DS: the setup takes its stack
// above its heap (or at the top of its segment when that passes 64 KiB).
// The loader poisons the segment from the setup's end up, so the bytes the
// setup wrote show where its stack was.
TEST_F(BootBios, SetupPlacesItsStackWhenTheLoaderDidNot) {
  constexpr u32 kSetupLinear = 0x80000;  // the loader's setup segment 0x8000
  constexpr u8 kPoison = 0xaa;
  struct Case {
    u8 loadflags;
    u16 heap_end_ptr;
    u32 stack_top;
    int mbr_entries;  // the MBR buffer needs the heap
  } cases[] = {
      {LOADFLAG_HEAP_VALID, 0x7e00, 0x8200, 1},
      {0, 0x7e00, 0x5e00, 0},
      {LOADFLAG_HEAP_VALID, 0xfe00, 0xfffc, 1},  // past 64 KiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack_top);
    Qemu q(
        loader_machine(loader_disk(dir, c.loadflags, c.heap_end_ptr, false)));
    const boot_params bp = record_after_probe(q);
    EXPECT_EQ(bp.hdr.type_of_loader, 0xff);
    EXPECT_EQ(bp.edd_mbr_sig_buf_entries, c.mbr_entries);

    const std::string seg =
        q.read_memory(kSetupLinear + 0x5a00, 0x10000 - 0x5a00);
    ASSERT_EQ(seg.size(), 0x10000u - 0x5a00);
    u32 highest = 0;
    for (u32 i = 0; i < seg.size(); ++i)
      if (u8(seg[i]) != kPoison) highest = 0x5a00 + i;
    EXPECT_LT(highest, c.stack_top) << std::hex << highest;
    EXPECT_GE(highest, c.stack_top - 0x20) << std::hex << highest;
  }
}

// A loader of the old protocol names the command line by the magic at
// offset 0x20 and an offset at 0x22; at or above setup_move_size it lies in
// segment 0x9000.
TEST_F(BootBios, OldProtocolCommandLineIsFound) {
  Qemu q(loader_machine(loader_disk(dir, LOADFLAG_HEAP_VALID, 0x7e00, true)));
  record_after_probe(q);
  const std::string out = q.serial();
  EXPECT_NE(out.find("Probing EDD (edd=off to disable)... ok"),
            std::string::npos)
      << out;
  auto kv = probe_lines(out);
  EXPECT_EQ(kv["cmdline_addr"], "0x98000");
  EXPECT_EQ(kv["cmdline"], "earlyprintk=serial,ttyS0,115200 edd=on");
}

// Entered with the A20 gate closed, the setup opens it: with it closed,
// the protected-mode image at 0x100000 would read as low memory.
TEST_F(BootBios, SetupOpensAClosedA20Gate) {
  for (const char* m : {"pc", "pc,i8042=off"}) {
    SCOPED_TRACE(m);
    Qemu q(loader_machine(
        loader_disk(dir, LOADFLAG_HEAP_VALID, 0x7e00, false, true), m));
    const boot_params bp = record_after_probe(q);
    EXPECT_EQ(bp.hdr.type_of_loader, 0xff);
    EXPECT_EQ(probe_lines(q.serial())["errors"], "0");
  }
}

TEST_F(BootBios, ProcessorsWithoutTheBaselineAreRefused) {
  struct Case {
    const char* cpu;
    const char* message;
  } cases[] = {
      {"qemu32",
       "This kernel requires an x86-64 CPU, but only detected an i686 "
       "CPU.\r\n"},
      {"qemu64,-sse2",
       "This kernel requires the following features not present on the "
       "CPU:\r\nsse2 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    Qemu q(with(machine(c.cpu), {"-append", kCommandLine}));
    const std::string refusal =
        std::string(c.message) +
        "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
    EXPECT_TRUE(q.wait_for_serial(refusal, 60)) << q.serial();
    // It halts there: nothing from the stub follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(q.serial().find("extract_kernel"), std::string::npos);
    // The screen shows the same refusal.
    const std::string screen = q.text_screen();
    std::string first_line(c.message, std::strcspn(c.message, "\r"));
    EXPECT_NE(screen.find(first_line), std::string::npos) << screen;
    EXPECT_NE(screen.find("Unable to boot - please use a kernel appropriate "
                          "for your CPU."),
              std::string::npos)
        << screen;
  }
}

// A loader's code32_start hook below 1 MiB (the header lets a loader change
// the field; this one is in the loader's boot sector), on a 1 GiB machine: the
// memory check looks at where the image and its buffer lie, not at the BIOS
// area between the hook and the image, and the boot goes on through the hook
// into the probe.
TEST_F(BootBios, Code32StartHookBelow1MiBBoots) {
  Qemu q(loader_machine(
      loader_disk(dir, LOADFLAG_HEAP_VALID, 0x7e00, false, false, true), "pc",
      "1G"));
  const boot_params bp = record_after_probe(q);
  const std::string out = q.serial();
  EXPECT_EQ(out.find("not enough memory"), std::string::npos) << out;
  EXPECT_EQ(probe_lines(out)["errors"], "0") << out;
  EXPECT_EQ(bp.hdr.code32_start, 0x7dc8u);
}

// A machine whose memory ends below the end of the buffer the image runs in
// (16 MiB from its load address on, init_size bytes): the setup says so and
// stops, where the image would fault with nothing said and the machine
// reset.
TEST_F(BootBios, TooLittleMemoryStopsWithItsMessage) {
  Qemu q({"-machine", "pc", "-cpu", "qemu64", "-m", "16", "-nodefaults", "-vga",
          "std", "-no-reboot", "-kernel", BOOTIMAGE, "-append", kCommandLine});
  const std::string refusal =
      "Unable to boot - not enough memory: the kernel needs RAM up to ";
  ASSERT_TRUE(q.wait_for_serial(" MiB.\r\n", 60)) << q.serial();
  const std::string out = q.serial();
  const size_t at = out.find(refusal);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::stoul(out.substr(at + refusal.size())), 16u) << out;
  // It halts there: nothing from the stub follows, and no reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(q.serial().find("extract_kernel"), std::string::npos);
  EXPECT_NE(q.text_screen().find(refusal), std::string::npos);
}

// A BIOS boot hands over no RSDP and no EFI information: the stub finds the
// firmware's RSDP in the BIOS area and says, for the RSDP search and again
// for the unaccepted-memory lookup, that there is no EFI environment. With
// the SEV leaf present but answering zeros the boot is an unencrypted one.
TEST_F(BootBios, StubFindsTheFirmwareRsdp) {
  for (const char* cpu : {"qemu64", "qemu64,xlevel=0x8000001f"}) {
    SCOPED_TRACE(cpu);
    Qemu q(with(machine(cpu), {"-append", kCommandLine, "-device",
                               "isa-debug-exit,iobase=0xf4,iosize=4"}));
    EXPECT_EQ(q.wait_exit(120), 33) << q.serial();
    const std::string out = q.serial();
    auto kv = probe_lines(out);
    ASSERT_TRUE(kv.count("done")) << out;
    EXPECT_EQ(kv["errors"], "0");
    const u64 rsdp = hex_value(kv["acpi_rsdp_addr"]);
    EXPECT_GE(rsdp, 0xE0000u) << out;
    EXPECT_LT(rsdp, 0x100000u);
    EXPECT_EQ(kv["rsdp_aligned"], "0x1");
    EXPECT_EQ(kv["rsdp_signature"], "0x1");
    EXPECT_EQ(kv["rsdp_checksum"], "0x1");
    EXPECT_EQ(kv["rsdp_ext_checksum"], "0x1");
    EXPECT_EQ(kv["cc_blob_address"], "0x0");
    const std::string stub =
        out.substr(out.find("early console in setup code"));
    const std::string no_efi = "No EFI environment detected.\r\n";
    size_t first = stub.find(no_efi);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, stub.find("early console in extract_kernel"));
    EXPECT_NE(stub.find("Decompressing Korvo... " + no_efi), std::string::npos)
        << out;
    size_t count = 0;
    for (size_t at = 0; (at = stub.find(no_efi, at)) != std::string::npos;
         at += no_efi.size())
      ++count;
    EXPECT_EQ(count, 2u);
  }
}

TEST_F(BootBios, BootsWithoutAKeyboardController) {
  Qemu q(with(machine("qemu64", ",i8042=off"),
              {"-append", kCommandLine, "-device",
               "isa-debug-exit,iobase=0xf4,iosize=4"}));
  EXPECT_EQ(q.wait_exit(120), 33) << q.serial();
  auto kv = probe_lines(q.serial());
  EXPECT_TRUE(kv.count("done")) << q.serial();
  EXPECT_EQ(kv["errors"], "0");
}

// Outside SEV no GHCB page is ever set up, so the release before the jump
// into the kernel core does nothing, not even its RDRAND check: a processor
// without RDRAND reaches the kernel core.
TEST_F(BootBios, GhcbReleaseDoesNothingOutsideSev) {
  Qemu q(
      with(machine("qemu64,-rdrand"), {"-append", kCommandLine, "-device",
                                       "isa-debug-exit,iobase=0xf4,iosize=4"}));
  EXPECT_EQ(q.wait_exit(120), 33) << q.serial();
  const std::string out = q.serial();
  EXPECT_NE(out.find("Decompressing"), std::string::npos) << out;
  EXPECT_EQ(out.find("RDRAND instruction not supported"), std::string::npos)
      << out;
  auto kv = probe_lines(out);
  EXPECT_TRUE(kv.count("done")) << out;
  EXPECT_EQ(kv["errors"], "0");
}

TEST_F(BootBios, TruncatedSetupStopsWithItsMessage) {
  // The image without its setup signature, as if the setup were cut short.
  std::ifstream in(BOOTIMAGE, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 0x467cu);
  ASSERT_EQ(image.substr(0x4678, 4), "\x55\xaa\x5a\x5a");
  image.replace(0x4678, 4, 4, '\0');
  const std::string path = dir + "/truncated";
  std::ofstream(path, std::ios::binary) << image;

  Qemu q({"-machine", "pc", "-m", "512M", "-nodefaults", "-vga", "std",
          "-kernel", path, "-append", kCommandLine});
  const std::string refusal = "No setup signature found...";
  std::string screen;
  qemu_harness::wait_until(
      [&] {
        screen = q.text_screen();
        return screen.find(refusal) != std::string::npos || !q.running();
      },
      std::chrono::seconds(60));
  EXPECT_NE(screen.find(refusal), std::string::npos) << screen;
  EXPECT_EQ(q.serial().find("early console"), std::string::npos);
}

}  // namespace
