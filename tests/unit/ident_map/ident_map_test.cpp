#include "ident_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "boot_pgtable.h"
#include "confidential_guest.h"
#include "hwsim.h"
#include "paging_depth.h"
#include "pgtable_walk.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
constexpr u64 kLeaf = 0x1e3;
constexpr u64 kTable = 0x63;
constexpr u64 kBit58 = 1ull << 58;

void set_depth(int levels) {
  five_level_paging = levels == 5;
  top_level_shift = levels == 5 ? 48 : 39;
  p4d_entries = levels == 5 ? 512 : 1;
}

// Bump allocator over the arena that records what it hands out and what
// comes back.
struct TestPool {
  u64 next = 0x2000;
  unsigned limit = 1000;
  std::vector<u64> handed;
  std::vector<u64> freed;
};
u64 pool_alloc(void* context) {
  auto* p = static_cast<TestPool*>(context);
  if (p->handed.size() >= p->limit) return 0;
  const u64 page = p->next;
  p->next += 0x1000;
  p->handed.push_back(page);
  return page;
}
void pool_free(u64 page, void* context) {
  static_cast<TestPool*>(context)->freed.push_back(page);
}

class IdentMap : public ::testing::Test {
 protected:
  static constexpr u64 kRoot = 0x1000;

  IdentMap() : arena_(4 * MiB) {}
  void SetUp() override {
    hw::sim::reset();
    hw::sim::set_phys_base(arena_.data());
    set_depth(4);
    encryption_mask = 0;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK;
    info_ = x86_mapping_info{};
    info_.alloc_pgt_page = pool_alloc;
    info_.free_pgt_page = pool_free;
    info_.context = &pool_;
    info_.page_flag = kLeaf;
    info_.kernpg_flag = kTable;
  }
  void TearDown() override {
    set_depth(4);
    encryption_mask = 0;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK;
  }
  int levels() const { return five_level_paging ? 5 : 4; }
  // Start over inside one test: empty tables, a new pool.
  void fresh(int levels) {
    SetUp();
    set_depth(levels);
    pool_ = TestPool{};
    std::memset(arena_.data(), 0, 0x100000);
  }

  // Checks the whole hierarchy after mapping: every leaf maps its virtual
  // address minus offset with page_flag, every table link carries the
  // table flags (plus bit 58 at the root and P4D levels), and every 2 MiB
  // of [vstart, vend) translates.
  void expect_identity(u64 vstart, u64 vend, size_t leaves_2m,
                       size_t leaves_1g) {
    pgtest::Census c = pgtest::census(kRoot, levels());
    size_t n2m = 0, n1g = 0;
    for (const pgtest::Entry& e : c.leaves) {
      SCOPED_TRACE(testing::Message() << "leaf at va 0x" << std::hex << e.va);
      ASSERT_TRUE(e.level == 2 || e.level == 3);
      (e.level == 2 ? n2m : n1g)++;
      EXPECT_EQ(e.value & pgtest::kAddrBits, e.va - info_.offset);
      EXPECT_EQ(e.value & ~pgtest::kAddrBits, info_.page_flag);
    }
    EXPECT_EQ(n2m, leaves_2m);
    EXPECT_EQ(n1g, leaves_1g);
    for (const pgtest::Entry& e : c.links) {
      SCOPED_TRACE(testing::Message() << "link level " << e.level);
      const u64 want =
          e.level >= 4 ? (info_.kernpg_flag | kBit58) : info_.kernpg_flag;
      EXPECT_EQ(e.value & ~pgtest::kAddrBits, want);
    }
    for (u64 va = vstart & ~(2 * MiB - 1); va < vend; va += 2 * MiB) {
      pgtest::Walk w = pgtest::translate(kRoot, va, levels());
      ASSERT_TRUE(w.mapped) << std::hex << va;
      EXPECT_EQ(w.phys, va - info_.offset);
    }
    EXPECT_EQ(c.tables.size(), 1 + pool_.handed.size());
  }

  hw::sim::PhysArena arena_;
  TestPool pool_;
  x86_mapping_info info_;
};

