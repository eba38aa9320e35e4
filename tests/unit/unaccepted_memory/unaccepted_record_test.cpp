// record_unaccepted_range: whole units inside the table's coverage are
// marked, everything else is accepted at once.
#include <gtest/gtest.h>

#include <vector>

#include "accept_range_double.h"
#include "unaccepted_bitmap.h"
#include "unaccepted_memory.h"

namespace {

constexpr u64 M = 1ull << 20;
// 4 GiB is a multiple of both unit sizes used here, so unit n starts at BASE + n * unit.
constexpr u64 BASE = 4096 * M;

// The accepted ranges are compared in call order; bits are unit indexes counted from BASE.
struct RecordCase {
  const char* what;
  u64 start, end;
  std::vector<accepted_range> accepted;
  std::vector<u64> bits;
};

// Runs the cases on a table of `unit` with a 2-byte bitmap at BASE.
void run_cases(u64 unit, const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Three header words, then one bitmap word, of which the table's size of 2 puts only the low
    // 16 bits in use.
    u64 words[3 + 1] = {};
    auto* table = reinterpret_cast<efi_unaccepted_memory*>(words);
    *table = {1, static_cast<u32>(unit), BASE, 2};
    unaccepted_bitmap_table = table;
    accepted_ranges().clear();
    record_unaccepted_range(c.start, c.end);
    // The table lives in this iteration's array, so the global must not keep pointing at it.
    unaccepted_bitmap_table = nullptr;
    EXPECT_EQ(accepted_ranges(), c.accepted);
    std::vector<u64> bits;
    // Reads the whole word, not just the 16 bits in use, so a mark past the coverage shows up too.
    for (u64 i = 0; i < 64; ++i)
      if ((words[3] >> i) & 1) bits.push_back(i);
    EXPECT_EQ(bits, c.bits);
  }
}

// The 3 MiB case holds unit 2 whole, [BASE + 4 MiB, BASE + 6 MiB), yet nothing is marked because
// the range is under 4 MiB. In the next case 1 to 9 MiB shrinks to 2 to 8 MiB, which is units 1 to
// 3, and the two 1 MiB ends are accepted, the lower one first.
TEST(RecordUnacceptedRange, TwoMegabyteUnits) {
  // 16 units: the coverage is [BASE, BASE + 32 MiB).
  run_cases(2 * M,
            {
                {"a 3 MiB range is shorter than two units",
                 BASE + 4 * M,
                 BASE + 7 * M,
                 {{BASE + 4 * M, BASE + 7 * M}},
                 {}},
                {"unaligned ends are accepted, the whole units marked",
                 BASE + 1 * M,
                 BASE + 9 * M,
                 {{BASE + 1 * M, BASE + 2 * M}, {BASE + 8 * M, BASE + 9 * M}},
                 {1, 2, 3}},
                {"the part below the base is accepted",
                 BASE - 6 * M,
                 BASE + 4 * M,
                 {{BASE - 6 * M, BASE}},
                 {0, 1}},
                {"a range wholly below the base",
                 BASE - 16 * M,
                 BASE - 8 * M,
                 {{BASE - 16 * M, BASE - 8 * M}},
                 {}},
                {"the excess past the coverage is accepted",
                 BASE + 20 * M,
                 BASE + 40 * M,
                 {{BASE + 32 * M, BASE + 40 * M}},
                 {10, 11, 12, 13, 14, 15}},
                {"a range wholly past the coverage",
                 BASE + 40 * M,
                 BASE + 50 * M,
                 {{BASE + 40 * M, BASE + 50 * M}},
                 {}},
                {"an empty range", BASE + 4 * M, BASE + 4 * M, {}, {}},
            });
}

// With 4 MiB units the 16 bits cover 64 MiB, and the two-unit minimum grows to 8 MiB: the 6 MiB
// range is accepted although unit 2, at 8 to 12 MiB, lies inside it.
TEST(RecordUnacceptedRange, AFirmwareTableKeepsItsUnit) {
  run_cases(4 * M,
            {
                {"4 MiB units", BASE + 4 * M, BASE + 20 * M, {}, {1, 2, 3, 4}},
                {"6 MiB is shorter than two of them",
                 BASE + 8 * M,
                 BASE + 14 * M,
                 {{BASE + 8 * M, BASE + 14 * M}},
                 {}},
            });
}

// With no table there is no unit to round to, so the unaligned start stays as given and the range
// arrives as a single acceptance.
TEST(RecordUnacceptedRange, WithoutATableTheRangeIsAcceptedAtOnce) {
  accepted_ranges().clear();
  unaccepted_bitmap_table = nullptr;
  record_unaccepted_range(BASE + 1 * M, BASE + 64 * M);
  EXPECT_EQ(accepted_ranges(),
            (std::vector<accepted_range>{{BASE + 1 * M, BASE + 64 * M}}));
}

}  // namespace
