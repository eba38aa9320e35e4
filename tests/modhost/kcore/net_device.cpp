// Kernel-core model: network device records, names, registration, the
// routing-netlink lock, carrier, addresses, queues, per-CPU counters and
// the device-prefixed printers.

#include <algorithm>
#include <bitset>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "net_state.h"

namespace modhost::net::detail {

// Models the life of a network device: allocation puts it in the live map, registration names it
// and adds it to the registered list, unregistration takes it off that list, and freeing removes
// it from the live map and releases its memory. state().mu guards these containers, while the
// routing-netlink lock serialises registration and removal as a whole. Where both are needed, the
// routing-netlink lock is taken first. Driver callbacks run with state().mu released, because they
// may call back into functions that take it.
State& state() {
  static State s;
  return s;
}

Rtnl& rtnl() {
  static Rtnl r;
  return r;
}

// The owner is atomic, so a thread can ask without holding the mutex; another thread's id or an
// empty one compares unequal.
bool rtnl_is_held() {
  return rtnl().owner.load() == std::this_thread::get_id();
}

namespace {

// The caller holds state().mu, as for assign_name_locked.
bool name_taken_locked(const char* name) {
  for (net_device* d : state().registered)
    if (strncmp(d->name, name, IFNAMSIZ) == 0) return true;
  return false;
}

// How many numbers one template hands out: "eth0" to "eth32767".
constexpr size_t kNameNumbers = 32768;

// The number n when the registered name is exactly prefix, n's decimal text
// as std::to_string writes it (no sign, no leading zero) and suffix, with n
// below limit; -1 otherwise. The name is read within its IFNAMSIZ bytes.
long number_in_name(const char* name, const std::string& prefix,
                    const std::string& suffix, size_t limit) {
  size_t len = 0;
  while (len < IFNAMSIZ && name[len]) ++len;
  // At least one character must be left for the number; this also keeps the prefix and suffix from
  // overlapping in a short name.
  if (len <= prefix.size() + suffix.size()) return -1;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (name[i] != prefix[i]) return -1;
  const size_t end = len - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i)
    if (name[end + i] != suffix[i]) return -1;
  const size_t first = prefix.size();
  // "eth0" counts as 0, but "eth07" does not use up 7, since the template would write that as
  // "eth7".
  if (name[first] == '0' && end - first > 1) return -1;
  size_t n = 0;
  for (size_t i = first; i < end; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + size_t(name[i] - '0');
    if (n >= limit) return -1;  // also ends the loop long before n wraps
  }
  return long(n);
}

// A template with one "%d" becomes the lowest free name; any other name
// must be free. The numbers in use are marked in a bitmap in one pass over
// the registered devices; those whose names would not fit in IFNAMSIZ are
// left out, so that the template runs out of them as of the first too long
// one (-EINVAL) or at the bitmap's end (-ENFILE).
int assign_name_locked(net_device* dev) {
  char tmpl[IFNAMSIZ + 1] = {};
  memcpy(tmpl, dev->name, IFNAMSIZ);
  // The spare byte in tmpl ends a name that fills its whole field, so strlen stays in bounds and
  // such a name is refused here.
  if (tmpl[0] == 0 || strlen(tmpl) >= IFNAMSIZ) return -EINVAL;
  const char* pct = strchr(tmpl, '%');
  if (!pct) return name_taken_locked(tmpl) ? -EEXIST : 0;
  // Refuses "eth%s" and "eth%d%d"; just one "%d" may appear.
  if (pct[1] != 'd' || strchr(pct + 2, '%')) return -EINVAL;
  const std::string prefix(tmpl, pct - tmpl), suffix(pct + 2);
  // The template is shorter than IFNAMSIZ, so its number has 2 to 15
  // digits' room.
  const size_t digits = IFNAMSIZ - 1 - prefix.size() - suffix.size();
  // fit is how many numbers can be used. A 12-character prefix leaves 3 digits and so 1000
  // numbers; "eth" leaves 12, the loop stops at 100000 and the cap makes it 32768.
  size_t fit = 1;
  for (size_t i = 0; i < digits && fit < kNameNumbers; ++i) fit *= 10;
  fit = std::min(fit, kNameNumbers);
  std::bitset<kNameNumbers> used;
  for (net_device* d : state().registered) {
    const long n = number_in_name(d->name, prefix, suffix, fit);
    if (n >= 0) used.set(size_t(n));
  }
  // With eth0, eth1 and eth3 registered, "eth%d" becomes eth2.
  for (size_t n = 0; n < fit; ++n) {
    if (used.test(n)) continue;
    const std::string name = prefix + std::to_string(n) + suffix;
    // The copy below adds no terminator, so the template must be wiped first: "eth%d" overwritten
    // with "eth0" would otherwise read "eth0d".
    memset(dev->name, 0, IFNAMSIZ);
    memcpy(dev->name, name.data(), name.size());
    return 0;
  }
  return fit < kNameNumbers ? -EINVAL : -ENFILE;
}

// Clearing the pointer lets both unregister_device and release_record call this without freeing
// the area twice.
void free_lstats(net_device* dev) {
  if (dev->lstats) {
    percpu_free(dev->lstats);
    dev->lstats = nullptr;
  }
}

// The caller has already taken the record out of the live map, so no lookup there finds it while
// it is torn down.
void release_record(net_device* dev) {
  free_lstats(dev);
  for (netdev_hw_addr_list* l : {&dev->uc, &dev->mc}) {
    for (netdev_hw_addr* ha = l->head; ha;) {
      netdev_hw_addr* next = ha->next;
      delete ha;
      ha = next;
    }
  }
  // Both blocks came from aligned operator new and must go back with the same alignment.
  operator delete[](dev->_tx, std::align_val_t(alignof(netdev_queue)));
  operator delete(static_cast<void*>(dev), std::align_val_t(NETDEV_ALIGN));
}

void log_device(int level, const net_device* dev, const char* fmt, va_list ap) {
  std::string text = dev ? std::string(dev->name, strnlen(dev->name, IFNAMSIZ))
                         : std::string("(NULL net_device)");
  text += ": ";
  text += format(fmt, ap);
  log_line(level, text);
}

}  // namespace

