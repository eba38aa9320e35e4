// The data-acquisition framework's records and calls as its drivers use
// them. The framework core (module "tellvo") owns devices and subdevices;
// a driver registers a tellvo_driver record and fills subdevices in attach.
#pragma once

#include "kcore/types.h"

struct module;
struct device;
struct tellvo_device;

constexpr int TELLVO_NDEVCONFOPTS = 32;
constexpr int TELLVO_NAMELEN = 20;

enum tellvo_subdevice_type : int {
  TELLVO_SUBD_UNUSED = 0,
  TELLVO_SUBD_AI = 1,
  TELLVO_SUBD_AO = 2,
  TELLVO_SUBD_DI = 3,
  TELLVO_SUBD_DO = 4,
  TELLVO_SUBD_DIO = 5,
  TELLVO_SUBD_COUNTER = 6,
  TELLVO_SUBD_TIMER = 7,
  TELLVO_SUBD_MEMORY = 8,
  TELLVO_SUBD_CALIB = 9,
  TELLVO_SUBD_PROC = 10,
  TELLVO_SUBD_SERIAL = 11,
  TELLVO_SUBD_PWM = 12,
};

// Subdevice capability flags.
enum : int {
  SDF_READABLE = 0x00010000,
  SDF_WRITABLE = 0x00020000,
};

struct tellvo_insn {
  unsigned int insn;
  unsigned int n;
  unsigned int* data;
  unsigned int subdev;
  unsigned int chanspec;
};

struct tellvo_subdevice {
  tellvo_device* device;
  int index;
  tellvo_subdevice_type type;
  int n_chan;
  int subdev_flags;
  unsigned int maxdata;
  unsigned int state;    // output latch of a digital subdevice
  unsigned int io_bits;  // 1 = output, per channel
  unsigned int pad;
  void* private_data;
  int (*insn_bits)(tellvo_device* dev, tellvo_subdevice* s, tellvo_insn* insn,
                   unsigned int* data);
  int (*insn_config)(tellvo_device* dev, tellvo_subdevice* s, tellvo_insn* insn,
                     unsigned int* data);
};
static_assert(__builtin_offsetof(tellvo_subdevice, type) == 12);
static_assert(__builtin_offsetof(tellvo_subdevice, private_data) == 40);
static_assert(sizeof(tellvo_subdevice) == 64);

// What the user asked for when attaching a device.
struct tellvo_devconfig {
  char board_name[TELLVO_NAMELEN];
  int options[TELLVO_NDEVCONFOPTS];
};
static_assert(sizeof(tellvo_devconfig) == 148);
static_assert(__builtin_offsetof(tellvo_devconfig, options) == 20);

struct tellvo_driver;

struct tellvo_device {
  int minor;
  bool attached;
  u8 pad0[3];
  tellvo_driver* driver;
  const char* board_name;
  device* class_dev;  // messages are printed for this device
  int n_subdevices;
  int pad1;
  tellvo_subdevice* subdevices;
  unsigned long iobase;
  unsigned long iolen;
  void* private_data;
};
static_assert(__builtin_offsetof(tellvo_device, class_dev) == 24);
static_assert(__builtin_offsetof(tellvo_device, n_subdevices) == 32);
static_assert(__builtin_offsetof(tellvo_device, subdevices) == 40);
static_assert(sizeof(tellvo_device) == 72);

struct tellvo_driver {
  tellvo_driver* next;  // linked by the framework
  const char* driver_name;
  struct module* module;
  int (*attach)(tellvo_device* dev, tellvo_devconfig* it);
  void (*detach)(tellvo_device* dev);
  int (*auto_attach)(tellvo_device* dev, unsigned long context);
  unsigned int num_names;
  unsigned int pad;
  const char* const* board_name;
  int offset;
  int pad2;
};
static_assert(__builtin_offsetof(tellvo_driver, attach) == 24);
static_assert(__builtin_offsetof(tellvo_driver, detach) == 32);
static_assert(sizeof(tellvo_driver) == 72);

extern "C" {
// 0 or a negative error.
int KCORE_FN(tellvo_driver_register)(tellvo_driver* driver);
void KCORE_FN(tellvo_driver_unregister)(tellvo_driver* driver);
// Makes n zeroed subdevices (type TELLVO_SUBD_UNUSED); 0 or negative.
int KCORE_FN(tellvo_alloc_subdevices)(tellvo_device* dev, int num_subdevices);
// Reserves ports [start, start + len) for dev; 0 or a negative error.
int KCORE_FN(__tellvo_request_region)(tellvo_device* dev, unsigned long start,
                                      unsigned long len);
}
