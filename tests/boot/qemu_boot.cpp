#include "qemu_boot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

namespace boot_test {

namespace {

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

int connect_unix(const std::string& path,
                 std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string scratch_path(const std::string& name) {
  static std::atomic<int> counter{0};
  std::string dir = BOOT_TEST_SCRATCH;
  mkdir(dir.c_str(), 0755);
  return dir + "/" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + name;
}

std::string built_image() { return BOOT_IMAGE; }

std::map<std::string, unsigned long long> image_facts() {
  std::map<std::string, unsigned long long> facts;
  std::istringstream in(read_file(BOOT_IMAGE_FACTS));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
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

std::string Qmp::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return {};
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, size_t(n));
  }
}

std::string Qmp::command(const std::string& json) {
  std::string text = json + "\n";
  if (write(fd_, text.data(), text.size()) != ssize_t(text.size())) return {};
  for (;;) {
    std::string line = read_line();
    if (line.empty()) return {};
    if (line.find("\"return\"") != std::string::npos ||
        line.find("\"error\"") != std::string::npos)
      return line;
  }
}

std::string Qmp::hmp(const std::string& text) {
  return command(
      "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":"
      "\"" +
      json_escape(text) + "\"}}");
}

BootResult run_boot(const BootSpec& spec) {
  BootResult result;
  const std::string serial_path = scratch_path("serial.txt");
  const std::string qmp_path = scratch_path("qmp.sock");
  unlink(qmp_path.c_str());
  { std::ofstream touch(serial_path); }

  std::string modules = spec.image.empty() ? built_image() : spec.image;
  if (!spec.initrd.empty()) modules += "," + spec.initrd;
  std::string append = spec.loader_args + " -- " + spec.kernel_cmdline;

  std::vector<std::string> args = {
      QEMU_BINARY,
      "-M",
      "pc,accel=tcg",
      "-nodefaults",
      "-no-reboot",
      "-display",
      "none",
      "-nic",
      "none",
      "-cpu",
      spec.cpu,
      "-m",
      spec.memory,
      "-serial",
      "file:" + serial_path,
      "-qmp",
      "unix:" + qmp_path + ",server=on,wait=off",
      "-device",
      "isa-debug-exit,iobase=0xf4,iosize=4",
      "-kernel",
      BOOT_TEST_LOADER,
      "-append",
      append,
      "-initrd",
      modules,
  };

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + spec.timeout;
  int qmp_fd = connect_unix(qmp_path, start + std::chrono::seconds(10));
  Qmp qmp(qmp_fd);
  if (qmp_fd >= 0) {
    qmp.read_line();  // greeting
    qmp.command("{\"execute\":\"qmp_capabilities\"}");
  }

  bool watching = bool(spec.watch);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exited = true;
      break;
    }
    if (watching && qmp_fd >= 0) {
      auto serial = [&] { return strip_cr(read_file(serial_path)); };
      if (spec.watch(qmp, serial)) watching = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!exited) {
    result.timed_out = true;
    if (spec.query_on_timeout && qmp_fd >= 0) {
      result.status_on_timeout = qmp.command("{\"execute\":\"query-status\"}");
      result.registers_on_timeout = qmp.hmp("info registers");
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  }
  if (qmp_fd >= 0) close(qmp_fd);

  result.serial = strip_cr(read_file(serial_path));
  std::istringstream in(result.serial);
  std::string line;
  while (std::getline(in, line)) {
    result.lines.push_back(line);
    if (line.rfind("probe: ", 0) == 0) {
      std::string kv = line.substr(7);
      auto eq = kv.find('=');
      std::string k = eq == std::string::npos ? kv : kv.substr(0, eq);
      std::string v = eq == std::string::npos ? "" : kv.substr(eq + 1);
      result.probe.emplace(k, v);
    }
  }
  unlink(serial_path.c_str());
  unlink(qmp_path.c_str());
  return result;
}

}  // namespace boot_test
