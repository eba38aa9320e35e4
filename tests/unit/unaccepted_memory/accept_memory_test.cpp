// accept_memory as the decompressor runs it: whole units, one acceptance per
// run of set bits, bits cleared after their acceptance, nothing outside the
// table's coverage.
#include <gtest/gtest.h>

#include <vector>

#include "accept_range_double.h"
#include "confidential_guest.h"
#include "unaccepted_bitmap.h"

namespace {

constexpr u64 M = 1ull << 20;
constexpr u64 BASE = 4096 * M;  // 4 GiB

// A table in host memory: the header words, then the bitmap words.
struct Table {
  Table(u64 unit, u64 size_bytes, std::vector<u64> set_bits)
      : words(3 + (size_bytes + 7) / 8 + 1) {
    auto* t = table();
    t->version = 1;
    t->unit_size = static_cast<u32>(unit);
    t->phys_base = BASE;
    t->size = size_bytes;
    for (u64 b : set_bits)
      unaccepted_bitmap_words(t)[b / 64] |= 1ull << (b % 64);
  }
  efi_unaccepted_memory* table() {
    return reinterpret_cast<efi_unaccepted_memory*>(words.data());
  }
  std::vector<u64> set_bits() {
    std::vector<u64> bits;
    for (u64 i = 0; i < (words.size() - 3) * 64; ++i)
      if ((unaccepted_bitmap_words(table())[i / 64] >> (i % 64)) & 1)
        bits.push_back(i);
    return bits;
  }
  std::vector<u64> words;
};

class AcceptMemory : public ::testing::Test {
 protected:
  void SetUp() override { accepted_ranges().clear(); }
  void TearDown() override {
    unaccepted_bitmap_table = nullptr;
    on_accept_range = nullptr;
  }
};

TEST_F(AcceptMemory, WithoutATableNothingIsAccepted) {
  accept_memory(BASE, 64 * M);
  EXPECT_TRUE(accepted_ranges().empty());
}

TEST_F(AcceptMemory, RunsOfSetBitsInTheRegion) {
  constexpr u64 U = 2 * M;
  struct Case {
    const char* what;
    u64 unit;
    u64 size_bytes;
    std::vector<u64> bits;
    u64 start, size;
    std::vector<accepted_range> accepted;
    std::vector<u64> left;
  };
  const std::vector<Case> cases = {
      {"all bits clear", U, 2, {}, BASE, 32 * M, {}, {}},
      {"bits 3, 4 and 7",
       U,
       2,
       {3, 4, 7},
       BASE,
       32 * M,
       {{BASE + 3 * U, BASE + 5 * U}, {BASE + 7 * U, BASE + 8 * U}},
       {}},
      {"partial units at both ends are accepted whole",
       U,
       2,
       {2, 3, 4, 5},
       BASE + 3 * U + 4096,
       U,
       {{BASE + 3 * U, BASE + 5 * U}},
       {2, 5}},
      {"a region wholly below the base", U, 2, {0, 1}, 0, BASE, {}, {0, 1}},
      {"a region from below the base",
       U,
       2,
       {0, 1, 9},
       BASE - 64 * M,
       64 * M + 4 * M,
       {{BASE, BASE + 2 * U}},
       {9}},
      // One bitmap byte covers 8 units; bits past it are not the table's.
      {"bits past the coverage",
       U,
       1,
       {6, 7, 8, 9},
       BASE,
       64 * M,
       {{BASE + 6 * U, BASE + 8 * U}},
       {8, 9}},
      {"a firmware table of 4 MiB units",
       4 * M,
       2,
       {1, 2},
       BASE + 5 * M,
       4 * M,
       {{BASE + 4 * M, BASE + 12 * M}},
       {}},
      // A unit that is not a power of two cannot be computed with.
      {"a table of unit 0", 0, 2, {1}, BASE, 32 * M, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accepted_ranges().clear();
    Table t(c.unit, c.size_bytes, c.bits);
    unaccepted_bitmap_table = t.table();
    // Each run is accepted while its bits are still set.
    on_accept_range = [&](u64 start, u64 end) {
      for (u64 a = start; a < end; a += c.unit) {
        const u64 b = (a - BASE) / c.unit;
        EXPECT_TRUE((unaccepted_bitmap_words(t.table())[b / 64] >> (b % 64)) &
                    1)
            << b;
      }
    };
    accept_memory(c.start, c.size);
    EXPECT_EQ(accepted_ranges(), c.accepted);
    EXPECT_EQ(t.set_bits(), c.left);
  }
}

}  // namespace
