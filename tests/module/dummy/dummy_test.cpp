// The dummy module loaded through the module host: devices made at load
// and through the link kind, address validation, failures while loading,
// lockless counting from several CPUs, carrier and the module's metadata.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kcore/net/net.h"
#include "kcore/net_model.h"
#include "modhost.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace net = modhost::net;

// The read stops at IFNAMSIZ, so a name that fills the whole array without a terminator is not
// read past its end.
std::string name_of(const net_device* dev) {
  return std::string(dev->name, strnlen(dev->name, IFNAMSIZ));
}

// Keeps the order net::devices() gives. Tests compare the result with ElementsAre, so the order
// counts there as well as the set of names.
std::vector<std::string> device_names() {
  std::vector<std::string> names;
  for (net_device* d : net::devices()) names.push_back(name_of(d));
  return names;
}

// Every test begins and ends with a reset host, and TearDown doubles as a leak check for all of
// them. A test that provokes a violation on purpose would fail there unless it cleared the
// violation first.
class DummyModule : public ::testing::Test {
 protected:
  void SetUp() override { modhost::reset(); }

  void TearDown() override {
    // Most tests return with the module still loaded and rely on this unload. The checks must come
    // after it and before the final reset, so that they see what the test and the unload really
    // left.
    modhost::unload_all();
    // Whatever happened, nothing of the module may be left behind.
    EXPECT_THAT(net::devices(), IsEmpty());
    // Counted apart from the list above, since a device can leave the list of registered devices
    // without its record having been freed.
    EXPECT_EQ(net::live_devices(), 0u);
    EXPECT_FALSE(net::kind_registered("dummy"));
    EXPECT_EQ(net::skb_ledger().live(), 0u);
    EXPECT_THAT(modhost::violations(), IsEmpty());
    modhost::reset();
  }

  // Hands back the raw result, error included, for tests in which loading is meant to fail. Use
  // load_ok() where it must succeed.
  modhost::LoadResult load(const std::vector<std::string>& params = {}) {
    return modhost::load(DUMMY_KO, params);
  }

  // The checks here are EXPECT, as gtest's ASSERT macros cannot be used in a function that returns
  // a value. After a failed load the test therefore goes on with a null pointer, so callers have
  // to check the result with ASSERT_NE before they use it.
  modhost::Module* load_ok(const std::vector<std::string>& params = {}) {
    modhost::LoadResult r = load(params);
    EXPECT_EQ(r.error, 0) << r.message;
    EXPECT_NE(r.module, nullptr) << r.message;
    return r.module;
  }

  // Calls the driver's transmit operation directly, with no queueing layer in between. The flags
  // have to be set before the call because the driver owns the buffer from then on, and nothing
  // here may touch skb afterwards.
  static netdev_tx_t send(net_device* dev, size_t len, u8 tx_flags = 0) {
    sk_buff* skb = net::alloc_skb(dev, len, 0x5a);
    skb_shinfo(skb)->tx_flags = tx_flags;
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
  }
};

