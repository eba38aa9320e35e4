// A QMP client on a machine's control socket: capabilities negotiated, one
// command at a time, events skipped.
#pragma once

#include <optional>
#include <string>

namespace qemu_harness {

// The processor (the monitor's current one) as it sits halted.
struct HaltedCpu {
  unsigned long long ip = 0;  // EIP or RIP, by the mode it runs in
  bool interrupts = false;    // EFLAGS.IF: an interrupt would wake it
};

class Qmp {
 public:
  Qmp() = default;
  ~Qmp();
  Qmp(const Qmp&) = delete;
  Qmp& operator=(const Qmp&) = delete;

  // Takes a connected socket, reads the greeting and enters command mode.
  void attach(int fd);
  bool ok() const { return fd_ >= 0; }

  // Runs a command (JSON text of "execute" and "arguments") and returns the
  // reply's line ("return" or "error"); empty when the machine is gone.
  std::string command(const std::string& json);
  // A human-monitor command ("info registers", "xp ...", "pmemsave ...");
  // the reply's line.
  std::string hmp(const std::string& text);

  std::string stop() { return command(R"({"execute":"stop"})"); }
  std::string cont() { return command(R"({"execute":"cont"})"); }
  std::string inject_nmi() { return command(R"({"execute":"inject-nmi"})"); }
  std::string query_status() {
    return command(R"({"execute":"query-status"})");
  }
  std::string query_pci() { return command(R"({"execute":"query-pci"})"); }
  // Ends QEMU (exit status 0).
  std::string quit() { return command(R"({"execute":"quit"})"); }
  // Where the processor is halted (HLT), from "info registers"; nothing
  // while it runs or when the machine is gone.
  std::optional<HaltedCpu> halted_cpu();
  // One key press by its QEMU key name; true when the machine took it.
  bool send_key(const std::string& qcode);

 private:
  std::string read_line();
  int fd_ = -1;
  std::string buffer_;
};

bool is_return(const std::string& reply);

}  // namespace qemu_harness