// The callers hold the routing-netlink lock. If needs_free_netdev is set, the record is freed
// before this returns, and the caller must not touch dev again.
void unregister_device(net_device* dev) {
  {
    std::lock_guard lk(state().mu);
    auto& r = state().registered;
    auto it = std::find(r.begin(), r.end(), dev);
    if (it == r.end()) {
      violation("unregistering %p, which is not registered",
                static_cast<void*>(dev));
      return;
    }
    r.erase(it);
    dev->reg_state = NETREG_UNREGISTERING;
  }
  clear_bit(__LINK_STATE_START, &dev->state);
  clear_bit(__LINK_STATE_PRESENT, &dev->state);
  if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
    dev->netdev_ops->ndo_uninit(dev);
  // Comes after ndo_uninit, so that callback can still read the counters.
  free_lstats(dev);
  dev->reg_state = NETREG_UNREGISTERED;
  if (dev->needs_free_netdev) {
    if (dev->priv_destructor) dev->priv_destructor(dev);
    kcore_free_netdev(dev);
  }
}

void reset_devices() {
  // Pointers are collected under the lock and the records released after it is dropped.
  std::vector<net_device*> live;
  {
    std::lock_guard lk(state().mu);
    for (auto& [dev, info] : state().live) live.push_back(dev);
    state().live.clear();
    state().registered.clear();
    state().kinds.clear();
    state().next_ifindex = 2;
  }
  // The per-CPU model's own reset frees every area, the statistics among
  // them, before or after this one runs.
  for (net_device* dev : live) {
    // With the pointer cleared, release_record skips percpu_free, which would report an area that
    // the other reset had already dropped.
    dev->lstats = nullptr;
    release_record(dev);
  }
}

}  // namespace modhost::net::detail

