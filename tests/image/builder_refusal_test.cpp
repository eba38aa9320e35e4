// The image builder and the signing step refuse bad input with a message
// and a non-zero exit.
#include <gtest/gtest.h>

#include "image_test_support.h"
#include "image_version.h"
#include "test_programs.h"

using namespace imagetest;

// Every case departs from a working command line in one respect, so the expected message can be
// tied to that one fault.
TEST(BuilderRefusal, BadSetupStubOrVersionTextIsRefused) {
  const ScratchDir scratch(temp_dir("builder"));
  const std::string& dir = scratch.path;
  std::vector<u8> setup = read_bytes(SETUP_BIN);
  // Cutting the last four bytes removes the signature word that the setup has to end with.
  write_bytes(dir + "/short_setup.bin",
              std::vector<u8>(setup.begin(), setup.end() - 4));
  // This copy starts from the intact setup, so its ending still passes and the single non-zero
  // byte at 0x1f1 is what gets refused.
  std::vector<u8> busy = setup;
  busy[0x1f1] = 0x90;  // something of the setup's own in the header's room
  write_bytes(dir + "/busy_setup.bin", busy);
  write_bytes(dir + "/not_elf", {'M', 'Z', 0, 0});
  // Each fragment starts with a space so that they can be joined in any order. The quotes around
  // the version text are for the shell.
  const std::string ok_setup = std::string(" --setup ") + SETUP_BIN;
  const std::string ok_stub = std::string(" --stub ") + BOOTSTUB_ELF;
  const std::string ok_text = std::string(" --version-text 'v'");
  const std::string out = " --out " + dir + "/image";
  struct {
    const char* name;
    std::string args, message;
  } cases[] = {
      {"short_setup",
       " --setup " + dir + "/short_setup.bin" + ok_stub + ok_text + out,
       "must end with the signature word"},
      {"busy_header",
       " --setup " + dir + "/busy_setup.bin" + ok_stub + ok_text + out,
       "header room at 0x1f1 is not free"},
      {"stub_not_elf", ok_setup + " --stub " + dir + "/not_elf" + ok_text + out,
       "not an ELF file"},
      {"setup_and_stub_swapped",
       std::string(" --setup ") + BOOTSTUB_ELF + " --stub " + SETUP_BIN +
           ok_text + out,
       std::string("image_build: --stub ") + SETUP_BIN + ": not an ELF file"},
      {"core_as_stub", ok_setup + " --stub " KERNEL_CORE_PATH + ok_text + out,
       "is not defined"},
      {"long_version",
       ok_setup + ok_stub + " --version-text '" + std::string(400, 'x') + "'" +
           out,
       "version text is too long"},
      {"missing_out", ok_setup + ok_stub + ok_text, "usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run(std::string(IMAGE_BUILD) + c.args);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

// A missing key (named before sbsign runs), a key sbsign cannot use, a
// PATH without sbsign (the message names the package to install), and
// sbsign stopped by a file size limit, by SIGXFSZ or by the write that
// fails: each failure of sbsign says how it ended.
TEST(BuilderRefusal, SigningWithAMissingKeyFails) {
  const ScratchDir scratch(temp_dir("sign_bad"));
  const std::string& dir = scratch.path;
  // The file exists but holds no PEM key, so it gets past the missing-file check and the failure
  // comes from sbsign itself.
  write_bytes(dir + "/text.pem", {'n', 'o', ' ', 'k', 'e', 'y', '\n'});
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  // The size-limit cases need a usable pair, or sbsign would fail on the key first. With -nodes
  // the key is unencrypted and no passphrase is asked for.
  const CommandResult made = run(TEST_PROGRAM_OPENSSL
                                 " req -new -x509 -newkey rsa:2048 -nodes "
                                 "-days 2 -subj /CN=sign-bad -keyout " +
                                 key + " -out " + cert);
  ASSERT_EQ(made.status, 0) << made.output;
  // Only builds the command text. Without crt, the one file is passed as both key and certificate.
  auto sign = [&](const std::string& pem, const std::string& crt = "") {
    return std::string(IMAGE_SIGN) + " --key " + pem + " --cert " +
           (crt.empty() ? pem : crt) + " --in " BOOTIMAGE_PATH " --out " + dir +
           "/s.efi";
  };
  // The shell's limit and signal settings are inherited by sbsign. By default, outgrowing the
  // limit kills it with SIGXFSZ, signal 25. With the signal ignored by the trap, the write fails
  // instead and sbsign exits by itself, so that expected text stops before the number.
  struct {
    std::string command, message;
  } cases[] = {
      {sign(dir + "/none.pem"),
       "image_sign: " + dir + "/none.pem: No such file or directory"},
      {sign(dir + "/text.pem"), "image_sign: sbsign failed (exit status 1)"},
      {"ulimit -f 1; " + sign(key, cert),
       "image_sign: sbsign failed (ended by signal 25, File size limit "
       "exceeded)"},
      {"trap '' XFSZ; ulimit -f 1; " + sign(key, cert),
       "image_sign: sbsign failed (exit status "},
      {"PATH=" + dir + " " + sign(dir + "/text.pem"),
       "image_sign: cannot start sbsign from the PATH (No such file or "
       "directory); Debian's package sbsigntool installs it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult r = run(c.command);
    // The status is image_sign's own, so it is 1 even when a signal ended sbsign.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}
