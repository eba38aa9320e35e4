// Secure Boot on, on the Secure Boot build of OVMF x64 with the snakeoil
// platform keys enrolled. The firmware's boot manager starts the image from
// a FAT disk, through a boot option whose load options are "efi=debug", and
// checks its signature before it runs it: the image signed by the build's
// signing step with the enrolled key takes the PE road and the stub hands
// over Secure Boot as enabled; the unsigned image, and a signed one with a
// byte of a section changed after signing, are refused and never run. In a
// build that signs the image with a key of its own, that signature is
// removed first. (QEMU's -kernel proves nothing here: the firmware starts a
// -kernel image through its own handover fallback, which checks no
// signature.) Secure Boot off, with variables that enrolled no keys, is the
// measured boot's. The machine has no TPM, so the firmware offers no
// memory-overwrite request and the stub creates none.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "image_test_support.h"
#include "ovmf_boot.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;

constexpr uint16_t BOOT_OPTION = 0x80;
constexpr const char* BOOT_FILE = "\\EFI\\BOOT\\BOOTX64.EFI";
constexpr const char* STARTED =
    "BdsDxe: starting Boot0080 \"probe image\" from \\EFI\\BOOT\\BOOTX64.EFI";
// What the boot manager says of an image the firmware would not load.
constexpr const char* REFUSED =
    "BdsDxe: failed to load Boot0080 \"probe image\" from "
    "\\EFI\\BOOT\\BOOTX64.EFI: Access Denied";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

uint32_t le32(const std::string& image, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(image.at(at + i));
  return v;
}

// A copy of the signed image with one byte in the middle of its .text
// section changed; the signature is left as it was.
std::string tampered_copy(const std::string& signed_image,
                          const std::string& out) {
  std::string image = read_all(signed_image);
  const size_t pe = le32(image, 0x3c);
  const size_t sections = le32(image, pe + 6) & 0xffff;
  const size_t optional_size = le32(image, pe + 20) & 0xffff;
  for (size_t i = 0; i < sections; ++i) {
    const size_t s = pe + 24 + optional_size + 40 * i;
    if (image.compare(s, 6, ".text\0", 6) != 0) continue;
    const size_t at = le32(image, s + 20) + le32(image, s + 16) / 2;
    image.at(at) ^= 0x01;
    std::ofstream(out, std::ios::binary | std::ios::trunc) << image;
    return "";
  }
  return "no .text section in " + signed_image;
}

// The Secure Boot machine whose boot manager starts `image` as
// \EFI\BOOT\BOOTX64.EFI through Boot0080 (load options "efi=debug"), the
// only entry of BootOrder; started at once, so that several run side by
// side.
class SecureBootManager {
 public:
  explicit SecureBootManager(const std::string& image) : dir_("secure_boot") {
    const std::string vars = dir_.file("vars.fd");
    {
      std::ifstream in(std::string(qemu_harness::ovmf_dir()) +
                           qemu_harness::OVMF_X64_SECURE.vars,
                       std::ios::binary);
      std::ofstream(vars, std::ios::binary) << in.rdbuf();
    }
    EXPECT_EQ(qemu_harness::add_ovmf_boot_option(
                  vars, BOOT_OPTION, "probe image", BOOT_FILE, "efi=debug"),
              "");
    qemu_harness::Ovmf fw = qemu_harness::OVMF_X64_SECURE;
    fw.vars = vars.c_str();
    machine_ = std::make_unique<OvmfMachine>(
        fw, boot_uefi::fat_drive(dir_, "esp.img",
                                 {{image, "/EFI/BOOT/BOOTX64.EFI"}}));
  }
  // QEMU exits with the probe; a refused image ends at the boot manager's
  // line (the firmware goes on to its other options).
  Booted finish() { return machine_->finish(150, REFUSED); }
  OvmfMachine& machine() { return *machine_; }

 private:
  qemu_harness::ScratchDir dir_;
  std::unique_ptr<OvmfMachine> machine_;
};

class OvmfSecureBoot : public ::testing::Test {
 protected:
  // The image unsigned (a signed build's signature removed), and signed with
  // the snakeoil key.
  void SetUp() override {
    ASSERT_EQ(imagetest::unsigned_copy(BOOTIMAGE, unsigned_image()), "");
    ASSERT_EQ(qemu_harness::sign_with_snakeoil(IMAGE_SIGN, unsigned_image(),
                                               signed_image()),
              "");
  }
  std::string unsigned_image() const { return dir_.file("bootimage.unsigned"); }
  std::string signed_image() const { return dir_.file("bootimage.signed"); }
  qemu_harness::ScratchDir dir_{"secure_boot_images"};
};

TEST_F(OvmfSecureBoot, TheSignedImageBootsWithSecureBootEnabled) {
  SecureBootManager boot(signed_image());
  const Booted b = boot.finish();
  EXPECT_NE(b.serial.find(STARTED), std::string::npos) << b.serial;
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_EQ(b.num("hdr.type_of_loader"), 0x21u);
  EXPECT_EQ(b.text("cmdline"), "efi=debug");
  EXPECT_EQ(b.num("secure_boot"), 3u);
  EXPECT_NE(b.serial.find("EFI stub: UEFI Secure Boot is enabled.\n"),
            std::string::npos)
      << b.serial;
  EXPECT_EQ(
      qemu_harness::ovmf_variable(boot.machine().file("vars.fd"),
                                  boot_uefi::MOR_NAME, boot_uefi::MOR_GUID),
      std::nullopt);
}

TEST_F(OvmfSecureBoot, TheUnsignedImageAndATamperedSignedImageAreRefused) {
  const std::string tampered = dir_.file("bootimage.tampered");
  ASSERT_EQ(tampered_copy(signed_image(), tampered), "");
  SecureBootManager unsigned_boot(unsigned_image());
  SecureBootManager tampered_boot(tampered);
  for (SecureBootManager* boot : {&unsigned_boot, &tampered_boot}) {
    const Booted b = boot->finish();
    EXPECT_NE(b.serial.find(REFUSED), std::string::npos) << b.serial;
    EXPECT_EQ(b.serial.find(STARTED), std::string::npos) << b.serial;
    EXPECT_EQ(b.serial.find("EFI stub"), std::string::npos) << b.serial;
    EXPECT_EQ(b.serial.find("probe: "), std::string::npos) << b.serial;
  }
}

}  // namespace
