// The initrd through QEMU's -kernel and -initrd under OVMF x64 (the Secure
// Boot build, with variables that enrolled no keys) with a TPM:
// the firmware offers the initrd through Load File 2 on the initrd media
// device path, the stub loads it, measures it and the raw load options
// into PCR 9, hands the firmware's measurement log over and sets the
// memory-overwrite request; the probe hashes the ramdisk and walks the log.
// OVMF creates no memory-overwrite variable of its own (and the build
// without SMM deletes one it finds), so the machine's variable store holds
// one as a firmware with that support would have made it (value 0).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ovmf_boot.h"
#include "probe_report.h"
#include "software_tpm.h"

namespace {

using boot_uefi::Booted;
using boot_uefi::OvmfMachine;

constexpr uint64_t EV_EVENT_TAG = 6;
constexpr uint64_t SHA256_ALGORITHM = 0xb;

// Bytes that are neither zero nor page-sized, so a cut or a padded copy
// shows in the hash.
std::string initrd_bytes(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 0x12345678;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// The load options a text becomes: UTF-16LE with a NUL unit.
std::string utf16_with_nul(const std::string& text) {
  std::string out;
  for (char c : text) out += {c, '\0'};
  return out + std::string(2, '\0');
}

// The SHA-256 digest of PCR 9 event n as the probe listed it ("0xb:<hex>"
// among the event's digests).
std::string sha256_digest(const Booted& b, int n) {
  std::istringstream in(
      b.text("tpm_log.pcr9." + std::to_string(n) + ".digests"));
  std::string item;
  while (in >> item) {
    const size_t colon = item.find(':');
    if (colon != std::string::npos &&
        std::stoull(item.substr(0, colon), nullptr, 0) == SHA256_ALGORITHM)
      return item.substr(colon + 1);
  }
  return "(no SHA-256 digest)";
}

TEST(OvmfMeasuredBoot, InitrdThroughLoadFile2MeasuredIntoPcr9AndLogHandedOver) {
  qemu_harness::ScratchDir dir("measured_boot");
  const std::string initrd = initrd_bytes(300001);
  { std::ofstream(dir.file("initrd.img"), std::ios::binary) << initrd; }
  qemu_harness::SoftwareTpm tpm(dir.path());
  ASSERT_EQ(tpm.error(), "");
  std::vector<std::string> args = {"-kernel", BOOTIMAGE,
                                   "-initrd", dir.file("initrd.img"),
                                   "-append", "efi=debug"};
  for (const std::string& a : tpm.qemu_args()) args.push_back(a);
  const std::string vars = dir.file("vars_with_mor.fd");
  {
    std::ifstream in(std::string(qemu_harness::ovmf_dir()) +
                         qemu_harness::OVMF_X64_SECURE_UNENROLLED.vars,
                     std::ios::binary);
    std::ofstream(vars, std::ios::binary) << in.rdbuf();
  }
  ASSERT_EQ(qemu_harness::add_ovmf_variable(
                vars, boot_uefi::MOR_NAME, boot_uefi::MOR_GUID,
                boot_uefi::MOR_ATTRIBUTES, std::string(1, '\0')),
            "");
  const qemu_harness::Ovmf fw = {qemu_harness::OVMF_X64_SECURE_UNENROLLED.code,
                                 vars.c_str(), true};
  OvmfMachine machine(fw, args);

  const Booted b = machine.finish();
  ASSERT_TRUE(b.probe_done()) << b.serial;
  EXPECT_EQ(b.status, 33) << b.serial;

  // The initrd came whole through Load File 2, and the header fields and
  // the initrd table describe the same bytes.
  EXPECT_NE(b.serial.find("EFI stub: Loaded initrd from "
                          "KORVO_EFI_INITRD_MEDIA_GUID device path\n"),
            std::string::npos)
      << b.serial;
  EXPECT_NE(b.serial.find("EFI stub: Measured initrd data into PCR 9\n"),
            std::string::npos);
  EXPECT_EQ(b.num("initrd_size"), initrd.size());
  EXPECT_EQ(b.text("initrd_sha256"), qemu_harness::sha256_hex(initrd));
  EXPECT_EQ(b.num("efi_initrd_table.base"), b.num("initrd_addr"));
  EXPECT_EQ(b.num("efi_initrd_table.size"), initrd.size());

  // A crypto-agile log, whole events from the header event on, with the
  // stub's two tagged events in PCR 9: the initrd and the raw load options
  // (the command line the firmware made, as UTF-16 with its NUL).
  EXPECT_EQ(b.num("tpm_log.version"), 2u);
  EXPECT_EQ(b.text("tpm_log.spec_id"), "ok");
  EXPECT_EQ(b.text("tpm_log.walk"), "ok");
  ASSERT_EQ(b.num("tpm_log.pcr9_events"), 2u) << b.serial;
  const std::string cmdline = b.text("cmdline");
  EXPECT_EQ(cmdline.rfind("efi=debug", 0), 0u) << cmdline;
  struct Expected {
    uint64_t tag;
    const char* text;
    std::string digest;
  };
  const Expected expected[] = {
      {0x8f3b22ed, "LOADED_IMAGE::LoadOptions",
       qemu_harness::sha256_hex(utf16_with_nul(cmdline))},
      {0x8f3b22ec, "Korvo initrd", qemu_harness::sha256_hex(initrd)},
  };
  for (const Expected& e : expected) {
    int n = 0;
    while (n < 2 &&
           b.num("tpm_log.pcr9." + std::to_string(n) + ".tag") != e.tag)
      ++n;
    ASSERT_LT(n, 2) << "no PCR 9 event tagged " << e.text << "\n" << b.serial;
    const std::string event = "tpm_log.pcr9." + std::to_string(n);
    EXPECT_EQ(b.num(event + ".type"), EV_EVENT_TAG);
    EXPECT_EQ(b.text(event + ".text"), e.text);
    EXPECT_EQ(sha256_digest(b, n), e.digest) << e.text;
  }

  // No keys enrolled: Secure Boot off. The firmware keeps the
  // memory-overwrite request the stub set.
  EXPECT_EQ(b.num("secure_boot"), 2u);
  EXPECT_EQ(b.serial.find("UEFI Secure Boot is enabled."), std::string::npos);
  EXPECT_EQ(
      qemu_harness::ovmf_variable(machine.file("vars.fd"), boot_uefi::MOR_NAME,
                                  boot_uefi::MOR_GUID),
      std::optional<std::string>(std::string(1, '\1')));
}

}  // namespace
