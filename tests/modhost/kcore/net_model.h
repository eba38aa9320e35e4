// Control side of the kernel core's network model: what tests see of the
// devices, link kinds and packet buffers that modules make through the
// kernel-core interface. modhost::reset() frees whatever the model still
// holds. Misuse (a record freed twice, registration without the
// routing-netlink lock, ...) is a modhost violation; device messages go to
// the modhost log.
//
// Failures are injected with modhost::inject_error under the operation
// names "alloc_netdev_mqs" (null), "register_netdevice",
// "rtnl_link_register" and "__netdev_alloc_skb" (null); allocations also
// count for modhost::fail_allocation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kcore/net/net.h"

namespace modhost::net {

// Registered devices in registration order; by name.
std::vector<net_device*> devices();
net_device* find_device(const std::string& name);
// Devices allocated and not yet freed (registered or not).
std::size_t live_devices();
// The calling thread holds the routing-netlink lock.
bool rtnl_held();

// Link kinds.
bool kind_registered(const std::string& kind);
struct LinkRequest {
  std::optional<std::vector<u8>> address;  // IFLA_ADDRESS payload
  std::string ifname;                      // empty: "<kind>%d"
};
// What the routing-netlink "new link" request does: validate, allocate
// with the kind's private size and setup, register. 0 or negative error.
int create_link(const std::string& kind, const LinkRequest& req,
                net_device** created = nullptr);
// Deletes one device of a kind (dellink or unregistration).
int delete_link(net_device* dev);

// Device operations as the stack calls them.
int change_carrier(net_device* dev, bool on);
int set_mac_address(net_device* dev, const u8 (&addr)[6]);
rtnl_link_stats64 get_stats64(net_device* dev);
// Carrier changes (on to off or back) the device has seen.
unsigned carrier_events(net_device* dev);

// Packet buffers.
sk_buff* alloc_skb(net_device* dev, std::size_t len, u8 fill = 0);
void free_skb(sk_buff* skb);  // as the stack would consume it
struct SkbLedger {
  unsigned long allocated;
  unsigned long consumed;
  unsigned long dropped;
  unsigned long timestamped;
  unsigned long live() const { return allocated - consumed - dropped; }
};
SkbLedger skb_ledger();
// Packets handed up through netif_rx (the caller takes ownership).
std::vector<sk_buff*> take_received();

}  // namespace modhost::net
