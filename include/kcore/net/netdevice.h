// Network devices as the kernel core hands them to drivers: the device
// record, its operation tables, statistics, transmit queues and the calls a
// driver makes on them.
#pragma once

#include "kcore/delay.h"
#include "kcore/net/percpu_stats.h"
#include "kcore/net/skbuff.h"
#include "kcore/printk.h"
#include "kcore/types.h"

struct ethtool_ops;
struct rtnl_link_ops;
struct rtnl_link_stats64;
struct net_device;
// A lock class of the lock validator; only its address matters.
struct lock_class_key {
  u64 unused;
};

constexpr int IFNAMSIZ = 16;
constexpr int MAX_ADDR_LEN = 32;
constexpr int NETDEV_ALIGN = 32;

using netdev_features_t = u64;

// Device flags (net_device::flags).
enum : u32 {
  IFF_UP = 0x1,
  IFF_BROADCAST = 0x2,
  IFF_DEBUG = 0x4,
  IFF_LOOPBACK = 0x8,
  IFF_POINTOPOINT = 0x10,
  IFF_RUNNING = 0x40,
  IFF_NOARP = 0x80,
  IFF_PROMISC = 0x100,
  IFF_ALLMULTI = 0x200,
  IFF_MULTICAST = 0x1000,
};

// Private flags (net_device::priv_flags).
enum : u64 {
  IFF_LIVE_ADDR_CHANGE = 0x8000,
  IFF_TX_SKB_SHARING = 0x10000,
  IFF_NO_QUEUE = 0x80000,
};

// Feature bits (net_device::features and friends).
enum netdev_feature_bit : int {
  NETIF_F_SG_BIT = 0,
  NETIF_F_IP_CSUM_BIT = 1,
  NETIF_F_HW_CSUM_BIT = 3,
  NETIF_F_IPV6_CSUM_BIT = 4,
  NETIF_F_HIGHDMA_BIT = 5,
  NETIF_F_FRAGLIST_BIT = 6,
  NETIF_F_TSO_BIT = 16,
  NETIF_F_GSO_ROBUST_BIT = 17,
  NETIF_F_TSO_ECN_BIT = 18,
  NETIF_F_TSO_MANGLEID_BIT = 19,
  NETIF_F_TSO6_BIT = 20,
  NETIF_F_FSO_BIT = 21,
  NETIF_F_GSO_GRE_BIT = 22,
  NETIF_F_GSO_GRE_CSUM_BIT = 23,
  NETIF_F_GSO_IPXIP4_BIT = 24,
  NETIF_F_GSO_IPXIP6_BIT = 25,
  NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
  NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
  NETIF_F_GSO_PARTIAL_BIT = 28,
  NETIF_F_GSO_TUNNEL_REMCSUM_BIT = 29,
  NETIF_F_GSO_SCTP_BIT = 30,
  NETIF_F_GSO_ESP_BIT = 31,
  NETIF_F_GSO_UDP_BIT = 32,
  NETIF_F_GSO_UDP_L4_BIT = 33,
  NETIF_F_GSO_FRAGLIST_BIT = 34,
  NETIF_F_GSO_ACCECN_BIT = 35,
};
constexpr netdev_features_t netdev_feature(netdev_feature_bit bit) {
  return netdev_features_t{1} << bit;
}

// How the name was chosen (alloc_netdev_mqs name_assign_type).
enum : u8 {
  NET_NAME_UNKNOWN = 0,
  NET_NAME_ENUM = 1,
  NET_NAME_PREDICTABLE = 2,
  NET_NAME_USER = 3,
  NET_NAME_RENAMED = 4,
};

// How the hardware address was chosen (net_device::addr_assign_type).
enum : u8 {
  NET_ADDR_PERM = 0,
  NET_ADDR_RANDOM = 1,
  NET_ADDR_STOLEN = 2,
  NET_ADDR_SET = 3,
};

