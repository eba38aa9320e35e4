// Link kinds and the routing-netlink lock.
#pragma once

#include "kcore/net/netdevice.h"

// A netlink attribute: header, then payload, padded to 4 bytes.
struct nlattr {
  u16 nla_len;  // header and payload bytes
  u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);
constexpr int NLA_HDRLEN = 4;

inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
inline void* nla_data(const nlattr* nla) {
  return const_cast<u8*>(reinterpret_cast<const u8*>(nla)) + NLA_HDRLEN;
}

// Link attributes (index into the tb array of a link request).
enum : int {
  IFLA_UNSPEC = 0,
  IFLA_ADDRESS = 1,
  IFLA_BROADCAST = 2,
  IFLA_IFNAME = 3,
  IFLA_MTU = 4,
  IFLA_LINK = 5,
  IFLA_TXQLEN = 13,
  IFLA_LINKINFO = 18,
  IFLA_NUM_TX_QUEUES = 31,
  IFLA_NUM_RX_QUEUES = 32,
  IFLA_CARRIER = 33,
  IFLA_MAX = 63,
};

struct netlink_ext_ack {
  const char* _msg;
  const nlattr* bad_attr;
};

struct nla_policy;
struct rtnl_newlink_params;
struct sk_buff;

// A link kind. Every empty slot takes the kernel core's default.
struct rtnl_link_ops {
  rtnl_link_ops* core_next = {};  // kernel-core list of kinds
  const char* kind = {};
  size_t priv_size = {};
  net_device* (*alloc)(nlattr** tb, const char* ifname,
                       unsigned char name_assign_type,
                       unsigned int num_tx_queues,
                       unsigned int num_rx_queues) = {};
  void (*setup)(net_device* dev) = {};
  bool netns_refund = {};
  unsigned int maxtype = {};
  const nla_policy* policy = {};
  int (*validate)(nlattr** tb, nlattr** data, netlink_ext_ack* extack) = {};
  int (*newlink)(net_device* dev, rtnl_newlink_params* params,
                 netlink_ext_ack* extack) = {};
  int (*changelink)(net_device* dev, nlattr** tb, nlattr** data,
                    netlink_ext_ack* extack) = {};
  void (*dellink)(net_device* dev, void* head) = {};
  size_t (*get_size)(const net_device* dev) = {};
  int (*fill_info)(sk_buff* skb, const net_device* dev) = {};
  unsigned int (*get_num_tx_queues)(void) = {};
  unsigned int (*get_num_rx_queues)(void) = {};
};
static_assert(__builtin_offsetof(rtnl_link_ops, kind) == 8);
static_assert(__builtin_offsetof(rtnl_link_ops, setup) == 32);
static_assert(__builtin_offsetof(rtnl_link_ops, validate) == 56);
static_assert(sizeof(rtnl_link_ops) == 120);

extern "C" {
void KCORE_FN(rtnl_lock)(void);
void KCORE_FN(rtnl_unlock)(void);
// 0 or a negative error (-EEXIST for a kind already registered).
int KCORE_FN(rtnl_link_register)(rtnl_link_ops* ops);
// Takes the routing-netlink lock itself and also unregisters every device
// of the kind.
void KCORE_FN(rtnl_link_unregister)(rtnl_link_ops* ops);
}
