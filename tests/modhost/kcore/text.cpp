// Text formatting and parsing, strings and memory for modules.
#include <cstdio>
#include <cstring>

#include "kcore/string.h"
#include "model.h"

extern "C" {

// The text is built in a std::string first, then copied with its terminator. Nothing bounds the
// copy, so buf must hold the whole result plus one byte.
int kcore_sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = modhost::format(fmt, ap);
  va_end(ap);
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

// Returns the full formatted length even when the text is cut: "hello" with size 4 stores "hel"
// and returns 5. Size 0 leaves buf untouched.
int kcore_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = modhost::format(fmt, ap);
  va_end(ap);
  if (size) {
    size_t n = s.size() < size ? s.size() : size - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return static_cast<int>(s.size());
}

// Unlike kcore_snprintf, returns what was stored: "hello" with size 4 stores "hel" and returns 3,
// and size 0 returns 0.
int kcore_scnprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = modhost::format(fmt, ap);
  va_end(ap);
  if (!size) return 0;
  size_t n = s.size() < size ? s.size() : size - 1;
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
  return static_cast<int>(n);
}

int kcore_sscanf(const char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsscanf(buf, fmt, ap);
  va_end(ap);
  return n < 0 ? 0 : n;  // no conversion is 0, never EOF
}

size_t kcore_strnlen(const char* s, size_t maxlen) {
  return ::strnlen(s, maxlen);
}
size_t kcore_strlen(const char* s) { return std::strlen(s); }
int kcore_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int kcore_strncmp(const char* a, const char* b, size_t n) {
  return std::strncmp(a, b, n);
}

ssize_t kcore_sized_strscpy(char* dst, const char* src, size_t size) {
  if (size == 0 || size > 0x7fffffff) return -E2BIG;
  size_t n = ::strnlen(src, size);
  // No terminator within the first size bytes, so the text is cut to size - 1 characters and still
  // terminated: "abcd" with size 4 stores "abc" and returns -E2BIG.
  if (n == size) {
    std::memcpy(dst, src, size - 1);
    dst[size - 1] = 0;
    return -E2BIG;
  }
  std::memcpy(dst, src, n + 1);
  return static_cast<ssize_t>(n);
}

void* kcore_memcpy(void* dst, const void* src, size_t n) {
  const char* d = static_cast<const char*>(dst);
  const char* s = static_cast<const char*>(src);
  // Two half-open ranges overlap when each starts before the other ends; ranges that merely touch
  // pass. An overlap is reported, and the copy then still goes through memmove, which handles it.
  if (n && d < s + n && s < d + n)
    modhost::violation("memcpy(%p, %p, %zu) with overlapping ranges", dst, src,
                       n);
  return std::memmove(dst, src, n);
}
void* kcore_memmove(void* dst, const void* src, size_t n) {
  return std::memmove(dst, src, n);
}
void* kcore_memset(void* s, int c, size_t n) { return std::memset(s, c, n); }
int kcore_memcmp(const void* a, const void* b, size_t n) {
  return std::memcmp(a, b, n);
}

}  // extern "C"
