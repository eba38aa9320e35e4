/*
 * Runs QEMU as a child process and lets a test observe it through files in a scratch directory and
 * a monitor socket. The constructor forks, then polls until the socket accepts and hands the
 * descriptor to qmp_; on timeout or early exit qmp_ stays unattached. running() reaps a child that
 * ended by itself, recording its status and clearing pid_, and the Qemu waits and kill() go
 * through it. Memory and screen reads have QEMU dump to a file, then read that file.
 */
#include "qemu_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qemu_harness {

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // The condition may have come true during the last sleep, so it is asked once more.
    if (Clock::now() > deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string strip_cr(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

ScratchDir::ScratchDir(const std::string& name) {
  static std::atomic<int> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps concurrent test processes apart, and the counter keeps objects within one
  // process apart.
  path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qemu_" + name + "_" +
          std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (mkdir(path_.c_str(), 0755) != 0) std::perror(path_.c_str());
}

ScratchDir::~ScratchDir() {
  const std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

Qemu::Qemu(const std::vector<std::string>& args) : scratch_("machine") {
  std::vector<std::string> argv = {QEMU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string socket_path = scratch_.file("qmp.sock");
  for (const std::string& a :
       {std::string("-serial"), "file:" + scratch_.file("serial.txt"),
        std::string("-qmp"), "unix:" + socket_path + ",server=on,wait=off",
        std::string("-display"), std::string("none"),
        std::string("-no-reboot")})
    argv.push_back(a);
  { std::ofstream touch(scratch_.file("serial.txt")); }
  const std::string log = scratch_.file("qemu.log");
  std::vector<char*> c;
  // These pointers refer into argv's strings, so argv must not change from here until execvp.
  for (std::string& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // File descriptors only: the parent's stdio buffers are not ours to
    // flush.
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(out, 2) < 0)
      _exit(126);
    execvp(c[0], c.data());
    _exit(127);
  }
  // The socket appears once QEMU has set up the machine.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // running() ends the wait early when the child has died, for instance with 127 after a failed
  // execvp.
  while (Clock::now() < deadline && running()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      // qmp_ owns the descriptor from here and closes it, so the close below is skipped.
      qmp_.attach(fd);
      break;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The body runs before members are destroyed, so QEMU is gone before scratch_ removes its
// directory.
Qemu::~Qemu() { kill(); }

void Qemu::kill() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool Qemu::running() {
  if (pid_ <= 0) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // Death by a signal leaves status_ empty, which wait_exit reports as -1.
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    pid_ = -1;
    return false;
  }
  return true;
}

bool Qemu::wait_for_serial(const std::string& text, int seconds) {
  auto seen = [&] { return serial().find(text) != std::string::npos; };
  wait_until([&] { return seen() || !running(); },
             std::chrono::seconds(seconds), std::chrono::milliseconds(50));
  // QEMU may have written the text just before it exited, so the file is searched again.
  return seen();
}

int Qemu::wait_exit(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (running()) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_.value_or(-1);
}

std::string Qemu::serial() const {
  return read_file(scratch_.file("serial.txt"));
}

std::string Qemu::log() const { return read_file(scratch_.file("qemu.log")); }

std::string Qemu::read_memory(unsigned long long address, size_t size) {
  const std::string path = scratch_.file("mem.bin");
  // A dump left by an earlier call must not pass for this one if pmemsave fails.
  unlink(path.c_str());
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "pmemsave 0x%llx %zu \"%s\"", address, size,
                path.c_str());
  qmp_.hmp(cmd);
  return read_file(path);
}

std::vector<std::string> Qemu::text_rows(unsigned cols, unsigned rows) {
  const std::string cells = read_memory(0xb8000, size_t(cols) * rows * 2);
  std::vector<std::string> out;
  // Only complete rows count: 80x25 needs 4000 bytes, and a shorter dump gives fewer rows, an
  // empty one none.
  for (size_t r = 0; r < rows && (r + 1) * cols * 2 <= cells.size(); ++r) {
    std::string line;
    // Each cell is two bytes, character then attribute; the even offset picks the character.
    for (size_t c = 0; c < cols; ++c) line += cells[(r * cols + c) * 2];
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0'))
      line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string Qemu::text_screen() {
  std::string out;
  for (const std::string& row : text_rows(80, 25)) out += row + "\n";
  return out;
}

}  // namespace qemu_harness
