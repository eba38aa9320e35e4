// Control side of the kernel core's network model: what tests see of the
// devices, link kinds and packet buffers that modules make through the
// kernel-core interface, and the failures they can inject.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kcore/net/net.h"

namespace modhost::net {

// Forgets every kind, frees every device and packet buffer the model still
// holds, clears injections, messages and faults.
void reset();

// Misuse the model caught (double free, lock not held, ...), in order.
std::vector<std::string> faults();

// Registered devices in registration order; by name.
std::vector<net_device*> devices();
net_device* find_device(const std::string& name);
// Devices allocated and not yet freed (registered or not).
std::size_t live_devices();
// How often the model freed this device record (0 while it lives).
bool rtnl_held();

// Injections count calls from the moment they are set: nth = 1 is the
// next call. 0 switches the injection off.
void fail_alloc_netdev(int nth);
void fail_register(int nth, int err);
void fail_link_register(int err);
void fail_skb_alloc(int nth);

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

// Messages printed through the network-device printers.
struct Message {
  int level;         // 3 error, 4 warning, 5 notice, 6 info, 7 debug
  std::string text;  // "<device name>: <text>"
};
std::vector<Message> messages();

}  // namespace modhost::net
