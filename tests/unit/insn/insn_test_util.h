// Helpers shared by the decoder's tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hw/types.h"

namespace insn_test {

using Bytes = std::vector<u8>;

// "66 0f a2" -> {0x66, 0x0f, 0xa2}
inline Bytes hexbytes(const char* text) {
  Bytes out;
  const char* p = text;
  while (*p) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char* end = nullptr;
    out.push_back(static_cast<u8>(std::strtoul(p, &end, 16)));
    p = end;
  }
  return out;
}

// {0x66, 0x0f, 0xa2} -> "66 0f a2 "
inline std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (u8 v : b) {
    std::snprintf(buf, sizeof(buf), "%02x ", v);
    s += buf;
  }
  return s;
}

// One instruction line of `objdump -d -w` (or -D):
// "  addr:\tb1 b2 ...\tmnemonic operands". Other lines give nothing.
struct ObjdumpLine {
  u64 address = 0;
  int length = 0;  // the bytes listed
  std::string text;
  bool bad() const { return text.find("(bad)") != std::string::npos; }
};

inline std::optional<ObjdumpLine> parse_objdump_line(const char* line) {
  const char* colon = std::strchr(line, ':');
  const char* tab = std::strchr(line, '\t');
  if (!colon || !tab || tab != colon + 1) return std::nullopt;
  char* end = nullptr;
  ObjdumpLine out;
  out.address = std::strtoull(line, &end, 16);
  if (end != colon) return std::nullopt;
  const char* bytes = tab + 1;
  const char* tab2 = std::strchr(bytes, '\t');
  if (!tab2) return std::nullopt;
  for (const char* q = bytes; q < tab2; ++q)
    if (std::isxdigit(static_cast<unsigned char>(q[0])) &&
        std::isxdigit(static_cast<unsigned char>(q[1]))) {
      ++out.length;
      ++q;
    }
  out.text = tab2 + 1;
  if (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  return out;
}

// Two pages, the second inaccessible: place(bytes) copies the bytes so that
// they end exactly where the inaccessible page begins, so any read past them
// faults.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<u8*>(m);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
  }
  ~GuardedBuffer() { munmap(base_, 2 * page_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  const u8* place(const u8* bytes, size_t n) {
    u8* at = base_ + page_ - n;
    if (n) std::memcpy(at, bytes, n);
    return at;
  }

 private:
  size_t page_ = 0;
  u8* base_ = nullptr;
};

}  // namespace insn_test
