// Helpers shared by the fake firmware's files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "efi/efi_types.h"
#include "efi/memory_map.h"

namespace uefi_fake {
struct PathNode;
}

namespace uefi_fake::detail {

// The bytes of a device path made of `nodes` and the end node, and writing
// it at `out` (fake_protocols.cpp).
size_t device_path_size(const std::vector<PathNode>& nodes);
void write_device_path(u8* out, const std::vector<PathNode>& nodes);

inline u64 pages_for(u64 bytes) {
  return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

// A pool buffer takes whole pages and ends where they end (8-byte aligned).
inline u64 pool_block(u64 size) { return size ? (size + 7) & ~7ull : 8; }

inline std::string hex(u64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(value));
  return text;
}

inline std::string guid_key(const efi_guid_t& guid) {
  return std::string(reinterpret_cast<const char*>(&guid), sizeof guid);
}

inline bool valid_memory_type(u32 type) {
  if (type >= 0x70000000u) return true;  // OEM and OS ranges
  return type < EfiMaxMemoryType && type != EfiConventionalMemory &&
         type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

inline void append_utf8(std::string& out, u32 cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace uefi_fake::detail
