// Internal state shared by the network model's sources.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kcore/net/net.h"
#include "model.h"
#include "net_model.h"

namespace modhost::net::detail {

// Model bookkeeping of one live device record.
struct DeviceInfo {
  unsigned carrier_events = 0;
};

struct State {
  std::mutex mu;                                     // everything below
  std::unordered_map<net_device*, DeviceInfo> live;  // allocated, not freed
  std::vector<net_device*> registered;               // in order
  std::vector<rtnl_link_ops*> kinds;
  int next_ifindex = 2;  // 1 is the loopback device
};
State& state();

// The routing-netlink lock.
struct Rtnl {
  std::mutex mu;
  std::atomic<std::thread::id> owner{};
};
Rtnl& rtnl();
bool rtnl_is_held();

// Removes a registered device (dellink's default); rtnl held.
void unregister_device(net_device* dev);
// Frees every record still live and empties the registries.
void reset_devices();
void reset_skbs();

}  // namespace modhost::net::detail
