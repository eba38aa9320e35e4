// The UEFI entries under real firmware, entered by the EFI test
// applications: on OVMF x64 the 64-bit handover entry, on OVMF ia32 the IA32
// PE entry and the 32-bit handover entry, and the IA32 entry on a processor
// without long mode. Each road must reach efi_stub_entry with the handle,
// system table and boot_params the application passed (its line on the
// firmware console, printed on 32-bit firmware through the 32-bit call
// thunk), with the zero-initialised data clear although the application
// poisoned the memory after the loaded bytes, and end with the stub's
// EFI_UNSUPPORTED as the firmware's Exit receives it (narrowed to 32 bits on
// 32-bit firmware). The firmware must go on afterwards: the application
// reports "done".
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "firmware.h"
#include "qemu_machine.h"

namespace {

using qemu_harness::Ovmf;

struct Boot {
  std::string serial;
  bool done;  // the application got back and finished
};

// Boots fw from a FAT disk holding the application as the removable-media
// default, the image and the roads file.
Boot boot_app(const Ovmf& fw, const char* app, const char* boot_file,
              const std::string& roads,
              const std::vector<std::string>& extra = {}) {
  qemu_harness::ScratchDir dir("uefi_app");
  { std::ofstream(dir.file("roads.txt")) << roads; }
  const std::string disk = dir.file("esp.img");
  const std::string error = qemu_harness::make_fat_disk(
      disk, {{app, std::string("/EFI/BOOT/") + boot_file},
             {BOOTIMAGE, "/bootimage"},
             {dir.file("roads.txt"), "/roads.txt"}});
  EXPECT_EQ(error, "");
  std::vector<std::string> args = qemu_harness::ovmf_machine(fw, dir.path());
  args.insert(args.end(), {"-m", "512", "-nodefaults", "-drive",
                           "file=" + disk + ",format=raw,if=virtio"});
  args.insert(args.end(), extra.begin(), extra.end());
  qemu_harness::Qemu machine(args);
  const bool done = machine.wait_for_serial("efi-app: done", 150);
  machine.kill();
  return {qemu_harness::strip_cr(machine.serial()), done};
}

// What one road reported.
struct Road {
  bool entered = false;
  uint64_t handle = 0, systab = 0, boot_params = 0;
  bool stub_reached = false;
  uint64_t stub_handle = 0, stub_systab = 0, stub_boot_params = 0;
  unsigned stub_width = 0;
  std::string stub_bss;
  std::string end;  // "exit" or "returned"
  uint64_t status = 0;
};

// The application's lines for `road` and the stub line between them.
Road road_report(const std::string& serial, const std::string& road) {
  Road r;
  const std::string head = "efi-app: road " + road + " ";
  size_t at = serial.find(head + "handle ");
  if (at == std::string::npos) return r;
  r.entered =
      std::sscanf(serial.c_str() + at + head.size(),
                  "handle %" SCNx64 " systab %" SCNx64 " boot_params %" SCNx64,
                  &r.handle, &r.systab, &r.boot_params) == 3;
  const size_t end = serial.find(head, at + 1);
  const size_t stub =
      serial.find("EFI stub: WARNING: provisional efi_stub_entry: ", at);
  if (stub != std::string::npos && stub < end) {
    char bss[16] = {};
    r.stub_reached =
        std::sscanf(serial.c_str() + stub,
                    "EFI stub: WARNING: provisional efi_stub_entry: handle "
                    "%" SCNx64 ", system table %" SCNx64
                    ", boot_params "
                    "%" SCNx64
                    ", %u-bit firmware, zero-initialised data "
                    "%15s",
                    &r.stub_handle, &r.stub_systab, &r.stub_boot_params,
                    &r.stub_width, bss) == 5;
    r.stub_bss = bss;
  }
  if (end != std::string::npos) {
    char word[16] = {};
    if (std::sscanf(serial.c_str() + end + head.size(), "%15s %" SCNx64, word,
                    &r.status) == 2)
      r.end = word;
  }
  return r;
}

// The road reached efi_stub_entry with the application's arguments and
// ended in the firmware's Exit with `status`.
void expect_reached_stub(const Boot& b, const std::string& road, unsigned width,
                         uint64_t status, bool with_bp) {
  SCOPED_TRACE(road);
  const Road r = road_report(b.serial, road);
  ASSERT_TRUE(r.entered) << b.serial;
  ASSERT_TRUE(r.stub_reached) << b.serial;
  EXPECT_EQ(r.stub_handle, r.handle);
  EXPECT_EQ(r.stub_systab, r.systab);
  EXPECT_EQ(r.stub_boot_params, r.boot_params);
  EXPECT_EQ(r.boot_params != 0, with_bp);
  EXPECT_EQ(r.stub_width, width);
  EXPECT_EQ(r.stub_bss, "clear");
  EXPECT_EQ(r.end, "exit") << b.serial;
  EXPECT_EQ(r.status, status);
}

TEST(UefiRoads, HandoverEntry64OnX64Firmware) {
  const Boot b = boot_app(qemu_harness::OVMF_X64, EFI_APP_X64, "BOOTX64.EFI",
                          "handover64\n");
  EXPECT_TRUE(b.done) << b.serial;
  expect_reached_stub(b, "handover64", 64, 0x8000000000000003ull, true);
}

TEST(UefiRoads, Ia32PeEntryAndHandoverEntry32OnIa32Firmware) {
  const Boot b = boot_app(qemu_harness::OVMF_IA32, EFI_APP_IA32, "BOOTIA32.EFI",
                          "ia32_pe\nhandover32\n");
  EXPECT_TRUE(b.done) << b.serial;
  expect_reached_stub(b, "ia32_pe", 32, 0x80000003, false);
  expect_reached_stub(b, "handover32", 32, 0x80000003, true);
}

// Without long mode the IA32 entry gives EFI_UNSUPPORTED back at once.
TEST(UefiRoads, Ia32PeEntryWithoutLongMode) {
  const Boot b = boot_app(qemu_harness::OVMF_IA32, EFI_APP_IA32, "BOOTIA32.EFI",
                          "ia32_pe\n", {"-cpu", "max,lm=off"});
  EXPECT_TRUE(b.done) << b.serial;
  const Road r = road_report(b.serial, "ia32_pe");
  ASSERT_TRUE(r.entered) << b.serial;
  EXPECT_FALSE(r.stub_reached) << b.serial;
  EXPECT_EQ(r.end, "returned") << b.serial;
  EXPECT_EQ(r.status, 0x80000003u);
}

}  // namespace
