/*
 * Runs a probe kernel under OVMF and turns its serial output into values tests can check. The
 * constructor starts QEMU; finish() waits, kills it and parses the log into a Booted, which num(),
 * text() and page_walk() read.
 */
#include "ovmf_boot.h"

#include <gtest/gtest.h>

#include <sstream>

#include "probe_report.h"

namespace boot_uefi {

uint64_t Booted::num(const std::string& key) const {
  const auto it = probe.find(key);
  if (it == probe.end()) return ~0ull;
  // Base 0 reads "0x10" as 16 and "010" as octal 8; text that is no number throws.
  return std::stoull(it->second, nullptr, 0);
}

std::string Booted::text(const std::string& key) const {
  const auto it = probe.find(key);
  return it == probe.end() ? "(not reported)" : it->second;
}

OvmfMachine::OvmfMachine(const qemu_harness::Ovmf& fw,
                         const std::vector<std::string>& extra,
                         const std::string& memory)
    : dir_("ovmf") {
  std::vector<std::string> args = qemu_harness::ovmf_machine(fw, dir_.path());
  // QEMU exits with (value << 1) | 1, so writing 0x10 to this port gives 33.
  args.insert(args.end(), {"-m", memory, "-nodefaults", "-device",
                           "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  args.insert(args.end(), extra.begin(), extra.end());
  qemu_ = std::make_unique<qemu_harness::Qemu>(args);
}

Booted OvmfMachine::finish(int seconds, const std::string& until) {
  Booted b;
  // When `until` appears, status stays -1. It is settled before the kill, which therefore cannot
  // alter it.
  if (until.empty())
    b.status = qemu_->wait_exit(seconds);
  else if (!qemu_->wait_for_serial(until, seconds))
    b.status = qemu_->exit_status().value_or(-1);
  qemu_->kill();
  b.serial = qemu_harness::strip_cr(qemu_->serial());
  b.probe = qemu_harness::probe_lines(b.serial);
  return b;
}

std::vector<std::string> fat_drive(
    const qemu_harness::ScratchDir& dir, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string disk = dir.file(name);
  // ASSERT_EQ needs a void function, so a failure is recorded and the options are still returned.
  EXPECT_EQ(qemu_harness::make_fat_disk(disk, files), "");
  return {"-drive", "file=" + disk + ",format=raw,if=virtio"};
}

std::vector<uint64_t> page_walk(const Booted& b, const std::string& address) {
  std::vector<uint64_t> entries;
  std::istringstream in(b.text("paging.walk." + address));
  std::string word;
  // An unreported walk reads "(not reported)", which has no 0x word and gives an empty vector.
  while (in >> word)
    if (word.rfind("0x", 0) == 0)
      entries.push_back(std::stoull(word, nullptr, 0));
  return entries;
}

}  // namespace boot_uefi
