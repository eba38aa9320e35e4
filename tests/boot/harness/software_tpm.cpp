/*
 * Starts swtpm as a daemon through the shell, reads its process id from the file it writes, and
 * builds the QEMU options that point at its control socket. A failed start leaves pid_ at -1 and
 * error_ set.
 */
#include "software_tpm.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_programs.h"

namespace qemu_harness {

SoftwareTpm::SoftwareTpm(const std::string& dir) : dir_(dir + "/tpm") {
  mkdir(dir_.c_str(), 0755);
  // --daemon returns once the sockets are ready.
  const std::string command =
      std::string(TEST_PROGRAM_SWTPM) +
      " socket --tpm2 --daemon --terminate --tpmstate dir='" + dir_ +
      "' --ctrl type=unixio,path='" + dir_ + "/ctrl.sock' --pid file='" + dir_ +
      "/swtpm.pid' --log file='" + dir_ + "/swtpm.log' 2>&1";
  if (std::system(command.c_str()) != 0) {
    error_ = "swtpm did not start: " + command;
    return;
  }
  std::ifstream(dir_ + "/swtpm.pid") >> pid_;
  if (pid_ <= 0) error_ = "swtpm wrote no process id";
}

SoftwareTpm::~SoftwareTpm() {
  // The guard matters because kill() with 0 or -1 would signal a whole process group or every
  // process it may reach.
  if (pid_ > 0) kill(pid_, SIGTERM);
}

std::vector<std::string> SoftwareTpm::qemu_args() const {
  return {"-chardev", "socket,id=chrtpm,path=" + dir_ + "/ctrl.sock",
          "-tpmdev",  "emulator,id=tpm0,chardev=chrtpm",
          "-device",  "tpm-tis,tpmdev=tpm0"};
}

}  // namespace qemu_harness
