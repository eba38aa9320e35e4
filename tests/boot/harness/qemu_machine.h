// One QEMU machine for a boot test: started in the background in a scratch
// directory of its own, with its serial port in a file and a QMP socket,
// watched until a text appears, a time is up or it exits, and killed when
// the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qmp_client.h"

namespace qemu_harness {

using Clock = std::chrono::steady_clock;

// A scratch directory under $TMPDIR (or /tmp), removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Asks done() every step until it says true (true) or the time is up
// (false, after one last ask). The waits of the boot tests: a generous
// limit, ended by the event.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

std::string read_file(const std::string& path);
// Text with every "\r" removed.
std::string strip_cr(const std::string& s);

class Qemu {
 public:
  // args: everything after the program name; the harness adds -serial,
  // -qmp, -display none and -no-reboot.
  explicit Qemu(const std::vector<std::string>& args);
  ~Qemu();
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  bool running();
  // Wait until the serial output holds text (true) or the time is up or
  // QEMU has exited (false).
  bool wait_for_serial(const std::string& text, int seconds);
  // Wait for QEMU to exit; its exit status, or -1 after the time is up.
  int wait_exit(int seconds);
  // The exit status once QEMU has exited by itself.
  std::optional<int> exit_status() const { return status_; }
  void kill();

  std::string serial() const;  // as the guest wrote it
  std::string log() const;     // QEMU's own stdout and stderr
  Qmp& qmp() { return qmp_; }
  // size bytes of guest physical memory from address (pmemsave).
  std::string read_memory(unsigned long long address, size_t size);
  // The text screen at 0xb8000: rows of cols characters, trailing blanks
  // cut.
  std::vector<std::string> text_rows(unsigned cols, unsigned rows);
  // The 80x25 text screen, rows joined by newlines.
  std::string text_screen();
  const std::string& dir() const { return scratch_.path(); }

 private:
  ScratchDir scratch_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  Qmp qmp_;
};

}  // namespace qemu_harness