using namespace modhost;
using namespace modhost::net::detail;

extern "C" {

net_device* kcore_alloc_netdev_mqs(int sizeof_priv, const char* name,
                                   unsigned char name_assign_type,
                                   void (*setup)(net_device*),
                                   unsigned int txqs, unsigned int rxqs) {
  // strnlen reaching IFNAMSIZ means no room for the terminator, so a name has at most 15
  // characters.
  if (sizeof_priv < 0 || !name || !setup || txqs < 1 || rxqs < 1 ||
      strnlen(name, IFNAMSIZ) >= IFNAMSIZ) {
    violation("alloc_netdev_mqs: bad arguments");
    return nullptr;
  }
  if (injected_error("alloc_netdev_mqs") ||
      allocation_fails(GFP_KERNEL, "alloc_netdev_mqs"))
    return nullptr;
  // The record and the driver's private area share one zeroed block, the private part starting at
  // netdev_priv_offset().
  const size_t size = netdev_priv_offset() + size_t(sizeof_priv);
  void* mem = operator new(size, std::align_val_t(NETDEV_ALIGN));
  memset(mem, 0, size);
  auto* dev = static_cast<net_device*>(mem);
  dev->_tx = static_cast<netdev_queue*>(operator new[](
      sizeof(netdev_queue) * txqs, std::align_val_t(alignof(netdev_queue))));
  for (unsigned i = 0; i < txqs; ++i) {
    new (&dev->_tx[i]) netdev_queue{};
    dev->_tx[i].dev = dev;
    dev->_tx[i].index = i;
  }
  dev->num_tx_queues = dev->real_num_tx_queues = txqs;
  dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
  dev->priv_len = unsigned(sizeof_priv);
  memcpy(dev->name, name, strnlen(name, IFNAMSIZ));
  dev->name_assign_type = name_assign_type;
  dev->reg_state = NETREG_UNINITIALIZED;
  {
    std::lock_guard lk(state().mu);
    state().live[dev] = DeviceInfo{};
  }
  // Runs last and without state().mu, so setup sees a complete, live record and may override the
  // fields set above.
  setup(dev);
  return dev;
}

// Null is ignored. The caller must have unregistered the device first, and a refused call leaves
// the record as it was.
void kcore_free_netdev(net_device* dev) {
  if (!dev) return;
  {
    std::lock_guard lk(state().mu);
    // The lookup goes by address alone, so a pointer already freed is reported before its memory
    // is read.
    auto it = state().live.find(dev);
    if (it == state().live.end()) {
      violation("free_netdev(%p): not a live device (freed twice?)",
                static_cast<void*>(dev));
      return;
    }
    if (dev->reg_state == NETREG_REGISTERED) {
      violation("free_netdev(%s): still registered", dev->name);
      return;
    }
    state().live.erase(it);
  }
  release_record(dev);
}

// On an error the device stays live but unregistered, and the caller still has to free it. A name
// already picked from a template is not turned back.
int kcore_register_netdevice(net_device* dev) {
  might_sleep("register_netdevice");
  if (!rtnl_is_held()) {
    violation("register_netdevice without the routing-netlink lock");
    return -EINVAL;
  }
  {
    std::lock_guard lk(state().mu);
    if (!state().live.count(dev)) {
      violation("register_netdevice(%p): not a live device",
                static_cast<void*>(dev));
      return -EINVAL;
    }
    if (dev->reg_state != NETREG_UNINITIALIZED) {
      violation("register_netdevice(%s): registered before", dev->name);
      return -EINVAL;
    }
  }
  if (int err = injected_error("register_netdevice")) return err;
  {
    // state().mu is dropped between choosing the name and joining the list. The routing-netlink
    // lock, held throughout, keeps another registration from choosing the same name meanwhile.
    std::lock_guard lk(state().mu);
    if (int err = assign_name_locked(dev)) return err;
  }
  if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
    if (int err = dev->netdev_ops->ndo_init(dev)) return err;
  }
  // Read after ndo_init, so a type chosen there takes effect.
  if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
    dev->lstats =
        allocation_fails(GFP_KERNEL, "lstats")
            ? nullptr
            : static_cast<pcpu_lstats*>(percpu_alloc(sizeof(pcpu_lstats)));
    if (!dev->lstats) {
      // Undoes ndo_init, which has already succeeded when the counters cannot be allocated.
      if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
      return -ENOMEM;
    }
  }
  std::lock_guard lk(state().mu);
  dev->ifindex = state().next_ifindex++;
  set_bit(__LINK_STATE_PRESENT, &dev->state);
  dev->reg_state = NETREG_REGISTERED;
  state().registered.push_back(dev);
  return 0;
}