// Per-CPU statistics the kernel core allocates at registration.
enum netdev_stat_type : u8 {
  NETDEV_PCPU_STAT_NONE = 0,
  NETDEV_PCPU_STAT_LSTATS = 1,
  NETDEV_PCPU_STAT_TSTATS = 2,
  NETDEV_PCPU_STAT_DSTATS = 3,
};

// Device state bits (net_device::state).
enum : int {
  __LINK_STATE_START = 0,  // the device is up (running)
  __LINK_STATE_PRESENT = 1,
  __LINK_STATE_NOCARRIER = 2,
};

// Transmit queue state bits (netdev_queue::state).
enum : int {
  __QUEUE_STATE_DRV_XOFF = 0,
  __QUEUE_STATE_STACK_XOFF = 1,
  __QUEUE_STATE_FROZEN = 2,
};

// Registration state (net_device::reg_state).
enum : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED = 1,
  NETREG_UNREGISTERING = 2,
  NETREG_UNREGISTERED = 3,
  NETREG_RELEASED = 4,
};

enum netdev_tx : int {
  NETDEV_TX_OK = 0x00,
  NETDEV_TX_BUSY = 0x10,
};
using netdev_tx_t = netdev_tx;

// The classic counters.
struct net_device_stats {
  unsigned long rx_packets;
  unsigned long tx_packets;
  unsigned long rx_bytes;
  unsigned long tx_bytes;
  unsigned long rx_errors;
  unsigned long tx_errors;
  unsigned long rx_dropped;
  unsigned long tx_dropped;
  unsigned long multicast;
  unsigned long collisions;
  unsigned long rx_length_errors;
  unsigned long rx_over_errors;
  unsigned long rx_crc_errors;
  unsigned long rx_frame_errors;
  unsigned long rx_fifo_errors;
  unsigned long rx_missed_errors;
  unsigned long tx_aborted_errors;
  unsigned long tx_carrier_errors;
  unsigned long tx_fifo_errors;
  unsigned long tx_heartbeat_errors;
  unsigned long tx_window_errors;
  unsigned long rx_compressed;
  unsigned long tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 8);
static_assert(__builtin_offsetof(net_device_stats, tx_bytes) == 24);
static_assert(__builtin_offsetof(net_device_stats, rx_missed_errors) == 120);
static_assert(__builtin_offsetof(net_device_stats, tx_window_errors) == 160);

// The 64-bit counters the stats64 operation fills in.
struct rtnl_link_stats64 {
  u64 rx_packets;
  u64 tx_packets;
  u64 rx_bytes;
  u64 tx_bytes;
  u64 rx_errors;
  u64 tx_errors;
  u64 rx_dropped;
  u64 tx_dropped;
  u64 multicast;
  u64 collisions;
  u64 rx_length_errors;
  u64 rx_over_errors;
  u64 rx_crc_errors;
  u64 rx_frame_errors;
  u64 rx_fifo_errors;
  u64 rx_missed_errors;
  u64 tx_aborted_errors;
  u64 tx_carrier_errors;
  u64 tx_fifo_errors;
  u64 tx_heartbeat_errors;
  u64 tx_window_errors;
  u64 rx_compressed;
  u64 tx_compressed;
  u64 rx_nohandler;
  u64 rx_otherhost_dropped;
};
static_assert(sizeof(rtnl_link_stats64) == 25 * 8);
static_assert(__builtin_offsetof(rtnl_link_stats64, tx_packets) == 8);
static_assert(__builtin_offsetof(rtnl_link_stats64, tx_bytes) == 24);

// One transmit queue; each on its own cache line.
struct alignas(64) netdev_queue {
  net_device* dev;
  unsigned long state;        // __QUEUE_STATE_* bits, changed atomically
  unsigned long trans_start;  // tick of the last transmission or stop
  unsigned long tx_maxrate;
  unsigned int index;
  unsigned int pad;
};
static_assert(sizeof(netdev_queue) == 64);
static_assert(__builtin_offsetof(netdev_queue, state) == 8);
static_assert(__builtin_offsetof(netdev_queue, trans_start) == 16);

