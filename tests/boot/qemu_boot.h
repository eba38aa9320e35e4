// Boots the image under QEMU (TCG) through the Multiboot test loader and
// collects what the machine printed: the stub's console lines and the probe
// kernel core's "probe: key=value" report.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qmp_client.h"

namespace boot_test {

using qemu_harness::Qmp;

struct BootSpec {
  std::string loader_args;     // before "--" on the loader's command line
  std::string kernel_cmdline;  // after "--"
  std::string cpu = "qemu64";
  std::string memory = "512M";
  std::string image;   // default: the built bootimage
  std::string initrd;  // optional second module
  std::chrono::milliseconds timeout{30000};
  // Called with the QMP connection and a reader of the serial output so
  // far, every millisecond or so, until it returns true or the machine
  // stops.
  std::function<bool(Qmp&, const std::function<std::string()>& serial)> watch;
};

struct BootResult {
  std::string serial;                        // with "\r" removed
  std::vector<std::string> lines;            // serial, split
  std::map<std::string, std::string> probe;  // first value of each key
  std::optional<int> exit_status;            // QEMU's, when it exited
  bool timed_out = false;

  bool probe_reached() const {
    return probe.count("start") || has("probe: start");
  }
  bool has(const std::string& line) const;
  // The probe's value as a number (0x... or decimal); fails the test when
  // the key is missing.
  unsigned long long num(const std::string& key) const;
  // Lines of the stub's console (everything before "probe: start").
  std::vector<std::string> stub_lines() const;
};

BootResult run_boot(const BootSpec& spec);

inline BootSpec boot_spec(const std::string& loader_args,
                          const std::string& kernel_cmdline) {
  BootSpec s;
  s.loader_args = loader_args;
  s.kernel_cmdline = kernel_cmdline;
  return s;
}

// An image's build facts (image_build --facts, beside the image): key ->
// number.
std::string built_image();
std::map<std::string, unsigned long long> image_facts(
    const std::string& image = built_image());
// The image built around a kernel core that barely compresses.
std::string bulky_image();

// A scratch file path unique to this test process, in a directory removed
// when the process ends.
std::string scratch_path(const std::string& name);

}  // namespace boot_test
