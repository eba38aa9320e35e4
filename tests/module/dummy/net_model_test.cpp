// The kernel core's network model on its own: what the module tests (and
// the 8390 library's) rely on from it — Ethernet frame classification,
// device names and registration rules, queue stop and wake, and the packet
// buffer ledger that catches a buffer freed twice.

#include "kcore/net_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kcore/net/net.h"
#include "kcore/net_state.h"
#include "modhost.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace net = modhost::net;

constexpr u16 be16(u16 v) { return u16((v >> 8) | (v << 8)); }

class NetModel : public ::testing::Test {
 protected:
  void SetUp() override { modhost::reset(); }
  void TearDown() override {
    EXPECT_THAT(modhost::violations(), IsEmpty());
    modhost::reset();
  }

  static net_device* make(const char* name) {
    return kcore_alloc_netdev_mqs(0, name, NET_NAME_ENUM, kcore_ether_setup, 2,
                                  1);
  }
  static int register_locked(net_device* dev) {
    kcore_rtnl_lock();
    int err = kcore_register_netdevice(dev);
    kcore_rtnl_unlock();
    return err;
  }
  // Enters a device as registered under the name it has, without the
  // registration's look at every registered name: a quick way to take many
  // names.
  static void enter_registered(net_device* dev) {
    auto& s = net::detail::state();
    std::lock_guard lk(s.mu);
    dev->reg_state = NETREG_REGISTERED;
    s.registered.push_back(dev);
  }
};

TEST_F(NetModel, EthernetFramesAreClassified) {
  const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01};
  struct Case {
    const char* what;
    u8 dest[6];
    u16 proto;    // host order, as on the wire after the addresses
    u8 first[2];  // the first two payload bytes
    u16 want;     // host order
    u8 pkt_type;
  };
  const Case cases[] = {
      {"IPv4 to us",
       {0x02, 0, 0, 0, 0, 0x01},
       0x0800,
       {0x45, 0},
       0x0800,
       PACKET_HOST},
      {"ARP broadcast",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       0x0806,
       {0, 1},
       0x0806,
       PACKET_BROADCAST},
      {"IPv6 multicast",
       {0x33, 0x33, 0, 0, 0, 1},
       0x86dd,
       {0x60, 0},
       0x86dd,
       PACKET_MULTICAST},
      {"someone else",
       {0x02, 0, 0, 0, 0, 0x02},
       0x0800,
       {0x45, 0},
       0x0800,
       PACKET_OTHERHOST},
      {"raw 802.3",
       {0x02, 0, 0, 0, 0, 0x01},
       0x0040,
       {0xff, 0xff},
       0x0001,
       PACKET_HOST},
      {"802.2 LLC",
       {0x02, 0, 0, 0, 0, 0x01},
       0x05dc,
       {0xaa, 0xaa},
       0x0004,
       PACKET_HOST},
  };
  net_device* dev = make("eth%d");
  ASSERT_NE(dev, nullptr);
  kcore_dev_addr_mod(dev, 0, own, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sk_buff* skb = net::alloc_skb(nullptr, 64);
    u8* f = skb->data;
    memcpy(f, c.dest, 6);
    memset(f + 6, 0x02, 6);
    f[12] = u8(c.proto >> 8);
    f[13] = u8(c.proto);
    f[14] = c.first[0];
    f[15] = c.first[1];
    EXPECT_EQ(kcore_eth_type_trans(skb, dev), be16(c.want));
    EXPECT_EQ(skb->pkt_type, c.pkt_type);
    EXPECT_EQ(skb->dev, dev);
    EXPECT_EQ(skb->len, 64u - ETH_HLEN);
    EXPECT_EQ(skb->data, f + ETH_HLEN);
    net::free_skb(skb);
  }
  kcore_free_netdev(dev);
}

TEST_F(NetModel, NamesFromTemplatesAndRegistrationRules) {
  net_device* a = make("eth%d");
  net_device* b = make("eth%d");
  net_device* c = make("eth%d");
  ASSERT_EQ(register_locked(a), 0);
  ASSERT_EQ(register_locked(b), 0);
  EXPECT_EQ(std::string(a->name), "eth0");
  EXPECT_EQ(std::string(b->name), "eth1");
  // A freed name is handed out again, lowest first.
  kcore_unregister_netdev(a);
  kcore_free_netdev(a);
  ASSERT_EQ(register_locked(c), 0);
  EXPECT_EQ(std::string(c->name), "eth0");

  // A fixed name that is taken is refused.
  net_device* dup = make("eth1");
  EXPECT_EQ(register_locked(dup), -EEXIST);
  kcore_free_netdev(dup);

  // Registration needs the routing-netlink lock.
  net_device* unlocked = make("eth%d");
  EXPECT_EQ(kcore_register_netdevice(unlocked), -EINVAL);
  EXPECT_THAT(modhost::violations(),
              ElementsAre(HasSubstr("routing-netlink lock")));
  modhost::clear_violations();
  kcore_free_netdev(unlocked);

  // A registered device cannot be freed; a freed one not again.
  kcore_free_netdev(b);
  EXPECT_THAT(modhost::violations(), ElementsAre(HasSubstr("registered")));
  modhost::clear_violations();
  kcore_unregister_netdev(b);
  kcore_free_netdev(b);
  kcore_free_netdev(b);
  EXPECT_THAT(modhost::violations(), ElementsAre(HasSubstr("freed twice")));
  modhost::clear_violations();

  kcore_unregister_netdev(c);
  kcore_free_netdev(c);
  EXPECT_EQ(net::live_devices(), 0u);
}

