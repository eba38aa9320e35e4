/*
 * Exchanges newline-terminated JSON with QEMU over a socket. attach() must come first: it takes
 * ownership of the descriptor and negotiates capabilities, after which command() sends one line
 * and reads until a reply line. hmp() wraps monitor text in such a command, and halted_cpu()
 * parses the register dump it returns.
 */
#include "qmp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qemu_harness {

namespace {

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The quoted path in the pmemsave command of Qemu::read_memory would otherwise end the JSON
    // string early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool is_return(const std::string& reply) {
  return reply.find("\"return\"") != std::string::npos;
}

Qmp::~Qmp() {
  if (fd_ >= 0) close(fd_);
}

void Qmp::attach(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  buffer_.clear();
  if (fd_ < 0) return;
  read_line();  // greeting
  command(R"({"execute":"qmp_capabilities"})");
}

std::string Qmp::read_line() {
  for (;;) {
    // One read may bring several lines or part of one; the rest stays in buffer_ for the next
    // call.
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    // The 20-second limit applies to each wait for data, not to the whole line.
    if (fd_ < 0 || poll(&p, 1, 20000) <= 0) return {};
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, size_t(n));
  }
}

std::string Qmp::command(const std::string& json) {
  const std::string text = json + "\n";
  // A machine that has gone away closed its end: no SIGPIPE, an empty reply.
  if (fd_ < 0 ||
      send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
    return {};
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
      R"({"execute":"human-monitor-command","arguments":{"command-line":")" +
      json_escape(text) + "\"}}");
}

std::optional<HaltedCpu> Qmp::halted_cpu() {
  const std::string regs = hmp("info registers");
  // The monitor's current processor: "RIP=" and "RFL=" in long mode, "EIP="
  // and "EFL=" below it, then "HLT=" on the same line.
  auto value = [&](const char* key) -> std::optional<unsigned long long> {
    const auto at = regs.find(key);
    if (at == std::string::npos) return std::nullopt;
    // Each key passed in is four characters long, so the digits start at +4; strtoull stops at the
    // first non-hexadecimal character.
    return std::strtoull(regs.c_str() + at + 4, nullptr, 16);
  };
  const auto hlt = value("HLT=");
  auto ip = value("RIP=");
  if (!ip) ip = value("EIP=");
  auto flags = value("RFL=");
  if (!flags) flags = value("EFL=");
  if (!hlt || *hlt != 1 || !ip || !flags) return std::nullopt;
  // Bit 9 is IF: flags 0x246 give true, 0x46 give false.
  return HaltedCpu{*ip, (*flags & 0x200) != 0};
}

bool Qmp::send_key(const std::string& qcode) {
  return is_return(command(
      R"({"execute":"send-key","arguments":{"keys":[{"type":"qcode","data":")" +
      json_escape(qcode) + "\"}]}}"));
}

}  // namespace qemu_harness
