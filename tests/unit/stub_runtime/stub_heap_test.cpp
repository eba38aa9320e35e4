/*
 * Exercises an allocator that moves a cursor up through one area, counts live blocks and starts
 * over once that count returns to zero. Start, end, cursor and count are globals, so the fixture
 * sets the area up afresh around each test, and some tests change them by hand to reach edge
 * cases.
 */
#include "stub_heap.h"

#include <gtest/gtest.h>

namespace {

class StubHeap : public ::testing::Test {
 protected:
  void SetUp() override { stub_heap_use_area(); }
  void TearDown() override { stub_heap_use_area(); }
  static uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }
};

TEST_F(StubHeap, BlocksAreRoundedToEightBytes) {
  struct Case {
    int first, second;
    uintptr_t distance;
  } cases[] = {{1, 1, 8}, {0, 1, 0},  {7, 3, 8},
               {8, 1, 8}, {9, 1, 16}, {24, 0, 24}};
  // A block of size 0 counts as live but takes no room, so the next one gets the same address.
  for (const Case& c : cases) {
    stub_heap_use_area();
    void* a = stub_heap_alloc(c.first);
    void* b = stub_heap_alloc(c.second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(addr(a), stub_heap_start) << c.first;
    EXPECT_EQ(addr(b) - addr(a), c.distance) << c.first << "," << c.second;
    EXPECT_EQ(addr(b) % 8, 0u);
    EXPECT_EQ(stub_heap_live, 2);
  }
}

TEST_F(StubHeap, TheLastByteIsNeverHandedOut) {
  EXPECT_EQ(stub_heap_alloc(0x10000), nullptr);
  stub_heap_use_area();
  // 0xffff bytes fit, so the size itself is not rounded; the cursor is aligned when the next block
  // is placed.
  EXPECT_EQ(addr(stub_heap_alloc(0xffff)), stub_heap_start);
  EXPECT_EQ(stub_heap_alloc(-1), nullptr);
}

TEST_F(StubHeap, FailureIsStickyUntilEveryBlockIsFreed) {
  void* a = stub_heap_alloc(0x8000);
  void* b = stub_heap_alloc(0x4000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // 0x8000 + 0x4000 + 0x4000 reaches 0x10000 exactly, which is already refused.
  EXPECT_EQ(stub_heap_alloc(0x4000), nullptr);  // would end at the end
  EXPECT_EQ(stub_heap_alloc(8), nullptr);       // cursor stays past the end
  EXPECT_EQ(stub_heap_live, 2);
  stub_heap_free(b);
  EXPECT_EQ(stub_heap_alloc(8), nullptr);  // one block still live
  stub_heap_free(a);
  EXPECT_EQ(stub_heap_live, 0);
  EXPECT_EQ(addr(stub_heap_alloc(8)), stub_heap_start);
}

TEST_F(StubHeap, NegativeSizeChangesNothing) {
  ASSERT_NE(stub_heap_alloc(3), nullptr);
  const uintptr_t cursor = stub_heap_cursor;
  // Refused before the cursor moves, unlike a block that is too large.
  EXPECT_EQ(stub_heap_alloc(-5), nullptr);
  EXPECT_EQ(stub_heap_cursor, cursor);
  EXPECT_EQ(stub_heap_live, 1);
}

TEST_F(StubHeap, FreeOnAnEmptyHeapOnlyCounts) {
  stub_heap_cursor = stub_heap_start + 40;
  stub_heap_free(nullptr);
  // The count passes from 0 to -1, and the cursor goes back only when it lands on 0.
  EXPECT_EQ(stub_heap_live, -1);
  EXPECT_EQ(stub_heap_cursor, stub_heap_start + 40);
}

TEST_F(StubHeap, NoEndMeansNoLimit) {
  // Zero turns the limit check off. The blocks are never written, only their addresses compared.
  stub_heap_end = 0;
  void* a = stub_heap_alloc(0x20000);
  void* b = stub_heap_alloc(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(addr(b) - addr(a), 0x20000u);
}

TEST_F(StubHeap, UnalignedStartIsRoundedUp) {
  stub_heap_start += 3;
  EXPECT_EQ(addr(stub_heap_alloc(1)), stub_heap_start + 5);
}

}  // namespace