// One hardware address on a device's address list.
struct netdev_hw_addr {
  netdev_hw_addr* next;
  u8 addr[MAX_ADDR_LEN];
  u8 type;
  u8 pad[7];
};
static_assert(sizeof(netdev_hw_addr) == 48);

struct netdev_hw_addr_list {
  netdev_hw_addr* head;
  int count;
  int pad;
};
static_assert(sizeof(netdev_hw_addr_list) == 16);

// Device operations; an empty slot means "not supported".
struct net_device_ops {
  int (*ndo_init)(net_device* dev) = {};
  void (*ndo_uninit)(net_device* dev) = {};
  int (*ndo_open)(net_device* dev) = {};
  int (*ndo_stop)(net_device* dev) = {};
  netdev_tx_t (*ndo_start_xmit)(sk_buff* skb, net_device* dev) = {};
  void (*ndo_change_rx_flags)(net_device* dev, int flags) = {};
  void (*ndo_set_rx_mode)(net_device* dev) = {};
  int (*ndo_set_mac_address)(net_device* dev, void* addr) = {};
  int (*ndo_validate_addr)(net_device* dev) = {};
  int (*ndo_change_mtu)(net_device* dev, int new_mtu) = {};
  void (*ndo_tx_timeout)(net_device* dev, unsigned int txqueue) = {};
  void (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* storage) = {};
  net_device_stats* (*ndo_get_stats)(net_device* dev) = {};
  void (*ndo_poll_controller)(net_device* dev) = {};
  int (*ndo_change_carrier)(net_device* dev, bool new_carrier) = {};
  void* ndo_reserved[8] = {};
};
static_assert(sizeof(net_device_ops) == 23 * 8);
static_assert(__builtin_offsetof(net_device_ops, ndo_start_xmit) == 32);
static_assert(__builtin_offsetof(net_device_ops, ndo_get_stats64) == 88);
static_assert(__builtin_offsetof(net_device_ops, ndo_change_carrier) == 112);

// A network device. The driver's private area follows the record, aligned
// to NETDEV_ALIGN (netdev_priv).
struct net_device {
  char name[IFNAMSIZ];
  unsigned long state;  // __LINK_STATE_* bits, changed atomically
  u32 flags;            // IFF_*
  u32 pad0;
  u64 priv_flags;  // IFF_LIVE_ADDR_CHANGE and friends
  netdev_features_t features;
  netdev_features_t hw_features;
  netdev_features_t wanted_features;
  netdev_features_t vlan_features;
  netdev_features_t hw_enc_features;
  unsigned int mtu;
  unsigned int min_mtu;
  unsigned int max_mtu;
  unsigned int tx_queue_len;
  u16 type;  // ARPHRD_*
  u16 hard_header_len;
  u8 min_header_len;
  u8 addr_len;
  u8 addr_assign_type;     // NET_ADDR_*
  u8 name_assign_type;     // NET_NAME_*
  u8 reg_state;            // NETREG_*
  bool lltx;               // lockless transmit
  bool needs_free_netdev;  // the core frees the record at unregistration
  bool request_ops_lock;
  u8 pcpu_stat_type;  // netdev_stat_type
  u8 pad1[3];
  u8 perm_addr[MAX_ADDR_LEN];
  u8 dev_addr[MAX_ADDR_LEN];  // written through dev_addr_mod
  u8 broadcast[MAX_ADDR_LEN];
  int ifindex;
  int irq;
  unsigned long base_addr;
  unsigned long mem_start;
  unsigned long mem_end;
  int watchdog_timeo;  // ticks
  int pad2;
  net_device_stats stats;
  const net_device_ops* netdev_ops;
  const struct ethtool_ops* ethtool_ops;
  const struct rtnl_link_ops* rtnl_link_ops;
  void (*priv_destructor)(net_device* dev);
  pcpu_lstats* lstats;  // per-CPU pointer (CPU 0's copy)
  lock_class_key* qdisc_tx_busylock;
  netdev_queue* _tx;
  unsigned int num_tx_queues;
  unsigned int real_num_tx_queues;
  unsigned int num_rx_queues;
  unsigned int real_num_rx_queues;
  netdev_hw_addr_list uc;
  netdev_hw_addr_list mc;  // multicast list
  void* parent;            // the bus device, if any
  void* core_private;      // kernel-core bookkeeping
  unsigned int priv_len;
  unsigned int pad3;
};
static_assert(__builtin_offsetof(net_device, name) == 0);
static_assert(__builtin_offsetof(net_device, state) == 16);
static_assert(__builtin_offsetof(net_device, flags) == 24);
static_assert(__builtin_offsetof(net_device, priv_flags) == 32);
static_assert(__builtin_offsetof(net_device, features) == 40);
static_assert(__builtin_offsetof(net_device, hw_enc_features) == 72);
static_assert(__builtin_offsetof(net_device, mtu) == 80);
static_assert(__builtin_offsetof(net_device, type) == 96);
static_assert(__builtin_offsetof(net_device, addr_len) == 101);
static_assert(__builtin_offsetof(net_device, lltx) == 105);
static_assert(__builtin_offsetof(net_device, perm_addr) == 112);
static_assert(__builtin_offsetof(net_device, dev_addr) == 144);
static_assert(__builtin_offsetof(net_device, broadcast) == 176);
static_assert(__builtin_offsetof(net_device, ifindex) == 208);
static_assert(__builtin_offsetof(net_device, irq) == 212);
static_assert(__builtin_offsetof(net_device, base_addr) == 216);
static_assert(__builtin_offsetof(net_device, watchdog_timeo) == 240);
static_assert(__builtin_offsetof(net_device, stats) == 248);
static_assert(__builtin_offsetof(net_device, netdev_ops) == 432);
static_assert(__builtin_offsetof(net_device, lstats) == 464);
static_assert(__builtin_offsetof(net_device, _tx) == 480);
static_assert(__builtin_offsetof(net_device, mc) == 520);
static_assert(sizeof(net_device) == 560);

