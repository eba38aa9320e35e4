// Records the stub appends go at the end of the loader's chain; a chain that
// never ends is left as it is.
#include "setup_data_append.h"

#include <gtest/gtest.h>

#include <vector>

#include "boot/setup_data_walk.h"
#include "hw/phys.h"

namespace {

u64 addr(const setup_data* record) { return hw::phys_addr(record); }

TEST(SetupDataAppend, EmptyChainStartsAtTheHeader) {
  boot_params bp{};
  // The stale 0x1234 in next proves that the append writes the end mark itself; a record linked in
  // with its old value would send later walks to a bogus address.
  setup_data record{.next = 0x1234, .type = 3, .len = 0};
  ASSERT_TRUE(append_setup_data(&bp, &record));
  EXPECT_EQ(bp.hdr.setup_data, addr(&record));
  EXPECT_EQ(record.next, 0u);
}

TEST(SetupDataAppend, GoesAfterTheLastRecordOfTheChain) {
  boot_params bp{};
  setup_data loader[2] = {{0, 7, 0}, {0, 4, 0}};
  loader[0].next = addr(&loader[1]);
  bp.hdr.setup_data = addr(&loader[0]);
  setup_data first{0, 1, 0}, second{0, 5, 0};
  // Each append starts again from the header and follows next until it is 0, so second lands
  // behind first and the loader's own links stay as they were.
  ASSERT_TRUE(append_setup_data(&bp, &first));
  ASSERT_TRUE(append_setup_data(&bp, &second));
  EXPECT_EQ(bp.hdr.setup_data, addr(&loader[0]));
  EXPECT_EQ(loader[0].next, addr(&loader[1]));
  EXPECT_EQ(loader[1].next, addr(&first));
  EXPECT_EQ(first.next, addr(&second));
  EXPECT_EQ(second.next, 0u);
}

TEST(SetupDataAppend, ALoopingChainIsRefusedAndLeftAlone) {
  boot_params bp{};
  // Neither record has a next of 0, so a walk without a bound would not return. The append must
  // give up before it writes anything.
  setup_data loop[2] = {{0, 1, 0}, {0, 1, 0}};
  loop[0].next = addr(&loop[1]);
  loop[1].next = addr(&loop[0]);
  bp.hdr.setup_data = addr(&loop[0]);
  setup_data record{0, 3, 0};
  EXPECT_FALSE(append_setup_data(&bp, &record));
  EXPECT_EQ(loop[0].next, addr(&loop[1]));
  EXPECT_EQ(loop[1].next, addr(&loop[0]));
}

TEST(SetupDataAppend, AChainOfExactlyTheWalkLimitStillTakesARecord) {
  boot_params bp{};
  std::vector<setup_data> chain(SETUP_DATA_WALK_LIMIT, setup_data{0, 1, 0});
  // The loop stops one short, so the last record keeps next 0 and the chain holds exactly
  // SETUP_DATA_WALK_LIMIT records. A bound that is off by one would refuse it.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    chain[i].next = addr(&chain[i + 1]);
  bp.hdr.setup_data = addr(&chain[0]);
  setup_data record{0, 3, 0};
  ASSERT_TRUE(append_setup_data(&bp, &record));
  EXPECT_EQ(chain.back().next, addr(&record));
}

}  // namespace
