// Kernel-core model: packet buffers. Every buffer is counted when it is
// made and when it is freed, with the reason; a buffer freed twice (or a
// pointer that never was a buffer) is a violation. Counters are kept per
// CPU so that senders on different CPUs share no cache line.

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "net_state.h"

using namespace modhost;
using namespace modhost::net::detail;

namespace {

constexpr unsigned NET_SKB_PAD = 64;
constexpr u64 SKB_LIVE = 0x6c697665'736b6231ull;   // "skb1live"
constexpr u64 SKB_FREED = 0x66726565'736b6231ull;  // "skb1free"
constexpr int kSlots = 64;
// Freed buffers are kept a while before their memory is used again, so
// that a second free is caught by the model rather than by the allocator.
constexpr size_t kQuarantine = 64;
// Buffers up to this many head bytes are one block, recycled through the
// quarantine; larger ones have their own head allocation.
constexpr u32 kSmallHead = 2048;

struct SmallBuffer {
  sk_buff skb;
  alignas(64) u8 head[kSmallHead + sizeof(skb_shared_info)];
};

// A slot is used by the senders of one CPU, normally one thread: a plain
// spinning flag is all the exclusion it needs.
class SlotLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct alignas(64) Slot {
  SlotLock mu;
  unsigned long allocated = 0, consumed = 0, dropped = 0, timestamped = 0;
  std::deque<sk_buff*> quarantine;
};

struct SkbState {
  Slot slots[kSlots];
  std::mutex rx_mu;
  std::vector<sk_buff*> received;
};

SkbState& skbs() {
  static SkbState s;
  return s;
}

Slot& my_slot() {
  int cpu = current_cpu();
  return skbs().slots[(cpu < 0 ? 0 : cpu) % kSlots];
}

// Small buffers are made with at most kSmallHead head bytes, large ones
// with more; end never changes.
bool is_small(const sk_buff* skb) { return skb->end <= kSmallHead; }

// Frees the memory of a buffer record that left the quarantine.
void destroy(sk_buff* skb) {
  if (is_small(skb))
    delete reinterpret_cast<SmallBuffer*>(skb);
  else
    delete skb;
}

sk_buff* make_skb(net_device* dev, unsigned int length) {
  const u32 size = (length + NET_SKB_PAD + 63u) & ~63u;
  sk_buff* skb = nullptr;
  u8* head = nullptr;
  sk_buff* retired = nullptr;
  Slot& s = my_slot();
  {
    std::lock_guard lk(s.mu);
    ++s.allocated;
    if (size <= kSmallHead && s.quarantine.size() > kQuarantine) {
      retired = s.quarantine.front();
      s.quarantine.pop_front();
      if (is_small(retired)) {
        skb = retired;
        retired = nullptr;
      }
    }
  }
  if (retired) destroy(retired);
  if (size <= kSmallHead) {
    if (!skb) skb = &(new SmallBuffer)->skb;
    head = reinterpret_cast<SmallBuffer*>(skb)->head;
    memset(head + size, 0, sizeof(skb_shared_info));
  } else {
    skb = new sk_buff;
    head = static_cast<u8*>(operator new(size + sizeof(skb_shared_info),
                                         std::align_val_t(64)));
    memset(head, 0, size + sizeof(skb_shared_info));
  }
  *skb = sk_buff{};
  skb->dev = dev;
  skb->head = head;
  skb->data = head;
  skb->tail = 0;
  skb->end = size;
  skb->truesize = size + u32(sizeof(sk_buff));
  skb->core_private = SKB_LIVE;
  skb_reserve(skb, NET_SKB_PAD);
  return skb;
}

void release_skb(sk_buff* skb, skb_drop_reason reason, const char* who) {
  if (!skb) return;
  u64 expected = SKB_LIVE;
  if (!__atomic_compare_exchange_n(&skb->core_private, &expected, SKB_FREED,
                                   false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    violation(
        "%s(%p): %s", who, static_cast<void*>(skb),
        expected == SKB_FREED ? "buffer freed twice" : "not a packet buffer");
    return;
  }
  if (!is_small(skb)) {
    operator delete(skb->head, std::align_val_t(64));
    skb->head = nullptr;
  }
  skb->data = nullptr;
  sk_buff* old = nullptr;
  {
    Slot& s = my_slot();
    std::lock_guard lk(s.mu);
    if (reason == SKB_CONSUMED)
      ++s.consumed;
    else
      ++s.dropped;
    s.quarantine.push_back(skb);
    if (s.quarantine.size() > 4 * kQuarantine) {
      old = s.quarantine.front();
      s.quarantine.pop_front();
    }
  }
  if (old) destroy(old);
}

}  // namespace

namespace modhost::net::detail {

void reset_skbs() {
  std::vector<sk_buff*> rx;
  {
    std::lock_guard lk(skbs().rx_mu);
    rx.swap(skbs().received);
  }
  for (sk_buff* skb : rx) release_skb(skb, SKB_CONSUMED, "reset");
  for (Slot& s : skbs().slots) {
    std::lock_guard lk(s.mu);
    for (sk_buff* skb : s.quarantine) destroy(skb);
    s.quarantine.clear();
    s.allocated = s.consumed = s.dropped = s.timestamped = 0;
  }
}

}  // namespace modhost::net::detail

extern "C" {

sk_buff* kcore___netdev_alloc_skb(net_device* dev, unsigned int length,
                                  gfp_t gfp_mask) {
  if (length > (1u << 20)) {
    violation("__netdev_alloc_skb: %u bytes", length);
    return nullptr;
  }
  if (injected_error("__netdev_alloc_skb") ||
      allocation_fails(gfp_mask, "__netdev_alloc_skb"))
    return nullptr;
  return make_skb(dev, length);
}

void* kcore_skb_put(sk_buff* skb, unsigned int len) {
  u8* tail = skb_tail_pointer(skb);
  if (skb->core_private != SKB_LIVE) {
    violation("skb_put(%p): not a live buffer", static_cast<void*>(skb));
    return tail;
  }
  if (len > skb->end - skb->tail) {
    // The kernel stops here; so does the model.
    violation("skb_put over the end: %u bytes with %u left", len,
              skb->end - skb->tail);
    __builtin_trap();
  }
  skb->tail += len;
  skb->len += len;
  return tail;
}

void kcore_skb_tstamp_tx(sk_buff* skb, skb_hwtstamps*) {
  if (!skb) return;
  Slot& s = my_slot();
  std::lock_guard lk(s.mu);
  ++s.timestamped;
}

void kcore_consume_skb(sk_buff* skb) {
  release_skb(skb, SKB_CONSUMED, "consume_skb");
}

void kcore_dev_kfree_skb_any_reason(sk_buff* skb, skb_drop_reason reason) {
  release_skb(skb, reason, "dev_kfree_skb_any_reason");
}

int kcore_netif_rx(sk_buff* skb) {
  if (!skb || skb->core_private != SKB_LIVE) {
    violation("netif_rx(%p): not a live buffer", static_cast<void*>(skb));
    return 1;
  }
  std::lock_guard lk(skbs().rx_mu);
  skbs().received.push_back(skb);
  return 0;
}

}  // extern "C"

namespace modhost::net {

sk_buff* alloc_skb(net_device* dev, size_t len, u8 fill) {
  sk_buff* skb = make_skb(dev, unsigned(len));
  memset(kcore_skb_put(skb, unsigned(len)), fill, len);
  return skb;
}

void free_skb(sk_buff* skb) { release_skb(skb, SKB_CONSUMED, "free_skb"); }

SkbLedger skb_ledger() {
  SkbLedger l{};
  for (Slot& s : skbs().slots) {
    std::lock_guard lk(s.mu);
    l.allocated += s.allocated;
    l.consumed += s.consumed;
    l.dropped += s.dropped;
    l.timestamped += s.timestamped;
  }
  return l;
}

std::vector<sk_buff*> take_received() {
  std::lock_guard lk(skbs().rx_mu);
  std::vector<sk_buff*> out;
  out.swap(skbs().received);
  return out;
}

}  // namespace modhost::net
