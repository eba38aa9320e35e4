/*
 * Reads whole regular files into memory, and moves little-endian integers in and out of byte
 * vectors. The pointer form of read_file reports a refusal as false plus a message starting with
 * the path; the other form wraps it and throws that message as tool_error, as the bounds checks
 * do.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace imagetool {

namespace {

// Closes the descriptor however the read ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// *bytes is replaced only after the whole file is read, so a refusal leaves the caller's vector
// untouched.
bool read_file(const std::string& path, std::vector<u8>* bytes,
               std::string* error) {
  auto refuse = [&](const char* why) {
    *error = path + ": " + why;
    return false;
  };
  // Looked at before it is opened: opening a FIFO can wait for a writer, and
  // opening a device can do something.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // Without blocking, and looked at again, should the path have become
  // something else in between.
  const Descriptor f{
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return refuse(std::strerror(errno));
  if (fstat(f.fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  std::vector<u8> out;
  u8 buf[65536];
  for (;;) {
    // A read may return less than asked, so only 0 ends the loop.
    const ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  *bytes = std::move(out);
  return true;
}

std::vector<u8> read_file(const std::string& path) {
  std::vector<u8> bytes;
  std::string error;
  if (!read_file(path, &bytes, &error)) throw tool_error(error);
  return bytes;
}

u64 get_le(const std::vector<u8>& bytes, u64 offset, unsigned width) {
  // Testing offset first keeps the subtraction from wrapping, where offset + width could overflow.
  // With 8 bytes, width 4 at offset 6 is refused because 4 > 2.
  if (offset > bytes.size() || width > bytes.size() - offset)
    throw tool_error("read of " + std::to_string(width) + " bytes at " +
                     hex(offset) + " is outside the data");
  u64 v = 0;
  // Widened before shifting, so bytes past the fourth survive; 34 12 gives 0x1234. Width must not
  // exceed 8.
  for (unsigned i = 0; i < width; ++i) v |= u64(bytes[offset + i]) << (8 * i);
  return v;
}

void put_le(std::vector<u8>& bytes, u64 offset, unsigned width, u64 value) {
  if (offset > bytes.size() || width > bytes.size() - offset)
    throw tool_error("write of " + std::to_string(width) + " bytes at " +
                     hex(offset) + " is outside the data");
  // Higher bytes of value are dropped silently: 0x12345 at width 2 stores 45 23.
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = u8(value >> (8 * i));
}

std::string hex(u64 value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace imagetool
