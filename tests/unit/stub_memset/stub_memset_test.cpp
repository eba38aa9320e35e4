// The stub's memset and memmove against the C library's on a shared buffer:
// every overlap direction, unaligned ends, and the bytes around the range
// left alone.
#include "stub_memset.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace {

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

struct MoveCase {
  size_t dst, src, n;
};

TEST(StubMemmove, MatchesTheLibraryForEveryOverlap) {
  const MoveCase cases[] = {
      {0, 64, 40},  // apart, forward
      {64, 0, 40},  // apart, backward
      {10, 3, 50},  // destination inside the source, from above
      {3, 10, 50},  // source inside the destination, from above
      {5, 5, 20},   // same place
      {1, 0, 127},  // one byte up over nearly everything
      {0, 1, 127},  // one byte down
      {17, 9, 0},   // nothing
  };
  for (const MoveCase& c : cases) {
    auto ours = pattern(160), expect = pattern(160);
    void* r = stub_memmove(ours.data() + c.dst, ours.data() + c.src, c.n);
    std::memmove(expect.data() + c.dst, expect.data() + c.src, c.n);
    EXPECT_EQ(r, ours.data() + c.dst);
    EXPECT_EQ(ours, expect)
        << "dst " << c.dst << " src " << c.src << " n " << c.n;
  }
}

TEST(StubMemset, FillsExactlyTheRangeWithTheLowByte) {
  const struct {
    size_t at, n;
    int value;
  } cases[] = {{0, 64, 0}, {3, 29, 0xab}, {7, 1, 0x1ff}, {9, 0, 0x55}};
  for (const auto& c : cases) {
    auto ours = pattern(80), expect = pattern(80);
    void* r = stub_memset(ours.data() + c.at, c.value, c.n);
    std::memset(expect.data() + c.at, c.value, c.n);
    EXPECT_EQ(r, ours.data() + c.at);
    EXPECT_EQ(ours, expect) << "at " << c.at << " n " << c.n;
  }
}

}  // namespace