struct MapCase {
  const char* name;
  int levels;
  bool gbpages;
  u64 start, end;
  size_t leaves_2m, leaves_1g, tables_allocated;
};

// Shown as its name in test listings.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class IdentMapRanges : public IdentMap,
                       public ::testing::WithParamInterface<MapCase> {};

TEST_P(IdentMapRanges, MapsTheRangeWithTheRightLeavesAndFlags) {
  const MapCase& c = GetParam();
  set_depth(c.levels);
  info_.direct_gbpages = c.gbpages;
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, c.start, c.end), 0);
  expect_identity(c.start, c.end, c.leaves_2m, c.leaves_1g);
  EXPECT_EQ(pool_.handed.size(), c.tables_allocated);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentMapRanges,
    ::testing::Values(
        // 4 KiB either side of 32 MiB: the pages at 30 MiB and 32 MiB.
        MapCase{"across32M_4lvl", 4, false, 32 * MiB - 0x1000,
                32 * MiB + 0x1000, 2, 0, 2},
        MapCase{"across32M_5lvl", 5, false, 32 * MiB - 0x1000,
                32 * MiB + 0x1000, 2, 0, 3},
        MapCase{"one_byte", 4, false, 0x234567, 0x234568, 1, 0, 2},
        // Without 1 GiB pages a whole GiB is 512 leaves in one PMD.
        MapCase{"whole_gib_no_gbpages", 4, false, GiB, 2 * GiB, 512, 0, 2},
        MapCase{"two_gib_gbpages", 4, true, GiB, 3 * GiB, 0, 2, 1},
        MapCase{"two_gib_gbpages_5lvl", 5, true, GiB, 3 * GiB, 0, 2, 2},
        // 2 MiB later: partial GiBs at both ends need PMD tables.
        MapCase{"two_gib_gbpages_shifted", 4, true, GiB + 2 * MiB,
                3 * GiB + 2 * MiB, 511 + 1, 1, 3},
        // Across 512 GiB: two root entries at 4 levels, two P4D entries
        // under one root entry at 5 levels.
        MapCase{"across512G_4lvl", 4, false, 512 * GiB - 2 * MiB,
                512 * GiB + 2 * MiB, 2, 0, 4},
        MapCase{"across512G_5lvl", 5, false, 512 * GiB - 2 * MiB,
                512 * GiB + 2 * MiB, 2, 0, 5},
        MapCase{"empty", 4, false, 8 * MiB, 8 * MiB, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentMap, RootAndP4dEntriesGetBit58InTheirOwnLevelsOnly) {
  set_depth(5);
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 2 * MiB), 0);
  pgtest::Walk w = pgtest::translate(kRoot, 0, 5);
  ASSERT_TRUE(w.mapped);
  ASSERT_EQ(w.path.size(), 4u);
  EXPECT_EQ(w.path[0] & ~pgtest::kAddrBits, kTable | kBit58);  // PML5
  EXPECT_EQ(w.path[1] & ~pgtest::kAddrBits, kTable | kBit58);  // P4D
  EXPECT_EQ(w.path[2] & ~pgtest::kAddrBits, kTable);           // PUD
  EXPECT_EQ(w.path[3], kLeaf);                                 // 2 MiB leaf
}

TEST_F(IdentMap, OffsetMapsVirtualAboveThePhysicalRange) {
  info_.offset = 3 * GiB;
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 4 * MiB), 0);
  expect_identity(3 * GiB, 3 * GiB + 4 * MiB, 2, 0);
  EXPECT_FALSE(pgtest::translate(kRoot, 0, 4).mapped);
}

TEST_F(IdentMap, MappingAgainWritesAndAllocatesNothing) {
  set_depth(5);
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 5 * MiB, 9 * GiB), 0);
  const size_t pages = pool_.handed.size();
  std::vector<u8> before(arena_.data(), arena_.data() + pool_.next);
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 6 * MiB, 9 * GiB), 0);
  EXPECT_EQ(pool_.handed.size(), pages);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), arena_.data()));
}

