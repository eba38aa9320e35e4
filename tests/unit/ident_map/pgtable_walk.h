// Test oracle for x86-64 page tables in a PhysArena: an independent walk of
// the hierarchy, the way the processor translates an address, and a census
// of every entry reachable from a root.
#pragma once

#include <cstring>
#include <vector>

#include "hw/phys.h"
#include "hw/types.h"

namespace pgtest {

constexpr u64 kAddrBits = 0x000ffffffffff000ull;

inline u64 entry(u64 table, unsigned index) {
  u64 e;
  std::memcpy(&e, hw::phys<u8>(table + 8ull * index), 8);
  return e;
}
inline void set_entry(u64 table, unsigned index, u64 value) {
  std::memcpy(hw::phys<u8>(table + 8ull * index), &value, 8);
}

// One translation: the entries met from the root down, and the result.
struct Walk {
  bool mapped = false;
  u64 phys = 0;  // translated address
  u64 leaf = 0;  // the leaf entry
  u64 leaf_size = 0;
  std::vector<u64> path;  // entries from the root down to the leaf
};

// levels: 4 or 5. address_bits: what the walk takes as the next table's
// address (without the encryption bit, if any).
inline Walk translate(u64 root, u64 va, int levels,
                      u64 address_bits = kAddrBits) {
  Walk w;
  u64 table = root;
  for (int level = levels; level >= 1; --level) {
    const unsigned shift = 12 + 9 * (level - 1);
    const u64 e = entry(table, (va >> shift) & 511);
    w.path.push_back(e);
    if (!(e & 1)) return w;
    const bool leaf = level == 1 || (level <= 3 && (e & 0x80));
    if (leaf) {
      const u64 size = 1ull << shift;
      w.mapped = true;
      w.leaf = e;
      w.leaf_size = size;
      w.phys = (e & address_bits & ~(size - 1)) | (va & (size - 1));
      return w;
    }
    table = e & address_bits;
  }
  return w;
}

// Every present entry reachable from root (5 = PML5 ... 1 = PT), with the
// virtual address each one starts at.
struct Entry {
  int level;
  u64 value;
  u64 va;
};
struct Census {
  std::vector<u64> tables;    // table pages, root first
  std::vector<Entry> links;   // entries that point to a table
  std::vector<Entry> leaves;  // entries that map memory
};

inline void census_table(Census& c, u64 table, int level, u64 base,
                         u64 address_bits) {
  c.tables.push_back(table);
  const unsigned shift = 12 + 9 * (level - 1);
  for (unsigned i = 0; i < 512; ++i) {
    const u64 e = entry(table, i);
    if (!(e & 1)) continue;
    const u64 va = base + (u64(i) << shift);
    const bool leaf = level == 1 || (level <= 3 && (e & 0x80));
    if (leaf) {
      c.leaves.push_back({level, e, va});
    } else {
      c.links.push_back({level, e, va});
      census_table(c, e & address_bits, level - 1, va, address_bits);
    }
  }
}

inline Census census(u64 root, int levels, u64 address_bits = kAddrBits) {
  Census c;
  census_table(c, root, levels, 0, address_bits);
  return c;
}

}  // namespace pgtest
