// The C2 port class: records shared with the bus drivers that register
// ports. A bus driver owns its c2port_ops; the class owns c2port_device.
#pragma once

#include "kcore/device.h"
#include "kcore/mutex.h"
#include "kcore/types.h"

struct c2port_device;

struct c2port_ops {
  u16 block_size;  // bytes per flash block
  u16 blocks_num;  // number of flash blocks
  // Connects (1) or disconnects (0) the port's lines.
  void (*access)(c2port_device* dev, int status);
  // Data line direction: 0 driven by the host, 1 input.
  void (*c2d_dir)(c2port_device* dev, int dir);
  // Samples the data line; non-zero is high.
  int (*c2d_get)(c2port_device* dev);
  void (*c2d_set)(c2port_device* dev, int level);
  void (*c2ck_set)(c2port_device* dev, int level);
};
static_assert(sizeof(c2port_ops) == 48);
static_assert(offsetof(c2port_ops, access) == 8);
static_assert(offsetof(c2port_ops, c2ck_set) == 40);

#define C2PORT_NAME_LEN 32

struct c2port_device {
  unsigned int access : 1;
  unsigned int flash_access : 1;
  int id;
  char name[C2PORT_NAME_LEN];
  c2port_ops* ops;
  ::mutex mutex;
  device* dev;
  void* private_data;
};
static_assert(offsetof(c2port_device, id) == 4);
static_assert(offsetof(c2port_device, name) == 8);
static_assert(offsetof(c2port_device, ops) == 40);
static_assert(offsetof(c2port_device, mutex) == 48);
static_assert(offsetof(c2port_device, dev) == 64);
static_assert(sizeof(c2port_device) == 80);

extern "C" {
c2port_device* c2port_device_register(char* name, c2port_ops* ops,
                                      void* devdata);
void c2port_device_unregister(c2port_device* c2dev);
}
