// The probe's report lines ("probe: key=value" on COM1) and its way to the
// memory a loader handed over, shared by the probe's reports.
#pragma once

#include "com1_out.h"
#include "hw/types.h"

namespace probe {

inline unsigned error_count = 0;

inline void key(const char* k) {
  com1::puts("probe: ");
  com1::puts(k);
  com1::putc('=');
}

// "probe: <prefix><index><suffix>=": the key of one item of a list.
inline void indexed_key(const char* prefix, u64 index, const char* suffix) {
  com1::puts("probe: ");
  com1::puts(prefix);
  com1::put_dec(index);
  com1::puts(suffix);
  com1::putc('=');
}

inline void kv_hex(const char* k, u64 v) {
  key(k);
  com1::put_hex(v);
  com1::puts("\n");
}

inline void kv_text(const char* k, const char* v) {
  key(k);
  com1::puts(v);
  com1::puts("\n");
}

inline void error(const char* what) {
  ++error_count;
  kv_text("error", what);
}

// Two hexadecimal digits per byte, no separators.
inline void put_bytes(const u8* p, u64 n) {
  for (u64 i = 0; i < n; ++i) {
    com1::putc("0123456789abcdef"[p[i] >> 4]);
    com1::putc("0123456789abcdef"[p[i] & 15]);
  }
}

// Makes [phys, phys + len) reachable at the same virtual address (in the
// probe's own page tables); false when it cannot.
bool map_identity(u64 phys, u64 len);

template <typename T>
const T* phys_ptr(u64 phys, u64 len = sizeof(T)) {
  if (!map_identity(phys, len)) {
    error("cannot map loader memory");
    return nullptr;
  }
  return reinterpret_cast<const T*>(phys);
}

}  // namespace probe
