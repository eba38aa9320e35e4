// The probe kernel core under QEMU, started by the Multiboot test loader,
// which places and relocates it like the unpacker (core=1): the probe must
// report where it was loaded and mapped, find its relocated pointers right,
// and report the boot_params it was handed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "probe_report.h"
#include "qemu_machine.h"

namespace {

std::string hex(unsigned long long v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", v);
  return b;
}

struct Boot {
  const char* name;
  unsigned long long load, virt;
  bool la57;
};

struct QemuRun {
  int status;
  std::string serial;
  std::map<std::string, std::string> kv;
};

// Every boot gets a setup_data chain of two 4-byte records of the kinds
// 0x9 and 0xa for the probe to walk.
constexpr const char* kRecords = " sd=2 sdtype=9 sdstep=1 sdlen=4";

// Boots the test loader with its options, the kernel command line and its
// modules; QEMU's own output and the serial output, and the probe's
// key=value lines come back.
QemuRun boot_loader(const std::string& loader_args, const std::string& cmdline,
                    const std::string& modules) {
  qemu_harness::Qemu q(
      {"-machine", "pc", "-cpu", "max", "-m", "512", "-nodefaults", "-device",
       "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", BOOT_TEST_LOADER,
       "-append", loader_args + kRecords + " -- " + cmdline, "-initrd",
       modules});
  QemuRun r;
  r.status = q.wait_exit(120);
  r.serial = q.log() + q.serial();
  r.kv = qemu_harness::probe_lines(q.serial());
  return r;
}

struct Initrd {
  std::string path, sha256;
  size_t size;
};

Initrd make_initrd(const std::string& dir) {
  std::string data(300001, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char(i * 2654435761u >> 13);
  Initrd r{dir + "/initrd.bin", "", data.size()};
  std::ofstream(r.path, std::ios::binary) << data;
  r.sha256 = qemu_harness::sha256_hex(data);
  return r;
}

TEST(ProbeBoot, ReportsPlacementRelocationAndBootParams) {
  const qemu_harness::ScratchDir dir("probe_boot");
  const Initrd initrd = make_initrd(dir.path());
  const Boot boots[] = {
      {"link_place", 0x1000000, 0x1000000, false},
      {"moved_and_relocated", 0x3200000, 0x1e600000, false},
      {"five_level", 0x2000000, 0x3bc00000, true},
  };
  for (const Boot& b : boots) {
    SCOPED_TRACE(b.name);
    const std::string loader_args = "core=1 load=" + hex(b.load) +
                                    " virt=" + hex(b.virt) +
                                    (b.la57 ? " levels=5" : "");
    // The loader hands over the paging depth it is told: 4-level paging
    // on this processor with LA57 keeps the contract only under no5lvl.
    const std::string append =
        std::string("case=") + b.name + (b.la57 ? "" : " no5lvl");
    QemuRun r = boot_loader(loader_args, append,
                            std::string(PROBE_INFLATED) + "," + initrd.path);
    auto& kv = r.kv;
    EXPECT_EQ(r.status, 33) << r.serial;
    ASSERT_TRUE(kv.count("done")) << r.serial;
    EXPECT_EQ(kv["errors"], "0") << r.serial;
    EXPECT_EQ(kv["phys_load"], hex(b.load));
    EXPECT_EQ(kv["virt_base"], hex(0xffffffff81000000ull + b.virt - 0x1000000));
    EXPECT_EQ(kv["reloc"], "ok");
    EXPECT_EQ(kv["blob"], "ok");
    EXPECT_EQ(kv["cmdline"], append);
    EXPECT_EQ(kv["initrd_size"], hex(initrd.size));
    EXPECT_EQ(kv["initrd_sha256"], initrd.sha256);
    EXPECT_EQ(kv["hdr.header"], "0x53726448");
    EXPECT_EQ(kv["hdr.type_of_loader"], "0xff");
    EXPECT_EQ(kv["setup_data_count"], "0x2");
    EXPECT_NE(kv["setup_data.1"].find("type=0xa len=0x4"), std::string::npos);
    EXPECT_TRUE(kv.count("e820.0"));
    EXPECT_NE(kv["rsi"], "0x0");
    const unsigned long long cr4 = std::stoull(kv["cr4"], nullptr, 16);
    EXPECT_EQ((cr4 >> 12) & 1, b.la57 ? 1u : 0u) << "CR4.LA57";
    EXPECT_EQ(kv["rflags_if"], "0x0");
  }
}

// A hand-off outside the contract, as a faulty image would make it: the
// probe still runs and names the fault, and nothing else.
TEST(ProbeBoot, NamesAHandOffOutsideTheContract) {
  struct Broken {
    const char* name;
    unsigned long long load, virt;
    const char* levels;
    const char* error;
  };
  const Broken boots[] = {
      {"load_misaligned", 0x3201000, 0x1e600000, "5",
       "the load address is not 2 MiB aligned"},
      {"virt_misaligned", 0x3200000, 0x1e601000, "5",
       "the virtual offset is not 2 MiB aligned"},
      {"four_level_despite_la57", 0x2000000, 0x3bc00000, "4",
       "4-level paging although the processor has LA57 and the command line "
       "lacks no5lvl"},
  };
  const qemu_harness::ScratchDir dir("probe_broken");
  const Initrd initrd = make_initrd(dir.path());
  for (const Broken& b : boots) {
    SCOPED_TRACE(b.name);
    QemuRun r = boot_loader("core=1 load=" + hex(b.load) +
                                " virt=" + hex(b.virt) + " levels=" + b.levels,
                            std::string("case=") + b.name,
                            std::string(PROBE_INFLATED) + "," + initrd.path);
    EXPECT_EQ(r.status, 35) << r.serial;
    ASSERT_TRUE(r.kv.count("done")) << r.serial;
    EXPECT_EQ(r.kv["errors"], "1") << r.serial;
    EXPECT_EQ(r.kv["error"], b.error) << r.serial;
    EXPECT_EQ(r.kv["phys_load"], hex(b.load));
    EXPECT_EQ(r.kv["reloc"], "ok");
  }
}

// The whole boot-protocol road: the built boot image, loaded by the test
// loader as a 32-bit or 64-bit loader, enters its own entries, inflates and
// places the probe and jumps into it. Fixed placements with "nokaslr",
// random ones otherwise.
TEST(ImageBoot, BootImageStartsTheProbeOnTheBootProtocolRoad) {
  struct Case {
    const char* name;
    const char* loader_args;
    const char* append;
    unsigned long long phys;  // 0: chosen at random
    bool la57;
  };
  const Case cases[] = {
      {"entry64_fixed", "entry=64 load=0x1000000", "nokaslr", 0x1000000, true},
      {"entry32_fixed_2m", "entry=32 load=0x1200000", "nokaslr no5lvl",
       0x1200000, false},
      {"entry64_from_5level_to_4", "entry=64 levels=5 load=0x1000000",
       "no5lvl nokaslr", 0x1000000, false},
      {"entry64_poisoned", "entry=64 load=0x1000000 poison=1", "nokaslr",
       0x1000000, true},
      {"entry32_poisoned_random", "entry=32 load=0x1000000 poison=1", "", 0,
       true},
      {"entry32_random", "entry=32 load=0x1000000", "", 0, true},
      {"entry64_random_5level", "entry=64 levels=5 load=0x2000000", "", 0,
       true},
  };
  const qemu_harness::ScratchDir dir("image_boot");
  const Initrd initrd = make_initrd(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QemuRun r = boot_loader(c.loader_args, c.append,
                            std::string(BOOTIMAGE_PATH) + "," + initrd.path);
    auto& kv = r.kv;
    EXPECT_EQ(r.status, 33) << r.serial;
    ASSERT_TRUE(kv.count("done")) << r.serial;
    EXPECT_EQ(kv["errors"], "0") << r.serial;
    EXPECT_EQ(kv["reloc"], "ok");
    EXPECT_EQ(kv["blob"], "ok");
    const unsigned long long phys = std::stoull(kv["phys_load"], nullptr, 16);
    const unsigned long long virt = std::stoull(kv["virt_base"], nullptr, 16);
    if (c.phys) {
      EXPECT_EQ(phys, c.phys);
      EXPECT_EQ(virt, 0xffffffff81000000ull);
    } else {
      EXPECT_EQ(phys % 0x200000, 0u);
      EXPECT_GE(phys, 0x1000000u);
      EXPECT_EQ(virt % 0x200000, 0u);
      EXPECT_GE(virt, 0xffffffff81000000ull);
      EXPECT_LT(virt, 0xffffffffc0000000ull);
    }
    const unsigned long long cr4 = std::stoull(kv["cr4"], nullptr, 16);
    EXPECT_EQ((cr4 >> 12) & 1, c.la57 ? 1u : 0u) << "CR4.LA57";
    EXPECT_EQ(kv["rflags_if"], "0x0");
    // What the loader handed over reaches the kernel core.
    EXPECT_EQ(kv["hdr.header"], "0x53726448");
    EXPECT_EQ(kv["hdr.setup_sects"], "0x27");
    EXPECT_EQ(kv["cmdline"], c.append);
    EXPECT_EQ(kv["initrd_sha256"], initrd.sha256);
    EXPECT_EQ(kv["setup_data_count"], "0x2");
  }
}

}  // namespace
