// The image around a kernel core that is not the probe (the one
// KERNEL_CORE_ELF names, or else the plain test core) on each road into it:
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

namespace {

constexpr int kCoreExitStatus = CORE_EXIT_STATUS;  // -1: none known
constexpr unsigned long long kLoadBase = 0x1000000;
constexpr unsigned long long kLinkBase = 0xffffffff81000000ull;
// Boots of one road at most while the core keeps landing at its link base
// (one chance in about 500 each).
constexpr int kBoots = 3;

// What the stub says last before it jumps: the core's e_entry as an offset
// from the load base.
std::string hand_off_line() {
  std::ifstream in(CORE_ELF, std::ios::binary);
  unsigned char entry[8] = {};
  in.seekg(0x18);
  in.read(reinterpret_cast<char*>(entry), sizeof entry);
  EXPECT_TRUE(in.good()) << "cannot read e_entry of " << CORE_ELF;
  unsigned long long e_entry = 0;
  for (int i = 7; i >= 0; --i) e_entry = e_entry << 8 | entry[i];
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

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> machine_args(const Road& r, const std::string& dir) {
  std::vector<std::string> args;
  switch (r.kind) {
    case Road::LOADER:
      args = {"-M",      "pc,accel=tcg",
              "-kernel", BOOT_TEST_LOADER,
              "-append", std::string(r.loader_args) + " -- " + r.cmdline,
              "-initrd", CORE_IMAGE};
      break;
    case Road::BIOS:
      args = {"-M", "pc,accel=tcg"};
      for (const std::string& a :
           qemu_harness::seabios_kernel(CORE_IMAGE, r.cmdline))
        args.push_back(a);
      break;
    case Road::UEFI:
      args = qemu_harness::ovmf_machine(*r.firmware, dir);
      args.insert(args.end(), {"-kernel", CORE_IMAGE, "-append", r.cmdline});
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

class CoreBoot : public ::testing::TestWithParam<Road> {};

TEST_P(CoreBoot, ImageHandsOverToTheCore) {
  const Road& r = GetParam();
  if (r.kind == Road::UEFI && kCoreExitStatus < 0) {
    GTEST_SKIP() << "the UEFI stub prints nothing when it hands over, and "
                    "this kernel core is not known to end QEMU "
                    "(KERNEL_CORE_EXIT_STATUS): nothing shows the hand-off";
  }
  const int seconds = r.kind == Road::UEFI ? 150 : 60;
  const std::string line = hand_off_line();
  if (kCoreExitStatus < 0) {
    const qemu_harness::ScratchDir dir("core_boot");
    qemu_harness::Qemu machine(machine_args(r, dir.path()));
    EXPECT_TRUE(machine.wait_for_serial(line, seconds))
        << qemu_harness::strip_cr(machine.serial());
    machine.kill();
    return;
  }
  for (int boot = 1;; ++boot) {
    const qemu_harness::ScratchDir dir("core_boot");
    qemu_harness::Qemu machine(machine_args(r, dir.path()));
    const int status = machine.wait_exit(seconds);
    const std::string serial = qemu_harness::strip_cr(machine.serial());
    machine.kill();
    const std::optional<unsigned long long> base = reported_virt_base(serial);
    if (base && *base == kLinkBase && boot < kBoots) continue;
    SCOPED_TRACE("boot " + std::to_string(boot));
    EXPECT_EQ(status, kCoreExitStatus) << serial;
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

INSTANTIATE_TEST_SUITE_P(
    Roads, CoreBoot,
    ::testing::Values(
        // Placed at random; the 64-bit entry's fresh identity map.
        Road{"entry64", Road::LOADER, "entry=64 load=0x1000000",
             "earlyprintk=serial", "max"},
        Road{"entry64_4level", Road::LOADER, "entry=64 load=0x1000000",
             "no5lvl earlyprintk=serial", "qemu64"},
        Road{"entry32", Road::LOADER, "entry=32 load=0x100000",
             "earlyprintk=serial", "max"},
        Road{"bios", Road::BIOS, "", "earlyprintk=serial", "max"},
        Road{"uefi_x64", Road::UEFI, "", "", "max", &qemu_harness::OVMF_X64},
        Road{"uefi_ia32", Road::UEFI, "", "", "max", &qemu_harness::OVMF_IA32}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
