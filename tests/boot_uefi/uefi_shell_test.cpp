// The image started from OVMF's UEFI shell (a startup.nsh on a FAT disk that
// has no removable-media boot file, so the boot manager falls through to
// the shell): the shell hands the image its command line as load options,
// the stub turns them into the kernel command line, cut at the last blank
// when they are longer than 2047 bytes, and loads the files its "initrd="
// words name from the image's volume as one initrd. A failed boot comes
// back to the shell, which reports the image's status.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ovmf_boot.h"
#include "probe_report.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;

constexpr const char* IMAGE_PATH = "fs0:\\bootimage.efi";

constexpr const char* RETURNED = "image returned ";

// The image run from the shell with `arguments`, the disk also holding
// each {contents, path on the disk} of `files`; started at once, so that
// several run side by side. A boot that fails comes back to the script,
// which shows the image's status after RETURNED.
class ShellBoot {
 public:
  explicit ShellBoot(
      const std::string& arguments,
      const std::vector<std::pair<std::string, std::string>>& files = {})
      : dir_("uefi_shell") {
    {
      std::ofstream(dir_.file("startup.nsh"))
          << IMAGE_PATH << " " << arguments << "\r\n@echo " << RETURNED
          << "%lasterror% .\r\n";
    }
    std::vector<std::pair<std::string, std::string>> disk = {
        {BOOTIMAGE, "/bootimage.efi"},
        {dir_.file("startup.nsh"), "/startup.nsh"}};
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string host = dir_.file("file" + std::to_string(i));
      std::ofstream(host, std::ios::binary) << files[i].first;
      disk.push_back({host, files[i].second});
    }
    machine_ = std::make_unique<OvmfMachine>(
        qemu_harness::OVMF_X64, boot_uefi::fat_drive(dir_, "esp.img", disk));
  }
  // QEMU exits with the probe; a failed boot ends at the script's line.
  Booted finish() { return machine_->finish(150, " .\r"); }

 private:
  qemu_harness::ScratchDir dir_;
  std::unique_ptr<OvmfMachine> machine_;
};

Booted boot_from_shell(const std::string& arguments) {
  return ShellBoot(arguments).finish();
}

// Bytes that differ from file to file and from place to place.
std::string file_bytes(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = char(seed + i * 7 + (i >> 8));
  return data;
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
    arguments += 'w' + std::to_string(1000000 + i) + ' ';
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

// Two files, the second under a directory and written with '/': one
// initrd of both in order. 5000 + 4000 bytes need a third page, so the
// first file is moved to a larger buffer before the second is read.
TEST(UefiShell, InitrdFilesNamedInTheOptionsMakeOneInitrdInOrder) {
  const std::string a = file_bytes(5000, 'a'), b_data = file_bytes(4000, 'b');
  const Booted b = ShellBoot("efi=debug initrd=\\a.bin initrd=/d/b.bin",
                             {{a, "/a.bin"}, {b_data, "/d/b.bin"}})
                       .finish();
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;
  EXPECT_NE(b.serial.find("EFI stub: Loaded initrd from command line option\n"),
            std::string::npos)
      << b.serial;
  EXPECT_EQ(b.num("initrd_size"), a.size() + b_data.size());
  EXPECT_EQ(b.text("initrd_sha256"), qemu_harness::sha256_hex(a + b_data));
  EXPECT_EQ(b.num("efi_initrd_table.base"), b.num("initrd_addr"));
  EXPECT_EQ(b.num("efi_initrd_table.size"), a.size() + b_data.size());
}

// A missing file fails the boot with the file's status; an empty one is
// no initrd at all.
TEST(UefiShell, AMissingInitrdFileFailsTheBootAnEmptyOneGivesNoInitrd) {
  ShellBoot missing_boot("initrd=\\missing.bin");
  ShellBoot empty_boot("initrd=\\empty.bin", {{"", "/empty.bin"}});
  const Booted missing = missing_boot.finish();
  EXPECT_FALSE(missing.probe_done()) << missing.serial;
  const size_t open = missing.serial.find(
      "EFI stub: ERROR: Failed to open file: missing.bin\n"
      "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n"
      "EFI stub: ERROR: efi_stub_entry() failed!\n");
  EXPECT_NE(open, std::string::npos) << missing.serial;
  EXPECT_NE(missing.serial.find(std::string(RETURNED) + "0xE .\n"),
            std::string::npos)
      << missing.serial;

  const Booted empty = empty_boot.finish();
  ASSERT_TRUE(empty.probe_done()) << empty.serial;
  EXPECT_EQ(empty.status, 33) << empty.serial;
  EXPECT_EQ(empty.num("initrd_addr"), 0u);
  EXPECT_EQ(empty.num("initrd_size"), 0u);
  EXPECT_EQ(empty.text("efi_initrd_table"), "(not reported)");
  EXPECT_EQ(empty.serial.find("EFI stub: ERROR"), std::string::npos)
      << empty.serial;
}

}  // namespace
