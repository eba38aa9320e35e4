#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace imagetool {

std::vector<u8> read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw tool_error(path + ": " + std::strerror(errno));
  std::vector<u8> bytes;
  u8 buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    bytes.insert(bytes.end(), buf, buf + n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) throw tool_error(path + ": read error");
  return bytes;
}

void write_file(const std::string& path, const std::vector<u8>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw tool_error(path + ": " + std::strerror(errno));
  bool ok = bytes.empty() ||
            std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw tool_error(path + ": write error");
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<u8>(text.begin(), text.end()));
}

u64 get_le(const std::vector<u8>& bytes, u64 offset, unsigned width) {
  if (offset > bytes.size() || width > bytes.size() - offset)
    throw tool_error("read of " + std::to_string(width) + " bytes at " +
                     hex(offset) + " is outside the data");
  u64 v = 0;
  for (unsigned i = 0; i < width; ++i) v |= u64(bytes[offset + i]) << (8 * i);
  return v;
}

void put_le(std::vector<u8>& bytes, u64 offset, unsigned width, u64 value) {
  if (offset > bytes.size() || width > bytes.size() - offset)
    throw tool_error("write of " + std::to_string(width) + " bytes at " +
                     hex(offset) + " is outside the data");
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = u8(value >> (8 * i));
}

std::string hex(u64 value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace imagetool
