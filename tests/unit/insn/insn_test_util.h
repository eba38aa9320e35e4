// Helpers shared by the decoder's tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
