// The boot image under real UEFI firmware (OVMF): booted from a FAT system
// partition, the firmware's PE loader must load it and call its entry; with
// Secure Boot on, it must accept the image signed by the signing step with
// the key the firmware's test variables trust, and refuse it unsigned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "image_test_support.h"

using namespace imagetest;

namespace {

constexpr const char* OVMF_DIR = "/usr/share/OVMF/";
constexpr const char* SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key";
constexpr const char* SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A FAT system partition holding the image as the removable-media boot
// file.
std::string make_esp(const std::string& dir, const std::string& image) {
  const std::string esp = dir + "/esp.img";
  CommandResult r =
      run("rm -f " + esp + " && mformat -C -f 2880 -i " + esp +
          " :: && mmd -i " + esp + " ::/EFI ::/EFI/BOOT && mcopy -i " + esp +
          " " + image + " ::/EFI/BOOT/BOOTX64.EFI");
  EXPECT_EQ(r.status, 0) << r.output;
  return esp;
}

// Boots OVMF until the firmware has tried the image (it moves on to its
// next boot option) or the machine stops by itself; returns the serial log.
struct Firmware {
  const char* code;
  const char* vars;
  bool smm;  // the build needs SMM and a secure flash
};
const Firmware X64 = {"OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", false};
const Firmware X64_SECURE = {"OVMF_CODE_4M.secboot.fd",
                             "OVMF_VARS_4M.snakeoil.fd", true};

std::string boot_ovmf(const std::string& dir, const std::string& esp,
                      const Firmware& fw) {
  const std::string vars = dir + "/vars.fd", serial = dir + "/serial.txt";
  run(std::string("cp ") + OVMF_DIR + fw.vars + " " + vars);
  run("rm -f " + serial);
  const std::string code =
      std::string("if=pflash,format=raw,readonly=on,file=") + OVMF_DIR +
      fw.code;
  std::vector<std::string> args = {"qemu-system-x86_64",
                                   "-machine",
                                   fw.smm ? "q35,smm=on" : "q35",
                                   "-m",
                                   "512",
                                   "-nodefaults",
                                   "-display",
                                   "none",
                                   "-no-reboot",
                                   "-drive",
                                   code,
                                   "-drive",
                                   "if=pflash,format=raw,file=" + vars,
                                   "-drive",
                                   "file=" + esp + ",format=raw,if=virtio",
                                   "-device",
                                   "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                   "-serial",
                                   "file:" + serial};
  if (fw.smm) {
    args.push_back("-global");
    args.push_back("driver=cfi.pflash01,property=secure,value=on");
  }
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (slurp(serial).find("Boot0002") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!exited) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  return slurp(serial);
}

struct Uefi : ::testing::Test {
  void SetUp() override {
    dir = temp_dir(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { run("rm -rf '" + dir + "'"); }
  std::string dir;
};

const char* const STARTED = "starting Boot0001 \"UEFI Misc Device\"";
const char* const NOT_LOADED = "failed to load Boot0001";

TEST_F(Uefi, FirmwareLoadsTheImageAndCallsItsEntry) {
  std::string log = boot_ovmf(dir, make_esp(dir, BOOTIMAGE_PATH), X64);
  EXPECT_NE(log.find(STARTED), std::string::npos) << log;
  EXPECT_EQ(log.find(NOT_LOADED), std::string::npos) << log;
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

  std::string log = boot_ovmf(dir, make_esp(dir, signed_image), X64_SECURE);
  EXPECT_NE(log.find(STARTED), std::string::npos) << log;
  EXPECT_EQ(log.find(NOT_LOADED), std::string::npos) << log;

  log = boot_ovmf(dir, make_esp(dir, BOOTIMAGE_PATH), X64_SECURE);
  EXPECT_NE(log.find(NOT_LOADED), std::string::npos) << log;
  EXPECT_EQ(log.find(STARTED), std::string::npos) << log;
}

}  // namespace