// Ignores the queue argument and removes the device at once.
void kcore_unregister_netdevice_queue(net_device* dev, void*) {
  if (!rtnl_is_held()) {
    violation("unregister_netdevice without the routing-netlink lock");
    return;
  }
  unregister_device(dev);
}

void kcore_rtnl_lock(void) {
  might_sleep("rtnl_lock");
  // The mutex is not recursive, so a second lock by the same thread is reported instead of
  // attempted.
  if (rtnl_is_held()) {
    violation("rtnl_lock: already held by this thread");
    return;
  }
  rtnl().mu.lock();
  rtnl().owner.store(std::this_thread::get_id());
}

void kcore_rtnl_unlock(void) {
  if (!rtnl_is_held()) {
    violation("rtnl_unlock without holding the lock");
    return;
  }
  // Cleared while the mutex is still held; after the unlock, this store could wipe out the next
  // owner's id.
  rtnl().owner.store(std::thread::id{});
  rtnl().mu.unlock();
}

int kcore_register_netdev(net_device* dev) {
  kcore_rtnl_lock();
  int err = kcore_register_netdevice(dev);
  kcore_rtnl_unlock();
  return err;
}

// Takes the lock itself, so the calling thread must not hold it already.
void kcore_unregister_netdev(net_device* dev) {
  kcore_rtnl_lock();
  unregister_device(dev);
  kcore_rtnl_unlock();
}

void kcore_netif_tx_wake_queue(netdev_queue* q) {
  clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}

// Only a real change counts: two calls in a row add one event. The bit means "no carrier", so a
// zeroed record starts with carrier on.
void kcore_netif_carrier_on(net_device* dev) {
  if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    std::lock_guard lk(state().mu);
    auto it = state().live.find(dev);
    if (it != state().live.end()) ++it->second.carrier_events;
  }
}

void kcore_netif_carrier_off(net_device* dev) {
  if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    std::lock_guard lk(state().mu);
    auto it = state().live.find(dev);
    if (it != state().live.end()) ++it->second.carrier_events;
  }
}

// A zero stamp marks a queue without a transmit time and is skipped. The rest are compared with
// time_after, which copes with counter wrap; stamps 0, 500 and 480 give 500, and all zeros give 0.
unsigned long kcore_dev_trans_start(net_device* dev) {
  unsigned long res = 0;
  for (unsigned i = 0; i < dev->num_tx_queues; ++i) {
    const unsigned long v = READ_ONCE(dev->_tx[i].trans_start);
    if (v && (!res || time_after(v, res))) res = v;
  }
  return res;
}

void kcore_dev_addr_mod(net_device* dev, unsigned int offset, const void* addr,
                        size_t len) {
  // The offset is tested first so that the subtraction cannot wrap. With a 32-byte field, 4 bytes
  // at offset 30 are refused, as only 2 remain.
  if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset) {
    violation("dev_addr_mod(%s): %zu bytes at %u exceed the address field",
              dev->name, len, offset);
    return;
  }
  memcpy(dev->dev_addr + offset, addr, len);
}

