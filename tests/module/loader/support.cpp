#include "support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "test_programs.h"

namespace kmodtest {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()),
          static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

CommandResult run(const std::string& command) {
  CommandResult r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

namespace {

// Every directory made here goes at exit (the throwaway key among them).
struct TempDirs {
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};
TempDirs& temp_dirs() {
  static TempDirs t;
  return t;
}

}  // namespace

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string t =
      std::string(base && *base ? base : "/tmp") + "/kmodtest.XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  temp_dirs().dirs.push_back(buf.data());
  return buf.data();
}

std::vector<uint8_t> module_body(const std::vector<uint8_t>& file) {
  static const std::string magic = "~Module signature appended~\n";
  const size_t tail = 12 + magic.size();
  if (file.size() < tail) throw std::runtime_error("file too short");
  const uint8_t* d = file.data() + file.size() - tail;
  const size_t len = (size_t{d[8]} << 24) | (size_t{d[9]} << 16) |
                     (size_t{d[10]} << 8) | d[11];
  if (len > file.size() - tail) throw std::runtime_error("bad length");
  return std::vector<uint8_t>(file.begin(),
                              file.end() - static_cast<long>(tail + len));
}

const TestKey& test_key() {
  static TestKey k = [] {
    std::string dir = temp_dir();
    TestKey t{dir + "/key.pem", dir + "/cert.pem"};
    auto r = run(TEST_PROGRAM_OPENSSL
                 " req -x509 -newkey rsa:2048 -nodes -batch -days 2 "
                 "-subj /CN=modhost-test -keyout " +
                 t.key + " -out " + t.cert);
    if (r.status != 0) throw std::runtime_error("openssl req: " + r.out);
    return t;
  }();
  return k;
}

std::vector<uint8_t> sign_with_test_key(const std::vector<uint8_t>& body) {
  std::string dir = temp_dir();
  write_file(dir + "/body", body);
  auto r = run(TEST_PROGRAM_OPENSSL
               " cms -sign -binary -noattr -nocerts -nosmimecap "
               "-outform DER -md sha256 -signer " +
               test_key().cert + " -inkey " + test_key().key + " -in " + dir +
               "/body -out " + dir + "/sig");
  if (r.status != 0) throw std::runtime_error("openssl cms -sign: " + r.out);
  std::vector<uint8_t> sig = read_file(dir + "/sig");
  std::vector<uint8_t> out = body;
  out.insert(out.end(), sig.begin(), sig.end());
  const size_t n = sig.size();
  const uint8_t desc[12] = {0,
                            0,
                            2,
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(n >> 24),
                            static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n)};
  out.insert(out.end(), desc, desc + 12);
  static const std::string magic = "~Module signature appended~\n";
  out.insert(out.end(), magic.begin(), magic.end());
  return out;
}

}  // namespace kmodtest
