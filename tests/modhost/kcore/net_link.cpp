// Kernel-core model: link kinds and the routing-netlink "new link" path.

#include <algorithm>
#include <cstring>
#include <string>

#include "net_state.h"

using namespace modhost;
using namespace modhost::net::detail;

namespace {

// Keeps the table of link kinds and creates and deletes devices through them, as a netlink request
// would. create_link looks up the kind, lets it validate the request, allocates a device with its
// setup and registers it; kcore_rtnl_link_unregister removes a kind along with its devices. The
// routing-netlink lock covers each of these sequences, while state().mu is held just for the list
// lookups and edits. Callbacks set up here also clear the model on reset and check for leftovers
// when a module unloads.
rtnl_link_ops* find_kind_locked(const std::string& kind) {
  for (rtnl_link_ops* ops : state().kinds)
    if (kind == ops->kind) return ops;
  return nullptr;
}

// Removes every device of the kind; rtnl held.
void kill_links(const rtnl_link_ops* ops) {
  // The devices are collected first because removing one takes state().mu and changes the
  // registered list.
  std::vector<net_device*> victims;
  {
    std::lock_guard lk(state().mu);
    for (net_device* d : state().registered)
      if (d->rtnl_link_ops == ops) victims.push_back(d);
  }
  for (net_device* d : victims) {
    if (ops->dellink)
      ops->dellink(d, nullptr);
    else
      unregister_device(d);
  }
}

// Nothing of the model may point into a module that goes away.
void check_unload(const Module& m) {
  // A kind or device counts as left behind when its operations table lies inside the module's
  // memory.
  std::lock_guard lk(state().mu);
  for (rtnl_link_ops* ops : state().kinds)
    if (m.contains(reinterpret_cast<uintptr_t>(ops)))
      violation("%s unloaded with link kind \"%s\" registered",
                m.shown_name().c_str(), ops->kind);
  for (net_device* d : state().registered)
    if (m.contains(reinterpret_cast<uintptr_t>(d->netdev_ops)) ||
        m.contains(reinterpret_cast<uintptr_t>(d->rtnl_link_ops)))
      violation("%s unloaded with device %s registered", m.shown_name().c_str(),
                d->name);
}

struct Registration {
  Registration() {
    on_reset([] {
      reset_skbs();
      reset_devices();
    });
    on_unload(check_unload);
  }
} registration;

}  // namespace

extern "C" {

int kcore_rtnl_link_register(rtnl_link_ops* ops) {
  if (int err = injected_error("rtnl_link_register")) return err;
  if (!ops || !ops->kind || !ops->setup) {
    violation("rtnl_link_register: a kind needs a name and a setup");
    return -EINVAL;
  }
  std::lock_guard lk(state().mu);
  // Kinds are matched by name, so a second table with the same name gets -EEXIST.
  if (find_kind_locked(ops->kind)) return -EEXIST;
  state().kinds.push_back(ops);
  return 0;
}

void kcore_rtnl_link_unregister(rtnl_link_ops* ops) {
  kcore_rtnl_lock();
  // The devices go before the kind, and the lock is held across both steps, so create_link cannot
  // add a device of this kind in between.
  kill_links(ops);
  {
    std::lock_guard lk(state().mu);
    auto& k = state().kinds;
    auto it = std::find(k.begin(), k.end(), ops);
    if (it == k.end())
      violation("rtnl_link_unregister: kind not registered");
    else
      k.erase(it);
  }
  kcore_rtnl_unlock();
}

}  // extern "C"

namespace modhost::net {

bool kind_registered(const std::string& kind) {
  std::lock_guard lk(state().mu);
  return find_kind_locked(kind) != nullptr;
}

// On success *created is the new device; on failure it is null and nothing is left allocated here.
int create_link(const std::string& kind, const LinkRequest& req,
                net_device** created) {
  if (created) *created = nullptr;
  // The request's attributes as the netlink parser lays them out.
  alignas(4) u8 address_attr[NLA_HDRLEN + MAX_ADDR_LEN] = {};
  nlattr* tb[IFLA_MAX + 1] = {};
  if (req.address) {
    if (req.address->size() > MAX_ADDR_LEN) return -EINVAL;
    auto* nla = reinterpret_cast<nlattr*>(address_attr);
    // The length covers header and payload: a 6-byte address gives 4 + 6 = 10.
    nla->nla_len = u16(NLA_HDRLEN + req.address->size());
    nla->nla_type = IFLA_ADDRESS;
    if (!req.address->empty())
      memcpy(address_attr + NLA_HDRLEN, req.address->data(),
             req.address->size());
    tb[IFLA_ADDRESS] = nla;
  }
  nlattr* data[1] = {};

  // Held from the lookup to the registration, so the kind cannot be unregistered while its
  // callbacks are in use.
  kcore_rtnl_lock();
  rtnl_link_ops* ops;
  {
    std::lock_guard lk(state().mu);
    ops = find_kind_locked(kind);
  }
  int err = 0;
  net_device* dev = nullptr;
  netlink_ext_ack extack{};
  if (!ops) {
    err = -EOPNOTSUPP;
  } else if (ops->validate && (err = ops->validate(tb, data, &extack))) {
    // refused before a device is made
  } else {
    // Without a requested name, kind "dummy" gives the template "dummy%d", which registration
    // turns into dummy0 if that is free.
    const std::string name =
        req.ifname.empty() ? std::string(ops->kind) + "%d" : req.ifname;
    const unsigned txqs = ops->get_num_tx_queues ? ops->get_num_tx_queues() : 1;
    const unsigned rxqs = ops->get_num_rx_queues ? ops->get_num_rx_queues() : 1;
    dev = kcore_alloc_netdev_mqs(
        int(ops->priv_size), name.c_str(),
        req.ifname.empty() ? NET_NAME_ENUM : NET_NAME_USER, ops->setup, txqs,
        rxqs);
    if (!dev) {
      err = -ENOMEM;
    } else {
      dev->rtnl_link_ops = ops;
      // Set after setup and before newlink, so the requested address replaces a default and
      // newlink already sees it.
      if (req.address) {
        kcore_dev_addr_mod(dev, 0, req.address->data(), req.address->size());
        dev->addr_assign_type = NET_ADDR_SET;
      }
      // Both ways run with the routing-netlink lock held, which kcore_register_netdevice insists
      // on.
      err = ops->newlink ? ops->newlink(dev, nullptr, &extack)
                         : kcore_register_netdevice(dev);
      if (err) {
        kcore_free_netdev(dev);
        dev = nullptr;
      }
    }
  }
  kcore_rtnl_unlock();
  if (created) *created = dev;
  return err;
}

// Devices not made through a link kind are refused. The record may be freed by the time this
// returns, so dev must not be used afterwards.
int delete_link(net_device* dev) {
  const rtnl_link_ops* ops = dev->rtnl_link_ops;
  if (!ops) return -EOPNOTSUPP;
  kcore_rtnl_lock();
  if (ops->dellink)
    ops->dellink(dev, nullptr);
  else
    unregister_device(dev);
  kcore_rtnl_unlock();
  return 0;
}

}  // namespace modhost::net
