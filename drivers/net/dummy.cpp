// Network devices that count every packet sent to them and discard it.
// Devices are made at load time (numdummies of them) and through the link
// kind "dummy"; each counts on per-CPU counters without a lock.

#include "kcore/module.h"
#include "kcore/net/net.h"
#include "kcore/preempt.h"
#include "kcore/random.h"

namespace {

// With 0 or a negative value no device is made at load, but the link kind is still registered.
int numdummies = 1;

// Every offload the stack may hand down: the device never looks at data.
constexpr netdev_features_t DUMMY_FEATURES =
    netdev_feature(NETIF_F_SG_BIT) | netdev_feature(NETIF_F_HW_CSUM_BIT) |
    netdev_feature(NETIF_F_HIGHDMA_BIT) | netdev_feature(NETIF_F_FRAGLIST_BIT) |
    netdev_feature(NETIF_F_TSO_BIT) | netdev_feature(NETIF_F_TSO_ECN_BIT) |
    netdev_feature(NETIF_F_TSO_MANGLEID_BIT) |
    netdev_feature(NETIF_F_TSO6_BIT) | netdev_feature(NETIF_F_GSO_GRE_BIT) |
    netdev_feature(NETIF_F_GSO_GRE_CSUM_BIT) |
    netdev_feature(NETIF_F_GSO_IPXIP4_BIT) |
    netdev_feature(NETIF_F_GSO_IPXIP6_BIT) |
    netdev_feature(NETIF_F_GSO_UDP_TUNNEL_BIT) |
    netdev_feature(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) |
    netdev_feature(NETIF_F_GSO_SCTP_BIT) |
    netdev_feature(NETIF_F_GSO_UDP_L4_BIT) |
    netdev_feature(NETIF_F_GSO_FRAGLIST_BIT) |
    netdev_feature(NETIF_F_GSO_ACCECN_BIT);
// Pins the whole mask: adding or dropping a feature above stops the build until this value is
// changed too.
static_assert(DUMMY_FEATURES == 0xe4fdd0069ull);

// Gives these devices' queue lock its own lockdep class, so that nesting it with another device's
// lock is not reported as recursion.
lock_class_key qdisc_tx_busylock_key;

void set_multicast_list(net_device*) {}

int dummy_dev_init(net_device* dev) {
  // Asks the core to allocate the per-CPU counters that dummy_xmit adds to and dummy_get_stats64
  // sums up.
  dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
  dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
  return 0;
}

// The length and the timestamp are taken before consume_skb, which gives up the buffer. It is
// consumed rather than dropped, so tracing does not show it as a loss.
netdev_tx_t dummy_xmit(sk_buff* skb, net_device* dev) {
  dev_lstats_add(dev, skb->len);
  if (skb_shinfo(skb)->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_BPF))
    skb_tstamp_tx(skb, nullptr);
  consume_skb(skb);
  return NETDEV_TX_OK;
}

void dummy_get_stats64(net_device* dev, rtnl_link_stats64* stats) {
  dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

int dummy_change_carrier(net_device* dev, bool new_carrier) {
  if (new_carrier)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

const net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

const ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

// Runs for devices made at load and for those made through the link kind. ether_setup comes first
// because later lines override its defaults, such as the multicast flag and the MTU limits.
void dummy_setup(net_device* dev) {
  ether_setup(dev);

  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
  // Transmit runs without the stack's queue lock, which the per-CPU counters allow.
  dev->lltx = true;
  dev->netdev_ops = &dummy_netdev_ops;
  dev->flags &= ~IFF_MULTICAST;
  dev->flags |= IFF_NOARP;
  dev->needs_free_netdev = true;

  dev->features |= DUMMY_FEATURES;
  // Both masks copy features, so they must follow the line that fills it.
  dev->hw_features |= dev->features;
  dev->hw_enc_features |= dev->features;

  dev->ethtool_ops = &dummy_ethtool_ops;
  dev->request_ops_lock = true;

  // A random, locally administered unicast address.
  u8 addr[ETH_ALEN];
  get_random_bytes(addr, sizeof(addr));
  // Clearing bit 0 makes the address unicast and setting bit 1 makes it locally administered: 0x35
  // becomes 0x34, then 0x36.
  addr[0] &= 0xfe;
  addr[0] |= 0x02;
  dev_addr_mod(dev, 0, addr, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_RANDOM;

  dev->min_mtu = 0;
  // A maximum of 0 means no upper limit.
  dev->max_mtu = 0;
}

// The address is optional; when given it must be six bytes long and neither multicast nor all
// zero.
int dummy_validate(nlattr** tb, nlattr**, netlink_ext_ack*) {
  const nlattr* address = tb ? tb[IFLA_ADDRESS] : nullptr;
  if (address) {
    if (nla_len(address) != ETH_ALEN) return -EINVAL;
    if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(address))))
      return -EADDRNOTAVAIL;
  }
  return 0;
}

rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

// The caller must hold the rtnl lock, which register_netdevice requires. A device that fails to
// register is freed here.
int dummy_init_one() {
  net_device* dev = alloc_netdev(0, "dummy%d", NET_NAME_ENUM, dummy_setup);
  if (!dev) return -ENOMEM;

  dev->rtnl_link_ops = &dummy_link_ops;
  int err = register_netdevice(dev);
  if (err < 0) free_netdev(dev);
  return err;
}

}  // namespace

extern "C" int dummy_init_module(void) {
  int err = rtnl_link_register(&dummy_link_ops);
  if (err < 0) return err;

  rtnl_lock();
  // Stops at the first failure.
  for (int i = 0; i < numdummies && !err; i++) {
    err = dummy_init_one();
    cond_resched();
  }
  rtnl_unlock();

  // Also deletes the devices already made, since they carry these link ops. It takes the rtnl lock
  // itself, so the lock must be released first.
  if (err < 0) rtnl_link_unregister(&dummy_link_ops);
  return err;
}

extern "C" void dummy_cleanup_module(void) {
  rtnl_link_unregister(&dummy_link_ops);
}

MODULE_PARAM_INT(numdummies, 0);
MODULE_RECORD(dummy, dummy_init_module, dummy_cleanup_module)
// clang-format off
MODULE_INFO_BLOCK(
    MODINFO("alias", "rtnl-link-dummy")
    MODINFO("description",
            "Dummy netdevice driver which discards all packets sent to it")
    MODINFO("license", "GPL")
    MODINFO("parm", "numdummies:Number of dummy pseudo devices")
    MODINFO("parmtype", "numdummies:int")
    MODINFO("depends", "")
    MODINFO("intree", "Y")
    MODINFO("name", "dummy")
    MODINFO("retpoline", "Y")
    MODINFO("vermagic", KCORE_VERMAGIC));
// clang-format on
