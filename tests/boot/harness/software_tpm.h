// A TPM 2.0 for one machine: swtpm on a socket in the machine's scratch
// directory, with a fresh state, stopped with the object (or when QEMU
// closes its control channel).
#pragma once

#include <string>
#include <vector>

namespace qemu_harness {

class SoftwareTpm {
 public:
  explicit SoftwareTpm(const std::string& dir);
  ~SoftwareTpm();
  SoftwareTpm(const SoftwareTpm&) = delete;
  SoftwareTpm& operator=(const SoftwareTpm&) = delete;

  // Empty when swtpm is running, else what went wrong.
  const std::string& error() const { return error_; }
  // The QEMU options for a TIS TPM backed by it.
  std::vector<std::string> qemu_args() const;

 private:
  std::string dir_;
  std::string error_;
  int pid_ = -1;
};

}  // namespace qemu_harness
