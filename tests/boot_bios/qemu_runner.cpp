/*
 * Runs an emulator as a child process and exchanges data with it through files in a scratch
 * directory of its own: a serial log, a monitor socket and a memory dump. The constructor forks
 * and then polls until the monitor accepts a connection. Memory and screen reads are monitor
 * commands whose result comes back through the dump file. The waiting methods poll running(),
 * which also collects the exit status once the child has ended.
 */
#include "qemu_runner.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bootbios {

namespace {

// A file that can't be opened reads as an empty string, so serial() is usable before QEMU has
// created its log.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using Clock = std::chrono::steady_clock;

}  // namespace

std::string scratch_dir(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/boot_bios_" + name +
                    "_" + std::to_string(getpid());
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return "/tmp";
  return dir;
}

Qemu::Qemu(const std::vector<std::string>& args) {
  static int serial_no = 0;
  dir_ = scratch_dir("qemu" + std::to_string(serial_no++));
  std::vector<std::string> argv = {"qemu-system-x86_64"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string socket_path = dir_ + "/monitor.sock";
  // With wait=off the guest starts without a monitor client. With -no-reboot a guest reset ends
  // the process, which wait_exit can then observe.
  for (const std::string& a :
       {std::string("-serial"), "file:" + dir_ + "/serial.txt",
        std::string("-monitor"), "unix:" + socket_path + ",server=on,wait=off",
        std::string("-display"), std::string("none"),
        std::string("-no-reboot")})
    argv.push_back(a);
  pid_ = fork();
  if (pid_ == 0) {
    const std::string log = dir_ + "/qemu.log";
    if (!freopen(log.c_str(), "w", stdout) ||
        !freopen(log.c_str(), "a", stderr))
      _exit(126);
    // execvp needs a null-terminated array. The pointers refer into argv's strings, so argv must
    // not change after this.
    std::vector<char*> c;
    for (std::string& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execvp(c[0], c.data());
    _exit(127);
  }
  // The monitor socket appears once QEMU has set up the machine.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Ends early if QEMU dies. Without a connection monitor_fd_ stays -1 and monitor() returns an
  // empty string.
  while (Clock::now() < deadline && running()) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      monitor_fd_ = fd;
      monitor("");  // the banner and the first prompt
      break;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Qemu::~Qemu() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (monitor_fd_ >= 0) close(monitor_fd_);
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

bool Qemu::running() {
  if (pid_ <= 0) return false;
  int st;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Death by a signal is recorded as -1, the same value wait_exit gives on a timeout.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // The child is reaped, so its pid may be reused; clearing it keeps the destructor from
    // signalling another process.
    pid_ = -1;
    return false;
  }
  return true;
}

bool Qemu::wait_for_serial(const std::string& text, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (serial().find(text) != std::string::npos) return true;
    // Looks once more, because the text may have arrived between the search above and QEMU's exit.
    if (!running() || Clock::now() > deadline)
      return serial().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Qemu::wait_exit(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (running()) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

std::string Qemu::serial() const { return read_file(dir_ + "/serial.txt"); }

// The prompt search skips as many characters as the command has; while less than that has arrived,
// find gives npos and reading goes on.
std::string Qemu::monitor(const std::string& command) {
  if (monitor_fd_ < 0) return "";
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (write(monitor_fd_, line.data(), line.size()) < 0) return "";
  }
  std::string out;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Output ends with the next prompt.
  while (out.find("(qemu) ", command.empty() ? 0 : command.size()) ==
             std::string::npos &&
         Clock::now() < deadline) {
    const ssize_t n = read(monitor_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string Qemu::read_memory(unsigned long long address, size_t size) {
  const std::string path = dir_ + "/mem.bin";
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "pmemsave 0x%llx %zu \"%s\"", address, size,
                path.c_str());
  // Returns at the next prompt, when the dump has been written, so the file must be read after it.
  monitor(cmd);
  return read_file(path);
}

std::string Qemu::text_screen() {
  const std::string cells = read_memory(0xb8000, 80 * 25 * 2);
  std::string out;
  for (size_t row = 0; row < 25 && (row + 1) * 160 <= cells.size(); ++row) {
    std::string line;
    // A cell is a character byte and an attribute byte: row 2, column 3 is at 2 * 160 + 3 * 2 =
    // 326.
    for (size_t col = 0; col < 80; ++col) line += cells[row * 160 + col * 2];
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0'))
      line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::map<std::string, std::string> probe_lines(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("probe: ", 0) != 0) continue;
    line = line.substr(7);
    const auto eq = line.find('=');
    // Splits at the first '=' only: "cmdline=console=ttyS0" gives key "cmdline", value
    // "console=ttyS0". A repeated key keeps its last value.
    kv[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return kv;
}

}  // namespace bootbios
