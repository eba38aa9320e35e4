// The firmware a boot test starts: SeaBIOS loading an image through QEMU's
// -kernel, or OVMF from its flash files with a private copy of the
// variable store.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qemu_harness {

// -kernel image -append cmdline (and -initrd when given): SeaBIOS, QEMU's
// default firmware, loads the image as a BIOS boot loader would.
std::vector<std::string> seabios_kernel(const std::string& image,
                                        const std::string& cmdline,
                                        const std::string& initrd = "");

struct Ovmf {
  const char* code;  // file names under the firmware directory
  const char* vars;
  bool smm;  // the build needs SMM and a secure flash
};
inline constexpr Ovmf OVMF_X64 = {"OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", false};
inline constexpr Ovmf OVMF_X64_SECURE = {"OVMF_CODE_4M.secboot.fd",
                                         "OVMF_VARS_4M.snakeoil.fd", true};
// The 32-bit build (ovmf-ia32).
inline constexpr Ovmf OVMF_IA32 = {"OVMF32_CODE_4M.secboot.fd",
                                   "OVMF32_VARS_4M.fd", true};
const char* ovmf_dir();

// The -machine and -drive options for fw, with its variable store copied
// into dir first (the firmware writes to it).
std::vector<std::string> ovmf_machine(const Ovmf& fw, const std::string& dir);

// A FAT disk image (mtools) at path holding each {host file, path on the
// disk} pair, directories made as needed. Returns mtools' complaint, or an
// empty text when the disk is made.
std::string make_fat_disk(
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace qemu_harness
