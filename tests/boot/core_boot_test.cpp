// The image around a kernel core that is not the probe (the one
// KERNEL_CORE_ELF names, or else the plain test core and its two twins: the
// one linked by ld.lld, whose weak references are local undefined symbols,
// and the one with the most program headers the stub takes) on each road
// into it:
// through the Multiboot test loader into the 32-bit and 64-bit entries,
// under SeaBIOS through the 16-bit setup, and under OVMF (x64 and IA32)
// through the PE entry. On the boot-protocol roads the stub must report the
// hand-off to the core's own entry; when the core is known to end QEMU
// through isa-debug-exit, every road must end with its exit status. A core
// that reports its virtual base (the plain core does) must have been moved
// away from its link base, where a relocation applied wrongly goes unseen:
// the roads place it at random, and a boot that happened to keep it at the
// link base is made again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "firmware.h"
#include "qemu_machine.h"
#include "unpack_core.h"

namespace {

constexpr unsigned long long kLoadBase = 0x1000000;
constexpr unsigned long long kLinkBase = 0xffffffff81000000ull;
// Boots of one road at most while the core keeps landing at its link base
// (one chance in about 500 each).
constexpr int kBoots = 3;

// A kernel core the roads boot.
struct Core {
  const char* suffix;  // of the test names: "" for the build's core
  const char* image;
  const char* elf;
  int exit_status;  // -1: none known
  // It holds the most program headers the stub takes.
  bool largest_table;
};

// The plain core's twins (built without KERNEL_CORE_ELF) end a boot as it
// does: 0x10 on isa-debug-exit.
[[maybe_unused]] constexpr int kPlainExitStatus = 33;

const Core kCores[] = {
    {"", CORE_IMAGE, CORE_ELF, CORE_EXIT_STATUS, false},
#ifdef PLAIN_LLD_CORE_IMAGE
    {"_lld", PLAIN_LLD_CORE_IMAGE, PLAIN_LLD_CORE_ELF, kPlainExitStatus, false},
#endif
#ifdef PLAIN_PHDRS_CORE_IMAGE
    {"_phdrs", PLAIN_PHDRS_CORE_IMAGE, PLAIN_PHDRS_CORE_ELF, kPlainExitStatus,
     true},
#endif
};

// The little-endian field of width bytes at offset in the file elf.
unsigned long long elf_field(const char* elf, int offset, int width) {
  std::ifstream in(elf, std::ios::binary);
  unsigned char bytes[8] = {};
  in.seekg(offset);
  in.read(reinterpret_cast<char*>(bytes), width);
  EXPECT_TRUE(in.good()) << "cannot read " << width << " bytes at " << offset
                         << " of " << elf;
  unsigned long long v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | bytes[i];
  return v;
}

// What the stub says last before it jumps: the core's e_entry as an offset
// from the load base.
std::string hand_off_line(const Core& core) {
  const unsigned long long e_entry = elf_field(core.elf, 0x18, 8);
  char line[80];
  std::snprintf(line, sizeof line,
                "Booting the kernel (entry_offset: 0x%016llx).",
                e_entry - kLoadBase);
  return line;
}

struct Road {
  const char* name;
  enum Kind { LOADER, BIOS, UEFI } kind;
  const char* loader_args;  // LOADER: before "--"
  const char* cmdline;
  const char* cpu;
  const qemu_harness::Ovmf* firmware = nullptr;  // UEFI
};

const Road kRoads[] = {
    // Placed at random; the 64-bit entry's fresh identity map.
    {"entry64", Road::LOADER, "entry=64 load=0x1000000", "earlyprintk=serial",
     "max"},
    {"entry64_4level", Road::LOADER, "entry=64 load=0x1000000",
     "no5lvl earlyprintk=serial", "qemu64"},
    {"entry32", Road::LOADER, "entry=32 load=0x100000", "earlyprintk=serial",
     "max"},
    {"bios", Road::BIOS, "", "earlyprintk=serial", "max"},
    {"uefi_x64", Road::UEFI, "", "", "max", &qemu_harness::OVMF_X64},
    {"uefi_ia32", Road::UEFI, "", "", "max", &qemu_harness::OVMF_IA32},
};

// One core on one road.
struct Boot {
  Road road;
  Core core;
};

void PrintTo(const Boot& b, std::ostream* os) {
  *os << b.road.name << b.core.suffix;
}

// Every core on every road.
std::vector<Boot> boots() {
  std::vector<Boot> all;
  for (const Core& c : kCores)
    for (const Road& r : kRoads) all.push_back({r, c});
  return all;
}

std::vector<std::string> machine_args(const Boot& b, const std::string& dir) {
  const Road& r = b.road;
  const char* image = b.core.image;
  std::vector<std::string> args;
  switch (r.kind) {
    case Road::LOADER:
      args = {"-M",      "pc,accel=tcg",
              "-kernel", BOOT_TEST_LOADER,
              "-append", std::string(r.loader_args) + " -- " + r.cmdline,
              "-initrd", image};
      break;
    case Road::BIOS:
      args = {"-M", "pc,accel=tcg"};
      for (const std::string& a :
           qemu_harness::seabios_kernel(image, r.cmdline))
        args.push_back(a);
      break;
    case Road::UEFI:
      args = qemu_harness::ovmf_machine(*r.firmware, dir);
      args.insert(args.end(), {"-kernel", image, "-append", r.cmdline});
      break;
  }
  args.insert(args.end(), {"-nodefaults", "-cpu", r.cpu, "-m", "512", "-device",
                           "isa-debug-exit,iobase=0xf4,iosize=4"});
  return args;
}

// The virtual base a core reports on COM1 as "virt_base=0x<hex>" (the
// plain core and the probe do), if it does.
std::optional<unsigned long long> reported_virt_base(const std::string& s) {
  const std::string key = "virt_base=0x";
  const size_t at = s.find(key);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const char* digits = s.c_str() + at + key.size();
  const unsigned long long v = std::strtoull(digits, &end, 16);
  if (end == digits) return std::nullopt;
  return v;
}

class CoreBoot : public ::testing::TestWithParam<Boot> {};

TEST_P(CoreBoot, ImageHandsOverToTheCore) {
  const Road& r = GetParam().road;
  const Core& core = GetParam().core;
  // The stub copies the whole table into its heap: this core holds the
  // largest table the packer lets through.
  if (core.largest_table) {
    ASSERT_EQ(elf_field(core.elf, 0x38, 2), UNPACK_MAX_PROGRAM_HEADERS)
        << "e_phnum of " << core.elf
        << " (PLAIN_CORE_PROGRAM_HEADERS, tests/plain_core/CMakeLists.txt)";
  }
  if (r.kind == Road::UEFI && core.exit_status < 0) {
    GTEST_SKIP() << "the UEFI stub prints nothing when it hands over, and "
                    "this kernel core is not known to end QEMU "
                    "(KERNEL_CORE_EXIT_STATUS): nothing shows the hand-off";
  }
  const int seconds = r.kind == Road::UEFI ? 150 : 60;
  const std::string line = hand_off_line(core);
  if (core.exit_status < 0) {
    const qemu_harness::ScratchDir dir("core_boot");
    qemu_harness::Qemu machine(machine_args(GetParam(), dir.path()));
    EXPECT_TRUE(machine.wait_for_serial(line, seconds))
        << qemu_harness::strip_cr(machine.serial());
    machine.kill();
    return;
  }
  for (int boot = 1;; ++boot) {
    const qemu_harness::ScratchDir dir("core_boot");
    qemu_harness::Qemu machine(machine_args(GetParam(), dir.path()));
    const int status = machine.wait_exit(seconds);
    const std::string serial = qemu_harness::strip_cr(machine.serial());
    machine.kill();
    const std::optional<unsigned long long> base = reported_virt_base(serial);
    if (base && *base == kLinkBase && boot < kBoots) continue;
    SCOPED_TRACE("boot " + std::to_string(boot));
    EXPECT_EQ(status, core.exit_status) << serial;
    if (r.kind != Road::UEFI) {
      EXPECT_NE(serial.find(line + "\n"), std::string::npos) << serial;
    }
    // The plain core always reports where it was relocated to.
    if (serial.find("plain core: ") != std::string::npos) {
      EXPECT_TRUE(base) << serial;
    }
    if (base) {
      EXPECT_NE(*base, kLinkBase)
          << "the core ran at its link base (virt_base=0xffffffff81000000) in "
          << kBoots << " boots\n"
          << serial;
    }
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, CoreBoot, ::testing::ValuesIn(boots()),
                         [](const auto& info) {
                           return std::string(info.param.road.name) +
                                  info.param.core.suffix;
                         });

}  // namespace
