// The image started from OVMF's UEFI shell (a startup.nsh on a FAT disk that
// has no removable-media boot file, so the boot manager falls through to
// the shell): the shell hands the image its command line as load options,
// the stub turns them into the kernel command line, cut at the last blank
// when they are longer than 2047 bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ovmf_boot.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;

constexpr const char* IMAGE_PATH = "fs0:\\bootimage.efi";

Booted boot_from_shell(const std::string& arguments) {
  qemu_harness::ScratchDir dir("uefi_shell");
  {
    std::ofstream(dir.file("startup.nsh"))
        << IMAGE_PATH << " " << arguments << "\r\n";
  }
  OvmfMachine machine(
      qemu_harness::OVMF_X64,
      boot_uefi::fat_drive(dir, "esp.img",
                           {{BOOTIMAGE, "/bootimage.efi"},
                            {dir.file("startup.nsh"), "/startup.nsh"}}));
  return machine.finish();
}

// The shell passes its whole command line, the image's path first.
TEST(UefiShell, TheShellsCommandLineBecomesTheKernelCommandLine) {
  const std::string arguments = "console=ttyS0 probe.one two last";
  const Booted b = boot_from_shell(arguments);
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_EQ(b.text("cmdline"), std::string(IMAGE_PATH) + " " + arguments);
  EXPECT_EQ(b.num("hdr.type_of_loader"), 0x21u);
  EXPECT_EQ(b.serial.find("EFI stub: ERROR"), std::string::npos) << b.serial;
}

TEST(UefiShell, ALineOver2047BytesIsCutAtTheLastBlank) {
  std::string arguments;
  for (int i = 0; arguments.size() < 2600; ++i)
    arguments += "w" + std::to_string(1000000 + i) + " ";
  arguments.pop_back();
  const std::string line = std::string(IMAGE_PATH) + " " + arguments;
  const Booted b = boot_from_shell(arguments);
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;

  // The last blank within the first 2048 bytes ends the kept text.
  const size_t cut = line.rfind(' ', 2047);
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(b.text("cmdline"), line.substr(0, cut));
  EXPECT_EQ(b.num("cmdline_length"), cut);
  EXPECT_NE(b.serial.find("EFI stub: ERROR: Command line is too long: "
                          "truncated to " +
                          std::to_string(cut) + " bytes\n"),
            std::string::npos)
      << b.serial;
}

}  // namespace
