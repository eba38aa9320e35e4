// One OVMF machine that boots the image to the probe kernel core: started
// at once (so that a test can run several side by side), finished when
// QEMU ends (the probe leaves through isa-debug-exit) or its time is up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "firmware.h"
#include "qemu_machine.h"

namespace boot_uefi {

// What one boot showed.
struct Booted {
  std::string serial;  // without carriage returns
  std::map<std::string, std::string> probe;
  int status = -1;  // QEMU's exit status; 33 when the probe found no error
  bool probe_done() const { return probe.count("done") != 0; }
  // A probe value as a number (all ones when the probe did not report it).
  uint64_t num(const std::string& key) const;
  std::string text(const std::string& key) const;
};

class OvmfMachine {
 public:
  // `fw` with `memory` (512 MiB unless given, in QEMU's -m form), no
  // default devices, the debug-exit port and `extra`.
  OvmfMachine(const qemu_harness::Ovmf& fw,
              const std::vector<std::string>& extra,
              const std::string& memory = "512");
  // Waits for QEMU to exit, or, when `until` is given, for that text on the
  // serial port (a boot that goes back to the firmware never exits), or
  // QEMU's exit, whichever comes first.
  Booted finish(int seconds = 150, const std::string& until = "");
  // A file in the machine's scratch directory (for disks made beforehand,
  // use one's own directory).
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The running machine: its QMP connection and serial port.
  qemu_harness::Qemu& qemu() { return *qemu_; }

 private:
  qemu_harness::ScratchDir dir_;
  std::unique_ptr<qemu_harness::Qemu> qemu_;
};

// A FAT disk in `dir` holding each {host file, path on the disk} pair, as a
// virtio drive: the QEMU options for it.
std::vector<std::string> fat_drive(
    const qemu_harness::ScratchDir& dir, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& files);

// The TCG memory-overwrite request variable, which the stub sets to 1 when
// the firmware offers it: its name, vendor GUID and attributes.
inline constexpr const char* MOR_NAME = "MemoryOverwriteRequestControl";
inline constexpr const char* MOR_GUID = "e20939be-32d4-41be-a150-897f85d49829";
inline constexpr uint32_t MOR_ATTRIBUTES = 7;  // non-volatile, BS, RT

// The "probe: paging.walk.<address>" entries as numbers.
std::vector<uint64_t> page_walk(const Booted& b, const std::string& address);

}  // namespace boot_uefi
