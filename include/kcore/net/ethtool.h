// Driver hooks of the device-settings interface.
#pragma once

#include "kcore/types.h"

// Defines the callback table a driver fills in for device settings and the record that get_ts_info
// reports through; the two kernel-core functions have the signatures of the get_ts_info and
// get_link slots, so a table can point straight at them.
struct net_device;

struct kernel_ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;
  int phc_index;
  u32 tx_types;
  u32 rx_filters;
};
static_assert(sizeof(kernel_ethtool_ts_info) == 20);

// Time-stamping capabilities (so_timestamping).
enum : u32 {
  SOF_TIMESTAMPING_TX_SOFTWARE = 1 << 1,
  SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3,
  SOF_TIMESTAMPING_SOFTWARE = 1 << 4,
};

// Members default to zero or null, so a driver names just the slots it implements.
struct ethtool_ops {
  u32 cap_flags = {};
  u32 supported_coalesce_params = {};
  void (*get_drvinfo)(net_device* dev, void* info) = {};
  u32 (*get_link)(net_device* dev) = {};
  u32 (*get_msglevel)(net_device* dev) = {};
  void (*set_msglevel)(net_device* dev, u32 level) = {};
  int (*get_ts_info)(net_device* dev, kernel_ethtool_ts_info* info) = {};
  void* reserved[8] = {};
};
static_assert(__builtin_offsetof(ethtool_ops, get_ts_info) == 40);
static_assert(sizeof(ethtool_ops) == 112);

extern "C" {
// Software time stamping only, no hardware clock.
int KCORE_FN(ethtool_op_get_ts_info)(net_device* dev,
                                     kernel_ethtool_ts_info* info);
u32 KCORE_FN(ethtool_op_get_link)(net_device* dev);
}
