// The boot image under real UEFI firmware (OVMF): booted from a FAT system
// partition, the firmware's PE loader must load it and call its entry; with
// Secure Boot on, it must accept the image signed by the signing step with
// the key the firmware's test variables trust, and refuse it unsigned.
#include <gtest/gtest.h>

#include "firmware.h"
#include "image_test_support.h"
#include "qemu_machine.h"

using namespace imagetest;

namespace {

const char* const STARTED = "starting Boot0001 \"UEFI Misc Device\"";
const char* const NOT_LOADED = "failed to load Boot0001";
// The firmware's word that the image's entry returned, with its status.
const char* const RETURNED = "failed to start Boot0001 \"UEFI Misc Device\"";
const char* const NEXT_OPTION = "loading Boot0002";
const char* const PROVISIONAL_STUB_LINE =
    "EFI stub: WARNING: provisional efi_stub_entry: ";

constexpr const char* SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key";
constexpr const char* SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem";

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
};

// Boots OVMF until the firmware has tried the image and moved on to its
// next boot option, or the time is up; returns the serial log.
OvmfBoot boot_ovmf(const std::string& dir, const std::string& esp,
                   const qemu_harness::Ovmf& fw) {
  std::vector<std::string> args = qemu_harness::ovmf_machine(fw, dir);
  args.insert(args.end(), {"-m", "512", "-nodefaults", "-drive",
                           "file=" + esp + ",format=raw,if=virtio", "-device",
                           "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  qemu_harness::Qemu machine(args);
  const bool reached = machine.wait_for_serial(NEXT_OPTION, 120);
  machine.kill();
  return {machine.serial(), reached};
}

struct Uefi : ::testing::Test {
  void SetUp() override {
    dir = temp_dir(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { run("rm -rf '" + dir + "'"); }
  std::string dir;
};

// The entry is called and comes back: the firmware reports its status and
// goes on to its next boot option. An entry that crashes or hangs never
// gives the firmware its next option.
TEST_F(Uefi, FirmwareLoadsTheImageAndCallsItsEntry) {
  OvmfBoot b =
      boot_ovmf(dir, make_esp(dir, BOOTIMAGE_PATH), qemu_harness::OVMF_X64);
  const std::string& log = b.log;
  EXPECT_TRUE(b.next_option_reached) << log;
  EXPECT_EQ(log.find(NOT_LOADED), std::string::npos) << log;
  const size_t started = log.find(STARTED);
  const size_t returned = log.find(RETURNED);
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(returned, std::string::npos) << log;
  EXPECT_LT(started, returned);
  EXPECT_LT(returned, log.find(NEXT_OPTION)) << log;
  // The PE entry reached efi_stub_entry, which (until the stub's main flow
  // lands) says so and gives EFI_UNSUPPORTED back.
  const size_t stub = log.find(PROVISIONAL_STUB_LINE);
  ASSERT_NE(stub, std::string::npos) << log;
  EXPECT_LT(started, stub);
  EXPECT_LT(stub, returned);
  EXPECT_NE(log.find("boot_params 0000000000000000, 64-bit firmware", stub),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": Unsupported", returned), std::string::npos) << log;
}

TEST_F(Uefi, SecureBootAcceptsTheSignedImageAndRefusesTheUnsigned) {
  std::vector<u8> image = read_bytes(BOOTIMAGE_PATH);
  if (le(image, 0x58 + 144, 4) != 0) GTEST_SKIP() << "image signed already";
  // The firmware's test variables trust the snakeoil key its package ships
  // (protected by the passphrase "snakeoil"); a copy without the phrase is
  // made for the signing step.
  const std::string key = dir + "/snakeoil.key";
  CommandResult r = run(std::string("openssl pkey -in ") + SNAKEOIL_KEY +
                        " -passin pass:snakeoil -out " + key);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string signed_image = dir + "/signed.efi";
  r = run(std::string(IMAGE_SIGN) + " --key " + key + " --cert " +
          SNAKEOIL_CERT + " --in " BOOTIMAGE_PATH " --out " + signed_image);
  ASSERT_EQ(r.status, 0) << r.output;

  OvmfBoot b = boot_ovmf(dir, make_esp(dir, signed_image),
                         qemu_harness::OVMF_X64_SECURE);
  std::string log = b.log;
  EXPECT_TRUE(b.next_option_reached) << log;
  EXPECT_NE(log.find(STARTED), std::string::npos) << log;
  EXPECT_EQ(log.find(NOT_LOADED), std::string::npos) << log;

  log = boot_ovmf(dir, make_esp(dir, BOOTIMAGE_PATH),
                  qemu_harness::OVMF_X64_SECURE)
            .log;
  EXPECT_NE(log.find(NOT_LOADED), std::string::npos) << log;
  EXPECT_EQ(log.find(STARTED), std::string::npos) << log;
}

}  // namespace
