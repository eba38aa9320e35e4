// Secure Boot on, through QEMU's -kernel on the Secure Boot build of OVMF
// x64 with the snakeoil platform keys enrolled: the firmware takes the
// image signed by the build's signing step, and the stub hands over
// Secure Boot as enabled. (Secure Boot off, with variables that enrolled
// no keys, is the measured boot's.) The machine has no TPM, so the
// firmware offers no memory-overwrite request and the stub creates none.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ovmf_boot.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;

// Whether the PE image has a certificate table (data directory 4).
bool signed_already(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = v << 8 | static_cast<unsigned char>(image.at(at + i));
    return v;
  };
  const size_t pe = le32(0x3c);
  return le32(pe + 24 + 112 + 4 * 8 + 4) != 0;
}

TEST(OvmfSecureBoot, TheSignedImageBootsWithSecureBootEnabled) {
  if (signed_already(BOOTIMAGE)) GTEST_SKIP() << "image signed already";
  qemu_harness::ScratchDir dir("secure_boot");
  const std::string signed_image = dir.file("bootimage.signed");
  ASSERT_EQ(
      qemu_harness::sign_with_snakeoil(IMAGE_SIGN, BOOTIMAGE, signed_image),
      "");
  OvmfMachine machine(qemu_harness::OVMF_X64_SECURE,
                      {"-kernel", signed_image, "-append", "efi=debug"});
  const Booted b = machine.finish();
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_EQ(b.num("secure_boot"), 3u);
  EXPECT_NE(b.serial.find("EFI stub: UEFI Secure Boot is enabled.\n"),
            std::string::npos)
      << b.serial;
  EXPECT_EQ(
      qemu_harness::ovmf_variable(machine.file("vars.fd"), boot_uefi::MOR_NAME,
                                  boot_uefi::MOR_GUID),
      std::nullopt);
}

}  // namespace
