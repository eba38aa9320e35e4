/*
 * Runs one QEMU boot per call and turns its serial output into a BootResult that tests can query.
 * run_boot hands the loader the image as a module, polls until the machine stops or the deadline
 * passes, then fills in the text, its lines and the probe's keys. The BootResult methods only read
 * what that run stored.
 */
#include "qemu_boot.h"

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "probe_report.h"
#include "qemu_machine.h"

namespace boot_test {

using qemu_harness::read_file;
using qemu_harness::strip_cr;

std::string scratch_path(const std::string& name) {
  // Both statics last for the whole process, so two calls with "disk" give "0-disk" and "1-disk"
  // in one directory.
  static qemu_harness::ScratchDir dir("boot");
  static std::atomic<int> counter{0};
  return dir.file(std::to_string(counter++) + "-" + name);
}

std::string built_image() { return BOOT_IMAGE; }
std::string bulky_image() { return BOOT_IMAGE_BULKY; }

std::map<std::string, unsigned long long> image_facts(
    const std::string& image) {
  std::map<std::string, unsigned long long> facts;
  std::istringstream in(read_file(image + ".facts"));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Base 0 takes the radix from the prefix: "0x200" gives 512, "512" the same. A repeated key
    // keeps its last value.
    facts[line.substr(0, eq)] =
        std::strtoull(line.c_str() + eq + 1, nullptr, 0);
  }
  return facts;
}

bool BootResult::has(const std::string& line) const {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

unsigned long long BootResult::num(const std::string& key) const {
  auto it = probe.find(key);
  if (it == probe.end()) {
    ADD_FAILURE() << "probe key missing: " << key;
    // ADD_FAILURE does not end the test, so the caller goes on with all bits set.
    return ~0ull;
  }
  return std::strtoull(it->second.c_str(), nullptr, 0);
}

std::vector<std::string> BootResult::stub_lines() const {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("probe: ", 0) == 0) break;
    out.push_back(l);
  }
  return out;
}

BootResult run_boot(const BootSpec& spec) {
  BootResult result;
  std::string modules = spec.image.empty() ? built_image() : spec.image;
  // QEMU splits the -initrd value at commas into separate modules, so the image stays first.
  if (!spec.initrd.empty()) modules += "," + spec.initrd;
  qemu_harness::Qemu machine({
      "-M",
      "pc,accel=tcg",
      "-nodefaults",
      "-nic",
      "none",
      "-cpu",
      spec.cpu,
      "-m",
      spec.memory,
      "-device",
      "isa-debug-exit,iobase=0xf4,iosize=4",
      "-kernel",
      BOOT_TEST_LOADER,
      "-append",
      spec.loader_args + " -- " + spec.kernel_cmdline,
      "-initrd",
      modules,
  });
  Qmp& qmp = machine.qmp();
  const auto deadline = qemu_harness::Clock::now() + spec.timeout;
  bool watching = bool(spec.watch);
  while (qemu_harness::Clock::now() < deadline && machine.running()) {
    if (watching && qmp.ok()) {
      auto serial = [&] { return strip_cr(machine.serial()); };
      // After the watcher returns true it is not called again, and polling slows from 1 ms to 20
      // ms.
      if (spec.watch(qmp, serial)) watching = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A machine that stopped by itself right at the deadline does not count as timed out.
  if (machine.running()) {
    result.timed_out = true;
    machine.kill();
  }
  result.exit_status = machine.exit_status();

  result.serial = strip_cr(machine.serial());
  std::istringstream in(result.serial);
  std::string line;
  while (std::getline(in, line)) result.lines.push_back(line);
  result.probe = qemu_harness::probe_lines(result.serial);
  return result;
}

}  // namespace boot_test
