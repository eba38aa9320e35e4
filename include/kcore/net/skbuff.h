// Packet buffers as the kernel core hands them to network drivers.
#pragma once

#include "kcore/types.h"

struct net_device;

// Transmit flags in the shared information block.
enum : u8 {
  SKBTX_HW_TSTAMP = 1 << 0,
  SKBTX_SW_TSTAMP = 1 << 1,
  SKBTX_IN_PROGRESS = 1 << 2,
  SKBTX_WIFI_STATUS = 1 << 4,
  SKBTX_SCHED_TSTAMP = 1 << 6,
  SKBTX_BPF = 1 << 7,
};

// Why a buffer is freed.
enum skb_drop_reason : u32 {
  SKB_NOT_DROPPED_YET = 0,
  SKB_CONSUMED = 1,
  SKB_DROP_REASON_NOT_SPECIFIED = 2,
};

// Lives at head + end, behind the data area.
struct skb_shared_info {
  u8 flags;
  u8 meta_len;
  u8 nr_frags;
  u8 tx_flags;
  u16 gso_size;
  u16 gso_segs;
  u32 gso_type;
  u32 tskey;
  u32 dataref;
};
static_assert(sizeof(skb_shared_info) == 20);
static_assert(__builtin_offsetof(skb_shared_info, tx_flags) == 3);

struct skb_hwtstamps {
  s64 hwtstamp;
};

struct sk_buff {
  sk_buff* next;
  sk_buff* prev;
  net_device* dev;
  u8* head;      // start of the allocation
  u8* data;      // start of the packet
  u32 tail;      // offset of the end of the packet from head
  u32 end;       // offset of the shared information from head
  u32 len;       // packet bytes (linear and paged)
  u32 data_len;  // paged bytes; 0 for the buffers this core makes
  u32 truesize;
  u16 protocol;  // network byte order
  u8 pkt_type;
  u8 ip_summed;
  u16 mac_header;  // offset from head
  u16 network_header;
  u32 priority;
  u32 mark;
  u64 core_private;  // kernel-core bookkeeping
};
static_assert(sizeof(sk_buff) == 88);
static_assert(__builtin_offsetof(sk_buff, data) == 32);
static_assert(__builtin_offsetof(sk_buff, len) == 48);
static_assert(__builtin_offsetof(sk_buff, protocol) == 60);

// Packet types set by eth_type_trans.
enum : u8 {
  PACKET_HOST = 0,
  PACKET_BROADCAST = 1,
  PACKET_MULTICAST = 2,
  PACKET_OTHERHOST = 3,
};

inline skb_shared_info* skb_shinfo(const sk_buff* skb) {
  return reinterpret_cast<skb_shared_info*>(skb->head + skb->end);
}
inline u8* skb_tail_pointer(const sk_buff* skb) {
  return skb->head + skb->tail;
}
inline unsigned int skb_headroom(const sk_buff* skb) {
  return static_cast<unsigned int>(skb->data - skb->head);
}
inline unsigned int skb_tailroom(const sk_buff* skb) {
  return skb->end - skb->tail;
}
// Moves an empty buffer's data start to leave len bytes of headroom.
inline void skb_reserve(sk_buff* skb, int len) {
  skb->data += len;
  skb->tail += static_cast<u32>(len);
}

extern "C" {
// A buffer of at least length bytes for dev (len 0, some headroom reserved);
// gfp says whether the caller may sleep. Null on failure.
sk_buff* KCORE_FN(__netdev_alloc_skb)(net_device* dev, unsigned int length,
                                      gfp_t gfp_mask);
// Extends the packet by len bytes at its tail; returns the old tail.
void* KCORE_FN(skb_put)(sk_buff* skb, unsigned int len);
// Software transmit time stamp (hwtstamps null) for the sender.
void KCORE_FN(skb_tstamp_tx)(sk_buff* orig_skb, skb_hwtstamps* hwtstamps);
// Frees a buffer that was used as intended.
void KCORE_FN(consume_skb)(sk_buff* skb);
// Frees a buffer from any context with a reason.
void KCORE_FN(dev_kfree_skb_any_reason)(sk_buff* skb, skb_drop_reason reason);
}

inline sk_buff* netdev_alloc_skb(net_device* dev, unsigned int length,
                                 gfp_t gfp_mask) {
  return KCORE_FN(__netdev_alloc_skb)(dev, length, gfp_mask);
}
inline void dev_kfree_skb_any(sk_buff* skb) {
  KCORE_FN(dev_kfree_skb_any_reason)(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}
inline void dev_consume_skb_any(sk_buff* skb) {
  KCORE_FN(dev_kfree_skb_any_reason)(skb, SKB_CONSUMED);
}
