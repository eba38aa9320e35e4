// One QEMU machine for a boot test: started in the background with its
// serial port in a file and its human monitor on a socket, watched until a
// line appears or it exits, and stopped when the test is done with it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace bootbios {

class Qemu {
 public:
  // args: everything after the program name, without -serial/-monitor.
  explicit Qemu(const std::vector<std::string>& args);
  ~Qemu();
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  // Wait until the serial output holds text (true) or the time is up or
  // QEMU has exited (false).
  bool wait_for_serial(const std::string& text, int seconds);
  // Wait for QEMU to exit; its exit status, or -1 after the time is up.
  int wait_exit(int seconds);
  std::string serial() const;
  // A monitor command; returns its output.
  std::string monitor(const std::string& command);
  // size bytes of guest physical memory from address.
  std::string read_memory(unsigned long long address, size_t size);
  // The 80x25 text screen, rows joined by newlines, trailing blanks cut.
  std::string text_screen();
  const std::string& dir() const { return dir_; }

 private:
  bool running();
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  int monitor_fd_ = -1;
};

// The "probe: key=value" lines of a serial log.
std::map<std::string, std::string> probe_lines(const std::string& text);
// A scratch directory for one test, removed by the caller.
std::string scratch_dir(const std::string& name);

}  // namespace bootbios
