// The firmware a boot test starts: SeaBIOS loading an image through QEMU's
// -kernel, or OVMF from its flash files with a private copy of the
// variable store.
#pragma once

#include <cstdint>
#include <optional>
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
  const char* vars;  // or, starting with '/', a variable store of one's own
  bool smm;          // the build needs SMM and a secure flash
};
inline constexpr Ovmf OVMF_X64 = {"OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", false};
inline constexpr Ovmf OVMF_X64_SECURE = {"OVMF_CODE_4M.secboot.fd",
                                         "OVMF_VARS_4M.snakeoil.fd", true};
// The Secure Boot build with the variables of a platform that enrolled no
// keys: Secure Boot stays off.
inline constexpr Ovmf OVMF_X64_SECURE_UNENROLLED = {"OVMF_CODE_4M.secboot.fd",
                                                    "OVMF_VARS_4M.fd", true};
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

// The data of the live UEFI variable `name` of vendor `guid` (text form,
// "8be4df61-93ca-11d2-aa0d-00e098032b8c") in an OVMF variable store file,
// such as the copy a machine wrote to; none when the store does not hold
// it.
std::optional<std::string> ovmf_variable(const std::string& vars_file,
                                         const std::string& name,
                                         const std::string& guid);

// Adds the variable to the store in vars_file (a copy of one of OVMF's),
// as the firmware would have written it, so that a machine boots with it; a
// live record of the same name and GUID is marked deleted. Returns the
// complaint, or an empty text.
std::string add_ovmf_variable(const std::string& vars_file,
                              const std::string& name, const std::string& guid,
                              uint32_t attributes, const std::string& data);

// Writes Boot<number> (four hexadecimal digits) into the store in
// vars_file, and a BootOrder that names it alone (the firmware adds its own
// options after it): a boot option named `description` that starts the file
// at `path` ("\\EFI\\BOOT\\BOOTX64.EFI") on whichever volume holds it, with
// `load_options` as its load options in UTF-16. Returns the complaint, or
// an empty text.
std::string add_ovmf_boot_option(const std::string& vars_file, uint16_t number,
                                 const std::string& description,
                                 const std::string& path,
                                 const std::string& load_options);

// The image signed for Secure Boot by `sign_tool` (the build's signing
// step) with the snakeoil key that the secure firmware's test variables
// trust, written to `out`. Returns the complaint, or an empty text.
std::string sign_with_snakeoil(const std::string& sign_tool,
                               const std::string& image,
                               const std::string& out);

}  // namespace qemu_harness
