// Ethernet helpers of the kernel core.
#pragma once

#include "kcore/net/netdevice.h"

constexpr int ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;
constexpr int ETH_ZLEN = 60;
constexpr int ETH_DATA_LEN = 1500;
constexpr int ETH_FRAME_LEN = 1514;
constexpr u16 ARPHRD_ETHER = 1;
// Protocols below this value are 802.3 lengths.
constexpr u16 ETH_P_802_3_MIN = 0x0600;
constexpr u16 ETH_P_802_3 = 0x0001;
constexpr u16 ETH_P_802_2 = 0x0004;

struct ethhdr {
  u8 h_dest[ETH_ALEN];
  u8 h_source[ETH_ALEN];
  u16 h_proto;  // network byte order
} __attribute__((packed));
static_assert(sizeof(ethhdr) == 14);

// The address argument of ndo_set_mac_address.
struct sockaddr {
  u16 sa_family;
  char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

inline bool is_zero_ether_addr(const u8* a) {
  for (int i = 0; i < ETH_ALEN; ++i)
    if (a[i] != 0) return false;
  return true;
}
inline bool is_multicast_ether_addr(const u8* a) { return (a[0] & 0x01) != 0; }
inline bool is_broadcast_ether_addr(const u8* a) {
  for (int i = 0; i < ETH_ALEN; ++i)
    if (a[i] != 0xff) return false;
  return true;
}
// Unicast and not all zeros.
inline bool is_valid_ether_addr(const u8* a) {
  return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a);
}
inline bool ether_addr_equal(const u8* a, const u8* b) {
  for (int i = 0; i < ETH_ALEN; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

extern "C" {
// Ethernet defaults: type, header length, MTU 1500 (bounds 68..1500),
// address length 6, broadcast address, BROADCAST|MULTICAST flags.
void KCORE_FN(ether_setup)(net_device* dev);
// Sets the packet type and the device, pulls the Ethernet header and
// returns the protocol (network byte order).
u16 KCORE_FN(eth_type_trans)(sk_buff* skb, net_device* dev);
// ndo_set_mac_address for Ethernet: p is a sockaddr; -EADDRNOTAVAIL for an
// unusable address, -EBUSY when the device is up without live change.
int KCORE_FN(eth_mac_addr)(net_device* dev, void* p);
// ndo_validate_addr: -EADDRNOTAVAIL unless dev_addr is a valid unicast.
int KCORE_FN(eth_validate_addr)(net_device* dev);
}

inline void eth_hw_addr_set(net_device* dev, const u8* addr) {
  KCORE_FN(dev_addr_mod)(dev, 0, addr, ETH_ALEN);
}