// Adds up the CPUs one after another, so counters moving meanwhile may be caught at different
// moments. Without counters both results are 0.
void kcore_dev_lstats_read(net_device* dev, u64* packets, u64* bytes) {
  u64 p = 0, b = 0;
  if (dev->lstats) {
    for (int cpu = 0; cpu < kCpus; ++cpu) {
      const pcpu_lstats* s = static_cast<const pcpu_lstats*>(
          kcore___per_cpu_ptr(dev->lstats, cpu));
      p += u64_stats_read(&s->packets);
      b += u64_stats_read(&s->bytes);
    }
  }
  *packets = p;
  *bytes = b;
}

// A variadic function cannot hand on its "..." directly, so each printer passes a va_list to
// log_device.
#define NETDEV_PRINTER(fn, level)                                \
  void kcore_##fn(const net_device* dev, const char* fmt, ...) { \
    va_list ap;                                                  \
    va_start(ap, fmt);                                           \
    log_device(level, dev, fmt, ap);                             \
    va_end(ap);                                                  \
  }
// The numbers are the kernel's log levels, where a lower one is more severe.
NETDEV_PRINTER(netdev_err, 3)
NETDEV_PRINTER(netdev_warn, 4)
NETDEV_PRINTER(netdev_notice, 5)
NETDEV_PRINTER(netdev_info, 6)
#undef NETDEV_PRINTER

void kcore___dynamic_netdev_dbg(_ddebug* descriptor, const net_device* dev,
                                const char* fmt, ...) {
  std::string prefix =
      dev ? std::string(dev->name, strnlen(dev->name, IFNAMSIZ)) + ": "
          : std::string("(NULL net_device): ");
  va_list ap;
  va_start(ap, fmt);
  log_debug_record(descriptor, prefix, fmt, ap);
  va_end(ap);
}

}  // extern "C"

namespace modhost::net {

// Returns a copy, so callers can walk it without the lock, but the pointers last only as long as
// the devices.
std::vector<net_device*> devices() {
  std::lock_guard lk(state().mu);
  return state().registered;
}

net_device* find_device(const std::string& name) {
  std::lock_guard lk(state().mu);
  for (net_device* d : state().registered)
    if (name == std::string(d->name, strnlen(d->name, IFNAMSIZ))) return d;
  return nullptr;
}

// Also counts devices that were allocated but are not registered, so one that was never freed
// shows up here.
size_t live_devices() {
  std::lock_guard lk(state().mu);
  return state().live.size();
}

bool rtnl_held() { return rtnl_is_held(); }

unsigned carrier_events(net_device* dev) {
  std::lock_guard lk(state().mu);
  auto it = state().live.find(dev);
  return it == state().live.end() ? 0 : it->second.carrier_events;
}

// The presence bit is set by registration and cleared by unregistration, so a device outside that
// span gives -ENODEV. The callback runs under the routing-netlink lock.
int change_carrier(net_device* dev, bool on) {
  if (!dev->netdev_ops->ndo_change_carrier) return -EOPNOTSUPP;
  if (!test_bit(__LINK_STATE_PRESENT, &dev->state)) return -ENODEV;
  kcore_rtnl_lock();
  int err = dev->netdev_ops->ndo_change_carrier(dev, on);
  kcore_rtnl_unlock();
  return err;
}

// The callback takes a sockaddr, as in the kernel, so the six bytes are wrapped in one.
int set_mac_address(net_device* dev, const u8 (&addr)[6]) {
  if (!dev->netdev_ops->ndo_set_mac_address) return -EOPNOTSUPP;
  sockaddr sa{};
  sa.sa_family = ARPHRD_ETHER;
  memcpy(sa.sa_data, addr, 6);
  kcore_rtnl_lock();
  int err = dev->netdev_ops->ndo_set_mac_address(dev, &sa);
  kcore_rtnl_unlock();
  return err;
}

rtnl_link_stats64 get_stats64(net_device* dev) {
  // Starts zeroed, so fields the driver does not fill, or a driver without the callback, read as
  // 0.
  rtnl_link_stats64 s{};
  if (dev->netdev_ops->ndo_get_stats64)
    dev->netdev_ops->ndo_get_stats64(dev, &s);
  return s;
}

}  // namespace modhost::net
