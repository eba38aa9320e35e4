// Kernel-core model: Ethernet defaults and helpers, time-stamping info.

#include <cstring>

#include "net_state.h"

using namespace modhost;

extern "C" {

// Fills in the Ethernet defaults of a device and provides the helpers a driver uses with them:
// sorting received frames by destination and protocol, setting or checking the address, and
// answering ethtool queries. The address helpers write through kcore_dev_addr_mod, which checks
// the length.
void kcore_ether_setup(net_device* dev) {
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->min_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->min_mtu = 68;
  dev->max_mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->priv_flags |= IFF_TX_SKB_SHARING;
  memset(dev->broadcast, 0xff, ETH_ALEN);
}

u16 kcore_eth_type_trans(sk_buff* skb, net_device* dev) {
  skb->dev = dev;
  if (skb->len < ETH_HLEN) {
    violation("eth_type_trans: %u-byte packet", skb->len);
    return 0;
  }
  skb->mac_header = u16(skb->data - skb->head);
  const auto* eth = reinterpret_cast<const ethhdr*>(skb->data);
  // Strips the header from the packet; eth still points at it, as the bytes stay in the buffer.
  skb->data += ETH_HLEN;
  skb->len -= ETH_HLEN;
  skb->network_header = u16(skb->data - skb->head);

  // The broadcast address also has the multicast bit set, so it is told apart inside this branch.
  if (is_multicast_ether_addr(eth->h_dest))
    skb->pkt_type = is_broadcast_ether_addr(eth->h_dest) ? PACKET_BROADCAST
                                                         : PACKET_MULTICAST;
  else if (!ether_addr_equal(eth->h_dest, dev->dev_addr))
    skb->pkt_type = PACKET_OTHERHOST;
  else
    skb->pkt_type = PACKET_HOST;

  const u16 proto = eth->h_proto;  // network order
  // Swapped only for the comparison: bytes 08 00 load as 0x0008 on a little-endian machine and
  // become 0x0800, at or above the 0x0600 limit, so proto is returned, still in network order.
  // Smaller values are frame lengths.
  const u16 host = u16((proto >> 8) | (proto << 8));
  if (host >= ETH_P_802_3_MIN) return proto;
  // Raw 802.3 frames carry 0xffff where a LLC header would start.
  if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
    return u16((ETH_P_802_3 >> 8) | (ETH_P_802_3 << 8));
  return u16((ETH_P_802_2 >> 8) | (ETH_P_802_2 << 8));
}

int kcore_eth_mac_addr(net_device* dev, void* p) {
  const auto* addr = static_cast<const sockaddr*>(p);
  // A running device refuses a new address unless it is flagged for live changes.
  if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
    return -EBUSY;
  const u8* a = reinterpret_cast<const u8*>(addr->sa_data);
  if (!is_valid_ether_addr(a)) return -EADDRNOTAVAIL;
  kcore_dev_addr_mod(dev, 0, a, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_SET;
  return 0;
}

int kcore_eth_validate_addr(net_device* dev) {
  return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

int kcore_ethtool_op_get_ts_info(net_device*, kernel_ethtool_ts_info* info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE |
                          SOF_TIMESTAMPING_RX_SOFTWARE |
                          SOF_TIMESTAMPING_SOFTWARE;
  // -1 tells ethtool that there is no hardware clock.
  info->phc_index = -1;
  return 0;
}

u32 kcore_ethtool_op_get_link(net_device* dev) {
  return netif_carrier_ok(dev) ? 1 : 0;
}

}  // extern "C"
