// The receive mode and the multicast hash filter: the filter bytes the core
// loads equal the chip model's own hash of each address, and the chip then
// lets exactly the listed groups through.
#include <array>

#include "eicore_fixture.h"
#include "kcore/net_model.h"

namespace eitest {
namespace {

using Addr = std::array<u8, 6>;
using Rx = ns8390::Chip::Rx;

class EicoreMulticast : public EicoreTest {
 protected:
  void SetUp() override {
    EicoreTest::SetUp();
    load();
    ASSERT_EQ(open(), 0);
  }
  void TearDown() override {
    for (sk_buff* skb : modhost::net::take_received())
      modhost::net::free_skb(skb);
    // Detaches the list before the host is reset, so the device no longer points into nodes_.
    dev_->mc = {};
    EicoreTest::TearDown();
  }
  // The vector gets its full size before any node is linked, because growing it later would move
  // the nodes and break the next pointers. A new call replaces the old list, and an empty one
  // gives a null head.
  void set_list(const std::vector<Addr>& addrs) {
    nodes_.assign(addrs.size(), netdev_hw_addr{});
    for (size_t i = 0; i < addrs.size(); i++) {
      std::copy(addrs[i].begin(), addrs[i].end(), nodes_[i].addr);
      nodes_[i].next = i + 1 < addrs.size() ? &nodes_[i + 1] : nullptr;
    }
    dev_->mc.head = nodes_.empty() ? nullptr : &nodes_[0];
    dev_->mc.count = static_cast<int>(nodes_.size());
  }
  std::array<u8, 8> mar() const {
    std::array<u8, 8> m;
    std::copy(chip_->mar(), chip_->mar() + 8, m.begin());
    return m;
  }
  std::vector<netdev_hw_addr> nodes_;
};

TEST_F(EicoreMulticast, ModesLoadTheirConfigurationAndFilter) {
  const Addr group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  struct Case {
    const char* name;
    u32 flags;
    bool with_list;
    u8 rcr;
    bool all_ones;
  };
  // Accepting broadcast is 0x04, multicast adds 0x08 and promiscuous mode adds 0x10, which gives
  // 0x1c. A list does not narrow the all-ones filter of promiscuous mode.
  const Case cases[] = {
      {"promiscuous", IFF_PROMISC, true, 0x1c, true},
      {"promiscuous, no list", IFF_PROMISC, false, 0x1c, true},
      {"all-multicast", IFF_ALLMULTI, false, 0x0c, true},
      {"list", 0, true, 0x0c, false},
      {"nothing", 0, false, 0x04, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces just the two mode flags, so the device stays marked up and running between cases.
    dev_->flags = (dev_->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | c.flags;
    set_list(c.with_list ? std::vector<Addr>{group} : std::vector<Addr>{});
    chip_->clear_log();
    dev_->netdev_ops->ndo_set_rx_mode(dev_);
    EXPECT_EQ(chip_->rcr(), c.rcr);
    std::array<u8, 8> want{};
    if (c.all_ones) want.fill(0xff);
    if (!c.all_ones && c.with_list) want[3] = 0x80;  // bit 31
    EXPECT_EQ(mar(), want);
    // The device runs: broadcast-only first, then page 1 for the filter.
    const auto& log = chip_->log();
    // Entries 2 to 9 are the eight accesses for the filter bytes, between the switch to page 1 and
    // the return to page 0. The final receive mode has to follow, hence at least twelve.
    ASSERT_GE(log.size(), 12u);
    EXPECT_TRUE(log[0].write && log[0].reg == 0x0c && log[0].value == 0x04);
    EXPECT_TRUE(log[1].write && log[1].reg == 0x00 && log[1].value == 0x60);
    EXPECT_TRUE(log[10].write && log[10].reg == 0x00 && log[10].value == 0x20);
  }
}

TEST_F(EicoreMulticast, FilterBitsAreTheChipsHashOfEachAddress) {
  std::vector<Addr> list;
  for (int i = 0; i < 20; i++)
    list.push_back({0x01, 0x00, 0x5e, u8(i * 13), u8(i * 7 + 1), u8(i)});
  list.push_back({0x33, 0x33, 0x00, 0x00, 0x00, 0x01});
  list.push_back({0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e});
  set_list(list);
  dev_->netdev_ops->ndo_set_rx_mode(dev_);

  std::array<u8, 8> want{};
  for (const Addr& a : list) {
    // The upper bits of the hash choose the byte and the low three the bit: 42 gives byte 5, mask
    // 0x04. OR keeps the earlier bits when addresses share a byte or a hash.
    const int h = ns8390::filter_bit(a.data());
    want[h >> 3] |= u8(1u << (h & 7));
  }
  EXPECT_EQ(mar(), want);
  EXPECT_EQ(ei()->mcfilter[3], mar()[3]);

  // End to end: listed groups pass the chip, a group whose bit is clear
  // does not.
  size_t got = 0;
  // Each frame is serviced before the next is stored, so neither the ring's size nor the limit of
  // nine frames per call affects the count.
  for (const Addr& a : list) {
    EXPECT_EQ(chip_->receive(make_frame(60, 1, a.data())), Rx::kStored);
    interrupt();
    for (sk_buff* skb : modhost::net::take_received()) {
      got++;
      modhost::net::free_skb(skb);
    }
  }
  Addr other = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x00};
  // Varies the last address byte until the hash lands on a clear bit. The 22 listed addresses set
  // at most 22 of the 64 bits, so at least 42 are clear.
  for (u8 i = 0; i < 255; i++) {
    other[5] = i;
    const int h = ns8390::filter_bit(other.data());
    if (!(want[h >> 3] & (1u << (h & 7)))) break;
  }
  EXPECT_EQ(chip_->receive(make_frame(60, 1, other.data())), Rx::kFiltered);
  EXPECT_EQ(got, list.size());
  EXPECT_EQ(stats().multicast, list.size());
}

// With the device stopped, the first access is already the switch to page 1, without the
// preliminary broadcast-only mode. The filter and the final mode are loaded all the same.
TEST_F(EicoreMulticast, StoppedDeviceLoadsTheFilterWithoutTheModeFirst) {
  ASSERT_EQ(close(), 0);
  set_list({{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}});
  chip_->clear_log();
  x_.ei_set_multicast_list(dev_);
  const auto& log = chip_->log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].write && log[0].reg == 0x00 && log[0].value == 0x60);
  EXPECT_EQ(mar()[3], 0x80);
  EXPECT_EQ(chip_->rcr(), 0x0c);
}

}  // namespace
}  // namespace eitest