constexpr size_t netdev_priv_offset() {
  return (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
}
inline void* netdev_priv(const net_device* dev) {
  return const_cast<u8*>(reinterpret_cast<const u8*>(dev)) +
         netdev_priv_offset();
}

extern "C" {
// Allocates a device with sizeof_priv private bytes; name is a template
// such as "eth%d"; setup runs before it returns. Null on failure.
net_device* KCORE_FN(alloc_netdev_mqs)(int sizeof_priv, const char* name,
                                       unsigned char name_assign_type,
                                       void (*setup)(net_device*),
                                       unsigned int txqs, unsigned int rxqs);
void KCORE_FN(free_netdev)(net_device* dev);
// Needs the routing-netlink lock. 0 or a negative error.
int KCORE_FN(register_netdevice)(net_device* dev);
// Needs the routing-netlink lock; head is unused (null).
void KCORE_FN(unregister_netdevice_queue)(net_device* dev, void* head);
// Take the routing-netlink lock themselves.
int KCORE_FN(register_netdev)(net_device* dev);
void KCORE_FN(unregister_netdev)(net_device* dev);

// Hands a received packet to the stack (which then owns it).
int KCORE_FN(netif_rx)(sk_buff* skb);
// Clears the driver-stopped bit and lets the stack send again.
void KCORE_FN(netif_tx_wake_queue)(netdev_queue* dev_queue);
void KCORE_FN(netif_carrier_on)(net_device* dev);
void KCORE_FN(netif_carrier_off)(net_device* dev);
// The latest last-transmit tick of the device's queues.
unsigned long KCORE_FN(dev_trans_start)(net_device* dev);
// Writes len bytes of the hardware address from offset.
void KCORE_FN(dev_addr_mod)(net_device* dev, unsigned int offset,
                            const void* addr, size_t len);
// Sums the per-CPU packet and byte counters.
void KCORE_FN(dev_lstats_read)(net_device* dev, u64* packets, u64* bytes);

// Device-prefixed messages ("<device name>: <text>").
void KCORE_FN(netdev_err)(const net_device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
void KCORE_FN(netdev_warn)(const net_device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
void KCORE_FN(netdev_notice)(const net_device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
void KCORE_FN(netdev_info)(const net_device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
// A switchable debug message of the debug-message facility.
void KCORE_FN(__dynamic_netdev_dbg)(_ddebug* descriptor, const net_device* dev,
                                    const char* fmt, ...) KCORE_PRINTF(3, 4);
}

#define netdev_err(dev, fmt, ...) \
  KCORE_FN(netdev_err)((dev), fmt, ##__VA_ARGS__)
#define netdev_warn(dev, fmt, ...) \
  KCORE_FN(netdev_warn)((dev), fmt, ##__VA_ARGS__)
#define netdev_notice(dev, fmt, ...) \
  KCORE_FN(netdev_notice)((dev), fmt, ##__VA_ARGS__)
#define netdev_info(dev, fmt, ...) \
  KCORE_FN(netdev_info)((dev), fmt, ##__VA_ARGS__)
// A debug message of the call site, off until switched on.
#define netdev_dbg(dev, fmt, ...)                                             \
  do {                                                                        \
    DEFINE_DYNAMIC_DEBUG_RECORD(__kcore_dd, fmt);                             \
    if (unlikely(DYNAMIC_DEBUG_ENABLED(__kcore_dd)))                          \
      KCORE_FN(__dynamic_netdev_dbg)(&__kcore_dd, (dev), fmt, ##__VA_ARGS__); \
  } while (0)

inline net_device* alloc_netdev(int sizeof_priv, const char* name,
                                unsigned char name_assign_type,
                                void (*setup)(net_device*)) {
  return KCORE_FN(alloc_netdev_mqs)(sizeof_priv, name, name_assign_type, setup,
                                    1, 1);
}

inline netdev_queue* netdev_get_tx_queue(const net_device* dev,
                                         unsigned int index) {
  return &dev->_tx[index];
}

// Stopping sets the queue's last-transmit tick, then its driver-stopped bit
// atomically; starting clears the bit.
inline void netif_tx_stop_queue(netdev_queue* q) {
  WRITE_ONCE(q->trans_start, KCORE_FN(jiffies));
  set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
inline void netif_tx_start_queue(netdev_queue* q) {
  clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
inline bool netif_tx_queue_stopped(const netdev_queue* q) {
  return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
inline void netif_stop_queue(net_device* dev) {
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}
inline void netif_start_queue(net_device* dev) {
  netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}
inline void netif_wake_queue(net_device* dev) {
  KCORE_FN(netif_tx_wake_queue)(netdev_get_tx_queue(dev, 0));
}
inline bool netif_queue_stopped(const net_device* dev) {
  return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
// Sets the queue's last-transmit tick to now when it differs.
inline void txq_trans_cond_update(netdev_queue* q) {
  unsigned long now = KCORE_FN(jiffies);
  if (READ_ONCE(q->trans_start) != now) WRITE_ONCE(q->trans_start, now);
}

inline bool netif_running(const net_device* dev) {
  return test_bit(__LINK_STATE_START, &dev->state);
}
inline bool netif_carrier_ok(const net_device* dev) {
  return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

inline int netdev_mc_count(const net_device* dev) { return dev->mc.count; }
inline bool netdev_mc_empty(const net_device* dev) {
  return netdev_mc_count(dev) == 0;
}
#define netdev_for_each_mc_addr(ha, dev) \
  for ((ha) = (dev)->mc.head; (ha) != nullptr; (ha) = (ha)->next)

// Adds one packet of len bytes to the calling CPU's counters.
inline void dev_lstats_add(net_device* dev, unsigned int len) {
  pcpu_lstats* s = this_cpu_ptr(dev->lstats);
  u64_stats_update_begin(&s->syncp);
  u64_stats_add(&s->bytes, len);
  u64_stats_inc(&s->packets);
  u64_stats_update_end(&s->syncp);
}