TEST_F(DummyModule, LoadMakesNumdummiesDevices) {
  struct Case {
    std::vector<std::string> params;
    std::vector<std::string> names;
  };
  // A count of zero or below is not an error: the module loads and registers its kind, but makes
  // no device.
  const Case cases[] = {
      {{}, {"dummy0"}},
      {{"numdummies=0"}, {}},
      {{"numdummies=-1"}, {}},
      {{"numdummies=3"}, {"dummy0", "dummy1", "dummy2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "default" : c.params[0]);
    modhost::Module* m = load_ok(c.params);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(net::kind_registered("dummy"));
    EXPECT_THAT(device_names(), ElementsAreArray(c.names));
    EXPECT_EQ(net::live_devices(), c.names.size());
    // Unloading inside the loop lets the next row start without devices; otherwise its names would
    // not begin at dummy0 again.
    EXPECT_EQ(modhost::unload(m), 0);
    EXPECT_THAT(net::devices(), IsEmpty());
    EXPECT_EQ(net::live_devices(), 0u);
    EXPECT_FALSE(net::kind_registered("dummy"));
  }
}

TEST_F(DummyModule, DeviceIsAnEthernetDeviceThatNeverQueues) {
  ASSERT_NE(load_ok(), nullptr);
  net_device* dev = net::find_device("dummy0");
  ASSERT_NE(dev, nullptr);

  EXPECT_EQ(dev->type, ARPHRD_ETHER);
  EXPECT_EQ(dev->addr_len, ETH_ALEN);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(dev->min_mtu, 0u);
  // A max_mtu of zero means that the core applies no upper limit, not that the largest MTU is
  // zero.
  EXPECT_EQ(dev->max_mtu, 0u);
  // The whole word is compared, so an extra flag fails too. IFF_MULTICAST, part of the usual
  // Ethernet defaults, has to be absent.
  EXPECT_EQ(dev->flags, IFF_BROADCAST | IFF_NOARP);
  EXPECT_EQ(dev->priv_flags,
            IFF_TX_SKB_SHARING | IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
  EXPECT_TRUE(dev->lltx);
  // Makes the core free the net_device once it is unregistered. Deletion through the link kind
  // depends on this.
  EXPECT_TRUE(dev->needs_free_netdev);
  EXPECT_TRUE(dev->request_ops_lock);
  EXPECT_EQ(dev->features, 0xe4fdd0069ull);
  EXPECT_EQ(dev->hw_features, 0xe4fdd0069ull);
  EXPECT_EQ(dev->hw_enc_features, 0xe4fdd0069ull);
  EXPECT_EQ(dev->name_assign_type, NET_NAME_ENUM);
  ASSERT_NE(dev->rtnl_link_ops, nullptr);
  EXPECT_STREQ(dev->rtnl_link_ops->kind, "dummy");
  // The driver keeps no private area; its counters live in the per-CPU lstats checked below.
  EXPECT_EQ(dev->rtnl_link_ops->priv_size, 0u);
  EXPECT_EQ(dev->priv_len, 0u);
  // Registration initialised the per-CPU counters and the lock class.
  EXPECT_EQ(dev->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
  EXPECT_NE(dev->lstats, nullptr);
  EXPECT_NE(dev->qdisc_tx_busylock, nullptr);

  // Operations the stack may call; those left empty fall back to the core.
  const net_device_ops* ops = dev->netdev_ops;
  EXPECT_EQ(ops->ndo_open, nullptr);
  EXPECT_EQ(ops->ndo_stop, nullptr);
  EXPECT_EQ(ops->ndo_tx_timeout, nullptr);
  EXPECT_EQ(ops->ndo_get_stats, nullptr);
  ASSERT_NE(ops->ndo_set_rx_mode, nullptr);
  const unsigned flags_before = dev->flags;
  ops->ndo_set_rx_mode(dev);  // nothing to program
  EXPECT_EQ(dev->flags, flags_before);
  ASSERT_NE(ops->ndo_validate_addr, nullptr);
  EXPECT_EQ(ops->ndo_validate_addr(dev), 0);

  ASSERT_NE(dev->ethtool_ops, nullptr);
  ASSERT_NE(dev->ethtool_ops->get_ts_info, nullptr);
  // Starts zeroed, and 0 would be a valid clock index. The -1 expected below, meaning no hardware
  // clock, must therefore have been written by the callback.
  kernel_ethtool_ts_info ts{};
  EXPECT_EQ(dev->ethtool_ops->get_ts_info(dev, &ts), 0);
  EXPECT_EQ(ts.phc_index, -1);
  EXPECT_NE(ts.so_timestamping & SOF_TIMESTAMPING_TX_SOFTWARE, 0u);
}

TEST_F(DummyModule, AddressIsRandomLocallyAdministeredUnicast) {
  // The first random byte of each device decides its first address byte:
  // bit 0 cleared (unicast), bit 1 set (locally administered).
  const std::vector<std::pair<u8, u8>> first_bytes = {
      {0x00, 0x02}, {0x01, 0x02}, {0xff, 0xfe}, {0x5d, 0x5e}, {0xaa, 0xaa}};
  std::vector<u8> random;
  // Six bytes are queued per device. For 0x5d, clearing bit 0 gives 0x5c and setting bit 1 gives
  // 0x5e; 0xaa already has both bits right and stays as it is. The last byte is the device's
  // index, so addresses handed out in the wrong order would show.
  for (size_t i = 0; i < first_bytes.size(); ++i) {
    const u8 b[6] = {first_bytes[i].first, 0x11, 0x22, 0x33, 0x44, u8(i)};
    random.insert(random.end(), b, b + 6);
  }
  // Has to come before the load, because the devices draw their addresses while the module is
  // loading.
  modhost::queue_random_bytes(random);
  ASSERT_NE(load_ok({"numdummies=5"}), nullptr);
  std::vector<net_device*> devs = net::devices();
  ASSERT_EQ(devs.size(), first_bytes.size());
  for (size_t i = 0; i < devs.size(); ++i) {
    SCOPED_TRACE(name_of(devs[i]));
    const u8 want[6] = {first_bytes[i].second, 0x11, 0x22, 0x33, 0x44, u8(i)};
    EXPECT_EQ(memcmp(devs[i]->dev_addr, want, 6), 0);
    EXPECT_EQ(devs[i]->addr_assign_type, NET_ADDR_RANDOM);
  }
}

TEST_F(DummyModule, LinkKindCreatesDevicesThatUnloadRemoves) {
  ASSERT_NE(load_ok({"numdummies=1"}), nullptr);
  net_device* made = nullptr;
  // An empty request names nothing, so the name comes from the kind's template: dummy0 is taken
  // and dummy1 is next.
  ASSERT_EQ(net::create_link("dummy", {}, &made), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(name_of(made), "dummy1");
  // Sharing one operations table shows that both ways of making a device go through the same
  // setup.
  EXPECT_EQ(made->netdev_ops, net::find_device("dummy0")->netdev_ops);

  net::LinkRequest named;
  named.ifname = "sink7";
  named.address = std::vector<u8>{0x02, 0, 0, 0, 0, 0x01};
  ASSERT_EQ(net::create_link("dummy", named, &made), 0);
  EXPECT_EQ(name_of(made), "sink7");
  const u8 want[6] = {0x02, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(memcmp(made->dev_addr, want, 6), 0);
  EXPECT_THAT(device_names(), ElementsAre("dummy0", "dummy1", "sink7"));

  // One deleted through the link kind: the core frees the record.
  ASSERT_EQ(net::delete_link(net::find_device("dummy1")), 0);
  EXPECT_THAT(device_names(), ElementsAre("dummy0", "sink7"));
  EXPECT_EQ(net::live_devices(), 2u);

  // Unloading removes the rest, those made at load time included.
  EXPECT_EQ(modhost::unload(modhost::find_module("dummy")), 0);
  EXPECT_THAT(net::devices(), IsEmpty());
  EXPECT_EQ(net::live_devices(), 0u);
}

TEST_F(DummyModule, LinkRequestAddressIsValidated) {
  struct Case {
    const char* what;
    std::vector<u8> address;
    int error;
  };
  // Six bytes with unusable content give -EADDRNOTAVAIL, while a wrong length gives -EINVAL. The
  // empty row is an address that is present with length zero, which differs from a request that
  // sets no address and is accepted.
  const Case cases[] = {
      {"locally administered unicast", {0x02, 0, 0, 0, 0, 0x01}, 0},
      {"universal unicast", {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5d}, 0},
      {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
      {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
      {"all zeros", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
      {"five bytes", {0x02, 0, 0, 0, 0x01}, -EINVAL},
      {"seven bytes", {0x02, 0, 0, 0, 0, 0x01, 0}, -EINVAL},
      {"empty", {}, -EINVAL},
  };
  ASSERT_NE(load_ok({"numdummies=0"}), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each row because accepted devices stay: the first two rows leave two devices
    // behind, which TearDown's unload removes.
    const size_t before = net::live_devices();
    net::LinkRequest req;
    req.address = c.address;
    net_device* made = nullptr;
    EXPECT_EQ(net::create_link("dummy", req, &made), c.error);
    // A refused request makes no device at all.
    EXPECT_EQ(net::live_devices(), before + (c.error ? 0 : 1));
    EXPECT_EQ(made != nullptr, c.error == 0);
  }
}

TEST_F(DummyModule, FailureWhileLoadingLeavesNothingBehind) {
  struct Case {
    const char* op;
    unsigned nth;
    int injected;
    int error;
  };
  // nth picks which call of op fails. With numdummies=3, failing the second call leaves one device
  // already made for the error path to clean up; failing the first registration leaves only the
  // device at hand.
  const Case cases[] = {
      {"alloc_netdev_mqs", 2, -ENOMEM, -ENOMEM},
      {"register_netdevice", 2, -ENFILE, -ENFILE},
      {"register_netdevice", 1, -EBUSY, -EBUSY},
      {"rtnl_link_register", 1, -EEXIST, -EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    // Each row needs a clean host, so that neither an injection nor a violation from the row
    // before can affect its result.
    modhost::reset();
    modhost::inject_error(c.op, c.injected, c.nth);
    modhost::LoadResult r = load({"numdummies=3"});
    EXPECT_EQ(r.module, nullptr);
    EXPECT_EQ(r.error, c.error);
    // The failed device was freed exactly once (a second free is a
    // violation) and the devices made before it went with the kind.
    EXPECT_THAT(net::devices(), IsEmpty());
    EXPECT_EQ(net::live_devices(), 0u);
    EXPECT_FALSE(net::kind_registered("dummy"));
    // The error path must also let go of the routing-netlink lock, not just free its devices.
    EXPECT_FALSE(net::rtnl_held());
    EXPECT_THAT(modhost::violations(), IsEmpty());
    // A later load is not disturbed.
    modhost::Module* m = load_ok({"numdummies=2"});
    ASSERT_NE(m, nullptr);
    EXPECT_THAT(device_names(), ElementsAre("dummy0", "dummy1"));
    EXPECT_EQ(modhost::unload(m), 0);
  }
}

TEST_F(DummyModule, ConcurrentSendersAreCountedExactly) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 20000;
  ASSERT_NE(load_ok(), nullptr);
  net_device* dev = net::find_device("dummy0");
  ASSERT_NE(dev, nullptr);

  // Each sender has its own CPU and its own mix of lengths.
  auto length = [](int t, int i) {
    // Lengths run from 60 to 60 + 1454 = 1514, a full Ethernet frame without its checksum. For t =
    // 1 and i = 200 the sum is 1400 + 131 = 1531, which leaves 76 modulo 1455, so the length is
    // 136.
    return size_t(60 + (i * 7 + t * 131) % 1455);
  };
  u64 want_bytes = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPackets; ++i) want_bytes += length(t, i);

  // go holds the senders back until all threads exist, so that they really overlap; done keeps the
  // reader summing until the last sender has finished.
  std::atomic<bool> go{false}, done{false};
  std::atomic<int> not_ok{0}, went_back{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      // The counters are per CPU and updated without a lock, so each must have a single writer.
      // Two senders on the same CPU could lose counts.
      modhost::set_current_cpu(t);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPackets; ++i)
        if (send(dev, length(t, i)) != NETDEV_TX_OK) not_ok.fetch_add(1);
    });
  // A reader sums the counters while the senders run: the totals never go
  // backwards.
  std::thread reader([&] {
    u64 last_packets = 0, last_bytes = 0;
    while (!done.load()) {
      rtnl_link_stats64 s = net::get_stats64(dev);
      if (s.tx_packets < last_packets || s.tx_bytes < last_bytes)
        went_back.fetch_add(1);
      last_packets = s.tx_packets;
      last_bytes = s.tx_bytes;
    }
  });
  go.store(true);
  for (auto& th : senders) th.join();
  // Set only after the senders are joined, so the reader covers their whole run, and before
  // reader.join(), which would otherwise never return.
  done.store(true);
  reader.join();

  EXPECT_EQ(not_ok.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  rtnl_link_stats64 s = net::get_stats64(dev);
  // 4 * 20000 = 80000 packets, with no tolerance: one lost update fails the test.
  EXPECT_EQ(s.tx_packets, u64(kThreads) * kPackets);
  EXPECT_EQ(s.tx_bytes, want_bytes);
  EXPECT_EQ(s.rx_packets, 0u);
  EXPECT_EQ(s.rx_bytes, 0u);
  // Every packet was freed once, as consumed, not dropped.
  net::SkbLedger l = net::skb_ledger();
  EXPECT_EQ(l.allocated, u64(kThreads) * kPackets);
  EXPECT_EQ(l.consumed, l.allocated);
  EXPECT_EQ(l.dropped, 0u);
}

TEST_F(DummyModule, StatisticsFillOnlyTransmitTotals) {
  ASSERT_NE(load_ok(), nullptr);
  net_device* dev = net::find_device("dummy0");
  ASSERT_NE(dev, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(dev, 100), NETDEV_TX_OK);

  // The caller's values in every other field stay as they were.
  rtnl_link_stats64 s;
  memset(&s, 0x5a, sizeof(s));
  // Called directly rather than through net::get_stats64(), so that the driver is handed this very
  // pattern.
  dev->netdev_ops->ndo_get_stats64(dev, &s);
  EXPECT_EQ(s.tx_packets, 3u);
  EXPECT_EQ(s.tx_bytes, 300u);
  rtnl_link_stats64 untouched;
  memset(&untouched, 0x5a, sizeof(untouched));
  untouched.tx_packets = 3;
  untouched.tx_bytes = 300;
  EXPECT_EQ(memcmp(&s, &untouched, sizeof(s)), 0);
}

TEST_F(DummyModule, SoftwareTimeStampOnlyWhenAsked) {
  struct Case {
    u8 tx_flags;
    unsigned long stamped;
  };
  // Either of the two software requests is enough, and both together still give one stamp, not
  // two. Hardware or scheduler requests alone give none.
  const Case cases[] = {
      {0, 0},
      {SKBTX_SW_TSTAMP, 1},
      {SKBTX_BPF, 1},
      {SKBTX_SW_TSTAMP | SKBTX_BPF, 1},
      {SKBTX_HW_TSTAMP, 0},
      {SKBTX_SCHED_TSTAMP, 0},
  };
  ASSERT_NE(load_ok(), nullptr);
  net_device* dev = net::find_device("dummy0");
  ASSERT_NE(dev, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.tx_flags));
    // The ledger's count runs on across rows, so each row looks at the difference.
    const unsigned long before = net::skb_ledger().timestamped;
    EXPECT_EQ(send(dev, 64, c.tx_flags), NETDEV_TX_OK);
    EXPECT_EQ(net::skb_ledger().timestamped - before, c.stamped);
  }
  EXPECT_EQ(net::skb_ledger().consumed, std::size(cases));
}

TEST_F(DummyModule, CarrierFollowsRequests) {
  ASSERT_NE(load_ok(), nullptr);
  net_device* dev = net::find_device("dummy0");
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(netif_carrier_ok(dev));
  // Carrier starts on, and an event is counted only when the state changes: the first off makes 1,
  // repeating it stays at 1, and going on again makes 2.
  const std::pair<bool, unsigned> steps[] = {
      {false, 1}, {false, 1}, {true, 2}, {true, 2}, {false, 3}};
  for (auto [on, events] : steps) {
    EXPECT_EQ(net::change_carrier(dev, on), 0);
    EXPECT_EQ(netif_carrier_ok(dev), on);
    EXPECT_EQ(net::carrier_events(dev), events);
  }
}

TEST_F(DummyModule, AddressChangesWhileUp) {
  ASSERT_NE(load_ok(), nullptr);
  net_device* dev = net::find_device("dummy0");
  ASSERT_NE(dev, nullptr);
  // Marks the device as running without opening it. An Ethernet device normally refuses a new
  // address in this state; IFF_LIVE_ADDR_CHANGE is what permits it.
  set_bit(__LINK_STATE_START, &dev->state);  // up
  const u8 good[6] = {0x02, 0xde, 0xad, 0xbe, 0xef, 0x01};
  EXPECT_EQ(net::set_mac_address(dev, good), 0);
  EXPECT_EQ(memcmp(dev->dev_addr, good, 6), 0);
  // 0x03 has bit 0 set, which makes it a group address even though the locally administered bit is
  // set as well.
  const u8 multicast[6] = {0x03, 0, 0, 0, 0, 1};
  EXPECT_EQ(net::set_mac_address(dev, multicast), -EADDRNOTAVAIL);
  // A refused change must leave the earlier address in place.
  EXPECT_EQ(memcmp(dev->dev_addr, good, 6), 0);
  // Undone by hand, as nothing else here would take the device down before TearDown unloads the
  // module.
  clear_bit(__LINK_STATE_START, &dev->state);
}

TEST_F(DummyModule, ModuleInfoInOrder) {
  modhost::Module* m = load_ok();
  ASSERT_NE(m, nullptr);
  // ElementsAre demands these entries in this order and no others. The strings are compared
  // exactly, down to the trailing space in vermagic.
  EXPECT_THAT(
      m->modinfo(),
      ElementsAre(
          Pair("alias", "rtnl-link-dummy"),
          Pair("description",
               "Dummy netdevice driver which discards all packets sent to it"),
          Pair("license", "GPL"),
          Pair("parm", "numdummies:Number of dummy pseudo devices"),
          Pair("parmtype", "numdummies:int"), Pair("depends", ""),
          Pair("intree", "Y"), Pair("name", "dummy"), Pair("retpoline", "Y"),
          Pair("vermagic", "7.0.14-44-morlane SMP preempt mod_unload ")));
  EXPECT_TRUE(m->exports().empty());
  // numdummies is read once at load and not shown in sysfs.
  ASSERT_EQ(m->params().size(), 1u);
  EXPECT_FALSE(modhost::sysfs_exists("module/dummy/parameters/numdummies"));
}

}  // namespace