// Entries that already map something are left alone; the rest of the
// range is filled around them.
TEST_F(IdentMap, PresentEntriesAreNeverOverwritten) {
  struct Existing {
    const char* name;
    u64 pmd_entry;  // placed at the PMD slot for 4 MiB
  };
  for (const Existing& e : {Existing{"global_only", 0x100},
                            Existing{"present_elsewhere", 0x7654321e3},
                            Existing{"large_not_present", 0x80}}) {
    SCOPED_TRACE(e.name);
    fresh(4);
    // Build root -> PUD -> PMD for the first GiB by mapping one page.
    ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 2 * MiB), 0);
    const u64 pmd = pool_.handed.at(1);
    pgtest::set_entry(pmd, 2, e.pmd_entry);
    ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 8 * MiB), 0);
    EXPECT_EQ(pgtest::entry(pmd, 2), e.pmd_entry);
    EXPECT_EQ(pgtest::entry(pmd, 1), 2 * MiB | kLeaf);
    EXPECT_EQ(pgtest::entry(pmd, 3), 6 * MiB | kLeaf);
    EXPECT_EQ(pool_.handed.size(), 2u);
  }
}

TEST_F(IdentMap, ExistingGigabyteLeafIsKeptEvenWithoutGbpages) {
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 2 * MiB), 0);
  const u64 pud = pool_.handed.at(0);
  const u64 gib_leaf = (5 * GiB) | 0x83;
  pgtest::set_entry(pud, 1, gib_leaf);
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, GiB, 2 * GiB), 0);
  EXPECT_EQ(pgtest::entry(pud, 1), gib_leaf);
  EXPECT_EQ(pool_.handed.size(), 2u);
}

// The allocator runs dry after n pages: -12 comes back, and no entry
// points at a table that was not completely filled.
TEST_F(IdentMap, ExhaustionReturnsEnomemAndLinksNoHalfFilledTable) {
  for (int levels : {4, 5}) {
    // A 2 MiB page under an empty root needs levels - 2 table pages.
    for (unsigned limit = 0; limit < unsigned(levels) - 2; ++limit) {
      SCOPED_TRACE(testing::Message()
                   << levels << " levels, " << limit << " pages");
      fresh(levels);
      pool_.limit = limit;
      EXPECT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 2 * MiB), -12);
      EXPECT_EQ(pgtest::entry(kRoot, 0), 0u);
      EXPECT_EQ(pool_.handed.size(), limit);
    }
  }
}

TEST_F(IdentMap, ZeroTableFlagsBecomeTheDefaultWithTheEncryptionBit) {
  encryption_mask = 1ull << 47;
  info_.kernpg_flag = 0;
  ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 2 * MiB), 0);
  EXPECT_EQ(info_.kernpg_flag, (1ull << 47) | 0x63);
  EXPECT_EQ(pgtest::entry(kRoot, 0) & ~pgtest::kAddrBits, 0x63 | kBit58);
  EXPECT_EQ(pgtest::entry(kRoot, 0) & (1ull << 47), 1ull << 47);
}

TEST_F(IdentMap, FreeGivesBackEveryTablePageOnceAndTheRootLast) {
  for (int levels : {4, 5}) {
    SCOPED_TRACE(levels);
    fresh(levels);
    ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 0, 4 * MiB), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&info_, kRoot, 600 * GiB,
                                        600 * GiB + 2 * MiB),
              0);
    // A 4 KiB table under the first PMD, as a split would leave it.
    const u64 pt = pool_alloc(&pool_);
    const u64 pmd = pool_.handed.at(levels == 5 ? 2 : 1);
    pgtest::set_entry(pmd, 3, pt | 0x63);
    // Marked mapped by the global bit alone: it links no table.
    pgtest::set_entry(pmd, 4, 0x5000000 | 0x100);
    kernel_ident_mapping_free(&info_, kRoot);
    std::multiset<u64> freed(pool_.freed.begin(), pool_.freed.end());
    std::multiset<u64> expected(pool_.handed.begin(), pool_.handed.end());
    expected.insert(kRoot);
    EXPECT_EQ(freed, expected);
    EXPECT_EQ(pool_.freed.back(), kRoot);
  }
}

}  // namespace
