// The device model: classes, class devices and their sysfs attributes.
#pragma once

#include "kcore/types.h"

struct kobject {
  const char* name;
  kobject* parent;
  void* sd;  // kernel-core private
  u64 reserved;
};
static_assert(sizeof(kobject) == 32);

struct attribute {
  const char* name;
  umode_t mode;
};
static_assert(sizeof(attribute) == 16);

struct device;
struct file;

struct device_attribute {
  attribute attr;
  ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
  ssize_t (*store)(device* dev, device_attribute* attr, const char* buf,
                   size_t count);
};
static_assert(sizeof(device_attribute) == 32);

struct bin_attribute {
  attribute attr;
  size_t size;
  void* priv;
  ssize_t (*read)(file* f, kobject* kobj, const bin_attribute* attr, char* buf,
                  loff_t off, size_t count);
  ssize_t (*write)(file* f, kobject* kobj, const bin_attribute* attr, char* buf,
                   loff_t off, size_t count);
};
static_assert(sizeof(bin_attribute) == 48);

struct attribute_group {
  const char* name;  // null: the attributes sit in the device's directory
  umode_t (*is_visible)(kobject* kobj, attribute* attr, int n);
  umode_t (*is_bin_visible)(kobject* kobj, const bin_attribute* attr, int n);
  size_t (*bin_size)(kobject* kobj, const bin_attribute* attr, int n);
  attribute** attrs;                      // null-terminated
  const bin_attribute* const* bin_attrs;  // null-terminated
};
static_assert(sizeof(attribute_group) == 48);

struct class_ {
  const char* name;
  const attribute_group** dev_groups;  // null-terminated; for every device
  void* impl;                          // kernel-core private
  u64 reserved[3];
};
static_assert(sizeof(class_) == 48);

struct device {
  kobject kobj;  // kobj.name is the device name
  device* parent;
  const class_* cls;
  dev_t devt;
  u32 id;
  u32 pad;
  void* driver_data;
  const attribute_group** groups;
  void (*release)(device* dev);
  u64 reserved[4];
};
static_assert(sizeof(device) == 120);
static_assert(offsetof(device, driver_data) == 64);

inline device* kobj_to_dev(kobject* k) { return container_of(k, device, kobj); }
inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
inline void dev_set_drvdata(device* dev, void* data) {
  dev->driver_data = data;
}
inline const char* dev_name(const device* dev) { return dev->kobj.name; }

extern "C" {
// Both return the object or an error encoded in the pointer.
class_* KCORE_FN(class_create)(const char* name);
void KCORE_FN(class_destroy)(const class_* cls);
device* KCORE_FN(device_create)(const class_* cls, device* parent, dev_t devt,
                                void* drvdata, const char* fmt, ...)
    KCORE_PRINTF(5, 6);
// Removes the first class device of cls with that device number.
void KCORE_FN(device_destroy)(const class_* cls, dev_t devt);
// Removes this class device and its directory.
void KCORE_FN(device_unregister)(device* dev);

// Device-prefixed printers ("<device name>: <text>").
void KCORE_FN(_dev_err)(const device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
void KCORE_FN(_dev_warn)(const device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
void KCORE_FN(_dev_notice)(const device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
void KCORE_FN(_dev_info)(const device* dev, const char* fmt, ...)
    KCORE_PRINTF(2, 3);
}

#define dev_err(dev, fmt, ...) KCORE_FN(_dev_err)((dev), fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) KCORE_FN(_dev_warn)((dev), fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) \
  KCORE_FN(_dev_notice)((dev), fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) KCORE_FN(_dev_info)((dev), fmt, ##__VA_ARGS__)

// Attribute definitions: DEVICE_ATTR_RO(foo) uses foo_show, _RW foo_show and
// foo_store, _WO foo_store; the record is dev_attr_foo.
#define __ATTR(_name, _mode, _show, _store) \
  { {#_name, _mode}, _show, _store }
#define DEVICE_ATTR(_name, _mode, _show, _store) \
  device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RO(_name) DEVICE_ATTR(_name, 0444, _name##_show, nullptr)
#define DEVICE_ATTR_RW(_name) \
  DEVICE_ATTR(_name, 0644, _name##_show, _name##_store)
#define DEVICE_ATTR_WO(_name) DEVICE_ATTR(_name, 0200, nullptr, _name##_store)
#define BIN_ATTR(_name, _mode, _read, _write, _size) \
  bin_attribute bin_attr_##_name = {                 \
      {#_name, _mode}, _size, nullptr, _read, _write}
#define BIN_ATTR_RW(_name, _size) \
  BIN_ATTR(_name, 0644, _name##_read, _name##_write, _size)