// A template takes the lowest number whose name no registered device has,
// counting only names that are exactly the template with a number's text in
// it; it runs out at the first name too long for IFNAMSIZ, or after
// 32767. Each row registers its names (and enters the template's first
// `numbered` names) and then more devices from the template, in order.
TEST_F(NetModel, TemplatesTakeTheLowestFreeNumber) {
  struct Outcome {
    std::string name;  // empty: refused with error
    int error;
  };
  struct Case {
    const char* label;
    std::vector<std::string> taken;
    int numbered;
    const char* tmpl;
    std::vector<Outcome> then;
  };
  const Case cases[] = {
      {"a gap", {"eth0", "eth2"}, 0, "eth%d", {{"eth1", 0}, {"eth3", 0}}},
      // What a lax reading of the number would take for 0.
      {"look-alikes of 0",
       {"eth00", "eth+0", "eth-0", "eth 0", "eth0x", "eth32768", "eth65536",
        "eth4294967296"},
       0,
       "eth%d",
       {{"eth0", 0}}},
      {"a suffix", {"v0x", "v1", "v1xx", "vx"}, 0, "v%dx", {{"v1x", 0}}},
      {"the last name that fits",
       {},
       99,
       "abcdefghijklm%d",
       {{"abcdefghijklm99", 0}, {"", -EINVAL}}},
      {"the bitmap's last number",
       {},
       32767,
       "eth%d",
       {{"eth32767", 0}, {"", -ENFILE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& n : c.taken)
      ASSERT_EQ(register_locked(make(n.c_str())), 0) << n;
    const std::string tmpl = c.tmpl;
    const size_t pct = tmpl.find("%d");
    for (int i = 0; i < c.numbered; ++i)
      enter_registered(
          make((tmpl.substr(0, pct) + std::to_string(i) + tmpl.substr(pct + 2))
                   .c_str()));
    for (const Outcome& o : c.then) {
      net_device* dev = make(c.tmpl);
      ASSERT_EQ(register_locked(dev), o.error);
      if (o.error)
        kcore_free_netdev(dev);
      else
        EXPECT_EQ(std::string(dev->name), o.name);
    }
    modhost::reset();
  }
}

TEST_F(NetModel, StoppingAQueueStampsItThenSetsTheBit) {
  net_device* dev = make("eth%d");
  ASSERT_NE(dev, nullptr);
  modhost::advance_ns(5'000'000);  // a few ticks
  const unsigned long now = kcore_jiffies;
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 1));
  EXPECT_TRUE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 1)));
  EXPECT_FALSE(netif_queue_stopped(dev));
  EXPECT_EQ(netdev_get_tx_queue(dev, 1)->trans_start, now);
  EXPECT_EQ(kcore_dev_trans_start(dev), now);
  kcore_netif_tx_wake_queue(netdev_get_tx_queue(dev, 1));
  EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 1)));
  netif_stop_queue(dev);
  netif_start_queue(dev);
  EXPECT_FALSE(netif_queue_stopped(dev));
  kcore_free_netdev(dev);
}

TEST_F(NetModel, PacketBuffersAreFreedOnceWithTheirReason) {
  sk_buff* a = kcore___netdev_alloc_skb(nullptr, 100, GFP_ATOMIC);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->len, 0u);
  EXPECT_GE(skb_headroom(a), 32u);
  u8* p = static_cast<u8*>(kcore_skb_put(a, 100));
  EXPECT_EQ(p, a->data);
  EXPECT_EQ(a->len, 100u);
  EXPECT_GE(skb_tailroom(a), 0u);

  sk_buff* b = kcore___netdev_alloc_skb(nullptr, 60, GFP_ATOMIC);
  sk_buff* c = kcore___netdev_alloc_skb(nullptr, 60, GFP_ATOMIC);
  EXPECT_EQ(kcore_netif_rx(c), 0);
  kcore_consume_skb(a);
  kcore_dev_kfree_skb_any_reason(b, SKB_DROP_REASON_NOT_SPECIFIED);
  net::SkbLedger l = net::skb_ledger();
  EXPECT_EQ(l.allocated, 3u);
  EXPECT_EQ(l.consumed, 1u);
  EXPECT_EQ(l.dropped, 1u);
  EXPECT_EQ(l.live(), 1u);  // c, now the stack's

  kcore_consume_skb(a);  // a second free
  EXPECT_THAT(modhost::violations(), ElementsAre(HasSubstr("freed twice")));
  modhost::clear_violations();

  EXPECT_THAT(net::take_received(), ElementsAre(c));
  net::free_skb(c);
  EXPECT_EQ(net::skb_ledger().live(), 0u);

  // Allocation failures are injected by name.
  modhost::inject_error("__netdev_alloc_skb", -ENOMEM, 2);
  sk_buff* first = kcore___netdev_alloc_skb(nullptr, 60, GFP_ATOMIC);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(kcore___netdev_alloc_skb(nullptr, 60, GFP_ATOMIC), nullptr);
  net::free_skb(first);
}

}  // namespace
