// The boot image under real UEFI firmware (OVMF): booted from a FAT system
// partition as the removable-media default, the firmware's boot manager must
// load it and call its entry, and the image must boot the probe kernel core
// with the empty command line of load options that hold nothing; with Secure
// Boot on, the firmware must accept the image signed by the signing step
// with the key its test variables trust, and refuse it unsigned.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "firmware.h"
#include "image_test_support.h"
#include "probe_report.h"
#include "qemu_machine.h"

using namespace imagetest;

namespace {

const char* const STARTED = "starting Boot0001 \"UEFI Misc Device\"";
const char* const NOT_LOADED = "failed to load Boot0001";
const char* const NEXT_OPTION = "loading Boot0002";
const char* const PROBE_DONE = "probe: done";

// A FAT system partition holding the image as the removable-media boot
// file.
std::string make_esp(const std::string& dir, const std::string& image) {
  const std::string esp = dir + "/esp.img";
  EXPECT_EQ(
      qemu_harness::make_fat_disk(esp, {{image, "/EFI/BOOT/BOOTX64.EFI"}}), "");
  return esp;
}

struct OvmfBoot {
  std::string log;
  bool next_option_reached;  // the firmware went on to Boot0002
  bool probe_done;           // the image booted the probe kernel core
  std::map<std::string, std::string> probe;
};

// Boots OVMF until the image has booted the probe (which ends QEMU), the
// firmware has moved on to its next boot option, or the time is up.
OvmfBoot boot_ovmf(const std::string& dir, const std::string& esp,
                   const qemu_harness::Ovmf& fw) {
  std::vector<std::string> args = qemu_harness::ovmf_machine(fw, dir);
  args.insert(args.end(), {"-m", "512", "-nodefaults", "-drive",
                           "file=" + esp + ",format=raw,if=virtio", "-device",
                           "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  qemu_harness::Qemu machine(args);
  const auto deadline = qemu_harness::Clock::now() + std::chrono::seconds(120);
  std::string log;
  while (qemu_harness::Clock::now() < deadline) {
    const bool running = machine.running();
    log = qemu_harness::strip_cr(machine.serial());
    if (!running || log.find(NEXT_OPTION) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  machine.kill();
  return {log, log.find(NEXT_OPTION) != std::string::npos,
          log.find(PROBE_DONE) != std::string::npos,
          qemu_harness::probe_lines(log)};
}

struct Uefi : ::testing::Test {
  void SetUp() override {
    dir = temp_dir(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { run("rm -rf '" + dir + "'"); }
  std::string dir;
};

// The boot manager starts the image, which boots the probe: no load
// options give an empty command line.
TEST_F(Uefi, BootManagerStartsTheImageWhichBootsTheCore) {
  OvmfBoot b =
      boot_ovmf(dir, make_esp(dir, BOOTIMAGE_PATH), qemu_harness::OVMF_X64);
  const std::string& log = b.log;
  EXPECT_EQ(log.find(NOT_LOADED), std::string::npos) << log;
  const size_t started = log.find(STARTED);
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_TRUE(b.probe_done) << log;
  EXPECT_LT(started, log.find(PROBE_DONE));
  EXPECT_FALSE(b.next_option_reached) << log;
  EXPECT_EQ(b.probe["errors"], "0") << log;
  EXPECT_EQ(b.probe["cmdline"], "") << log;
  EXPECT_EQ(b.probe["cmdline_length"], "0x0") << log;
  EXPECT_EQ(b.probe["hdr.type_of_loader"], "0x21") << log;
  EXPECT_EQ(b.probe["efi_info.efi_loader_signature"], "0x34364c45") << log;
}

TEST_F(Uefi, SecureBootAcceptsTheSignedImageAndRefusesTheUnsigned) {
  // The firmware's test variables trust the snakeoil key its package ships;
  // a signed build's own signature is removed first.
  const std::string unsigned_image = dir + "/unsigned.efi";
  ASSERT_EQ(unsigned_copy(BOOTIMAGE_PATH, unsigned_image), "");
  const std::string signed_image = dir + "/signed.efi";
  ASSERT_EQ(qemu_harness::sign_with_snakeoil(IMAGE_SIGN, unsigned_image,
                                             signed_image),
            "");

  OvmfBoot b = boot_ovmf(dir, make_esp(dir, signed_image),
                         qemu_harness::OVMF_X64_SECURE);
  std::string log = b.log;
  EXPECT_NE(log.find(STARTED), std::string::npos) << log;
  EXPECT_EQ(log.find(NOT_LOADED), std::string::npos) << log;
  EXPECT_TRUE(b.probe_done) << log;

  log = boot_ovmf(dir, make_esp(dir, unsigned_image),
                  qemu_harness::OVMF_X64_SECURE)
            .log;
  EXPECT_NE(log.find(NOT_LOADED), std::string::npos) << log;
  EXPECT_EQ(log.find(STARTED), std::string::npos) << log;
}

}  // namespace
