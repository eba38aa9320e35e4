// The C2 port class "c2port": bus drivers register ports here; each port
// gets a class device "c2port%d" whose attributes switch access on, reset
// and identify the target, and erase, read and write its flash.

#include "c2_protocol.h"
#include "c2port.h"
#include "kcore/device.h"
#include "kcore/idr.h"
#include "kcore/module.h"
#include "kcore/mutex.h"
#include "kcore/printk.h"
#include "kcore/slab.h"
#include "kcore/spinlock.h"
#include "kcore/string.h"

#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"

namespace {

// The highest address a 16-bit C2 flash address can reach, plus one.
constexpr size_t kC2AddressSpace = 0x10000;

// Guards every allocation and removal in c2port_idr, which hands out the number in each "c2port%d"
// name.
DEFINE_SPINLOCK(c2port_idr_lock);
DEFINE_IDR(c2port_idr);
// Set by c2port_init; registration passes it to device_create, so no port can be registered before
// that has succeeded.
class_* c2port_class;

// The driver data is the c2dev pointer that c2port_device_register gave to device_create, which
// lets every attribute find its own port.
c2port_device* port_of(device* dev) {
  return static_cast<c2port_device*>(dev_get_drvdata(dev));
}

// Parses one decimal number; false when the text holds none.
bool parse_int(const char* buf, int* value) {
  return KCORE_FN(sscanf)(buf, "%d", value) == 1;
}

ssize_t c2port_show_name(device* dev, device_attribute*, char* buf) {
  return KCORE_FN(sprintf)(buf, "%s\n", port_of(dev)->name);
}

ssize_t c2port_show_flash_blocks_num(device* dev, device_attribute*,
                                     char* buf) {
  return KCORE_FN(sprintf)(buf, "%d\n", port_of(dev)->ops->blocks_num);
}

ssize_t c2port_show_flash_block_size(device* dev, device_attribute*,
                                     char* buf) {
  return KCORE_FN(sprintf)(buf, "%d\n", port_of(dev)->ops->block_size);
}

ssize_t c2port_show_flash_size(device* dev, device_attribute*, char* buf) {
  c2port_ops* ops = port_of(dev)->ops;
  // The u16 factors are multiplied as int, and registration caps the product at 65536, so it
  // cannot overflow: 128 blocks of 512 bytes print 65536.
  return KCORE_FN(sprintf)(buf, "%d\n", ops->blocks_num * ops->block_size);
}

ssize_t access_show(device* dev, device_attribute*, char* buf) {
  return KCORE_FN(sprintf)(buf, "%d\n", port_of(dev)->access);
}

// Any non-zero number connects the port and 0 disconnects it. The flag and the pins change
// together under the mutex, so no transfer is cut off halfway.
ssize_t access_store(device* dev, device_attribute*, const char* buf,
                     size_t count) {
  c2port_device* c2dev = port_of(dev);
  c2port_ops* ops = c2dev->ops;
  int status;
  if (!parse_int(buf, &status)) return -EINVAL;

  mutex_lock(&c2dev->mutex);
  c2dev->access = status != 0;
  if (c2dev->access) {
    // The clock idles high before the lines are connected; the data line
    // starts as an input.
    ops->c2ck_set(c2dev, 1);
    ops->access(c2dev, 1);
    ops->c2d_dir(c2dev, 1);
  } else {
    ops->access(c2dev, 0);
  }
  mutex_unlock(&c2dev->mutex);
  return ssize_t(count);
}

// The written text is not looked at; any write triggers the pulse.
ssize_t c2port_store_reset(device* dev, device_attribute*, const char*,
                           size_t count) {
  c2port_device* c2dev = port_of(dev);
  if (!c2dev->access) return -EBUSY;
  mutex_lock(&c2dev->mutex);
  c2port_reset(c2dev);
  // Flash access has to be enabled again after a reset, so erase, read and write return -EBUSY
  // until flash_access is written once more.
  c2dev->flash_access = 0;
  mutex_unlock(&c2dev->mutex);
  return ssize_t(count);
}

// Shared by dev_id and rev_id. The value is copied out under the mutex and formatted after it is
// released, since selecting the register and reading it must not be split by another user's
// frames.
ssize_t show_register(device* dev, char* buf, u8 addr) {
  c2port_device* c2dev = port_of(dev);
  if (!c2dev->access) return -EBUSY;
  mutex_lock(&c2dev->mutex);
  int value = c2port_read_register(c2dev, addr);
  mutex_unlock(&c2dev->mutex);
  if (value < 0) {
    dev_err(dev, "cannot read from %s\n", c2dev->name);
    return -EIO;
  }
  return KCORE_FN(sprintf)(buf, "%d\n", value);
}

ssize_t c2port_show_dev_id(device* dev, device_attribute*, char* buf) {
  return show_register(dev, buf, C2_ADDR_DEVICE_ID);
}

ssize_t c2port_show_rev_id(device* dev, device_attribute*, char* buf) {
  return show_register(dev, buf, C2_ADDR_REVISION_ID);
}

ssize_t c2port_show_flash_access(device* dev, device_attribute*, char* buf) {
  return KCORE_FN(sprintf)(buf, "%d\n", port_of(dev)->flash_access);
}

ssize_t c2port_store_flash_access(device* dev, device_attribute*,
                                  const char* buf, size_t count) {
  c2port_device* c2dev = port_of(dev);
  int status;
  if (!parse_int(buf, &status)) return -EINVAL;

  mutex_lock(&c2dev->mutex);
  if (!c2dev->access) {
    mutex_unlock(&c2dev->mutex);
    dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
    return -EBUSY;
  }
  // Writing 0 only clears the flag and sends nothing to the target; a non-zero number also runs
  // the enable sequence.
  c2dev->flash_access = status != 0;
  int ret = 0;
  if (c2dev->flash_access) ret = c2port_flash_enable(c2dev);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) {
    dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
    return ret;
  }
  return ssize_t(count);
}

ssize_t c2port_store_flash_erase(device* dev, device_attribute*, const char*,
                                 size_t count) {
  c2port_device* c2dev = port_of(dev);
  if (!c2dev->access || !c2dev->flash_access) return -EBUSY;
  mutex_lock(&c2dev->mutex);
  // The mutex is held for the whole erase, including the wait for the target's reply, so other
  // attributes that use the wire block until it ends.
  int ret = c2port_flash_erase(c2dev);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) {
    dev_err(dev, "cannot erase %s flash\n", c2dev->name);
    return ret;
  }
  return ssize_t(count);
}

ssize_t c2port_read_flash_data(file*, kobject* kobj, const bin_attribute*,
                               char* buffer, loff_t offset, size_t count) {
  device* dev = kobj_to_dev(kobj);
  c2port_device* c2dev = port_of(dev);
  if (!c2dev->access || !c2dev->flash_access) return -EBUSY;
  mutex_lock(&c2dev->mutex);
  // One call moves at most C2_FLASH_XFER_MAX bytes, so a count shorter than the one asked for is
  // normal, and 0 marks the end of the flash.
  ssize_t ret = c2port_flash_read(c2dev, buffer, offset, count);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) dev_err(dev, "cannot read %s flash\n", c2dev->name);
  return ret;
}

ssize_t c2port_write_flash_data(file*, kobject* kobj, const bin_attribute*,
                                char* buffer, loff_t offset, size_t count) {
  device* dev = kobj_to_dev(kobj);
  c2port_device* c2dev = port_of(dev);
  if (!c2dev->access || !c2dev->flash_access) return -EBUSY;
  // Nothing to move: the wire is left alone.
  if (count == 0) return 0;
  mutex_lock(&c2dev->mutex);
  // The result may be short: a 300-byte write from offset 0 to a large enough flash takes three
  // calls, of 128, 128 and 44 bytes.
  ssize_t ret = c2port_flash_write(c2dev, buffer, offset, count);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) dev_err(dev, "cannot write %s flash\n", c2dev->name);
  return ret;
}

size_t c2port_bin_attr_size(kobject* kobj, const bin_attribute* attr, int);

// The mode has to match the handlers: 0444 entries have no store function and 0200 entries no show
// function.
DEVICE_ATTR(name, 0444, c2port_show_name, nullptr);
DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);
// The macro derives the handler names from the attribute's name, which is why access_show and
// access_store lack the prefix the other handlers carry.
DEVICE_ATTR_RW(access);
DEVICE_ATTR(reset, 0200, nullptr, c2port_store_reset);
DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);
DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);
DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access,
            c2port_store_flash_access);
DEVICE_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

// The size of 0 is only a placeholder, because it differs from port to port; c2port_bin_attr_size
// supplies the real one.
BIN_ATTR(flash_data, 0644, c2port_read_flash_data, c2port_write_flash_data, 0);

// The list ends at the null pointer, so a new attribute must go before it.
attribute* c2port_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    nullptr,
};

const bin_attribute* const c2port_bin_attrs[] = {
    &bin_attr_flash_data,
    nullptr,
};

// Gives flash_data the size of the flash behind this very device; any other binary attribute keeps
// its fixed size.
size_t c2port_bin_attr_size(kobject* kobj, const bin_attribute* attr, int) {
  if (attr == &bin_attr_flash_data)
    return c2port_flash_size(port_of(kobj_to_dev(kobj)));
  return attr->size;
}

// The initializer is positional, so the entries must stay in the order of attribute_group's
// fields.
const attribute_group c2port_group = {
    nullptr,      nullptr,          nullptr, c2port_bin_attr_size,
    c2port_attrs, c2port_bin_attrs,
};

const attribute_group* c2port_groups[] = {
    &c2port_group,
    nullptr,
};

// The protocol code calls all five callbacks without checking them, so a table lacking one is
// refused at registration.
bool ops_complete(const c2port_ops* ops) {
  return ops && ops->access && ops->c2d_dir && ops->c2ck_set && ops->c2d_get &&
         ops->c2d_set;
}

}  // namespace

// Failures come back as error pointers, never as null, so callers must test with IS_ERR. The port
// keeps only the ops pointer, so the table must outlive it. The result is released through
// c2port_device_unregister.
extern "C" c2port_device* c2port_device_register(char* name, c2port_ops* ops,
                                                 void*) {
  if (!ops_complete(ops)) return ERR_PTR<c2port_device>(-EINVAL);
  // Flash addresses travel as 16 bits: a larger flash could not be reached.
  if (size_t(ops->block_size) * ops->blocks_num > kC2AddressSpace)
    return ERR_PTR<c2port_device>(-EINVAL);

  auto* c2dev =
      static_cast<c2port_device*>(kzalloc(sizeof(c2port_device), GFP_KERNEL));
  if (!c2dev) return ERR_PTR<c2port_device>(-ENOMEM);

  // Memory for the idr is set aside here, where sleeping is allowed, because the allocation under
  // the spinlock uses GFP_NOWAIT.
  KCORE_FN(idr_preload)(GFP_KERNEL);
  unsigned long flags;
  spin_lock_irqsave(&c2port_idr_lock, flags);
  // An end of 0 means no upper limit. The lowest free number is taken, so with ports 0 and 2
  // present the next one becomes 1.
  int id = KCORE_FN(idr_alloc)(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
  spin_unlock_irqrestore(&c2port_idr_lock, flags);
  idr_preload_end();
  if (id < 0) {
    KCORE_FN(kfree)(c2dev);
    return ERR_PTR<c2port_device>(id);
  }

  c2dev->id = id;
  c2dev->ops = ops;
  // Longer names are cut to 31 characters plus the terminator.
  strscpy(c2dev->name, name, sizeof(c2dev->name));
  // The mutex, flags and ops must be ready before device_create, because the attributes can be
  // used as soon as the device exists.
  mutex_init(&c2dev->mutex);
  c2dev->access = 0;
  c2dev->flash_access = 0;

  device* dev =
      KCORE_FN(device_create)(c2port_class, nullptr, 0, c2dev, "c2port%d", id);
  // Undoes the steps so far in reverse: the number is given back first, then the record is freed.
  if (IS_ERR(dev)) {
    spin_lock_irqsave(&c2port_idr_lock, flags);
    KCORE_FN(idr_remove)(&c2port_idr, unsigned(id));
    spin_unlock_irqrestore(&c2port_idr_lock, flags);
    KCORE_FN(kfree)(c2dev);
    return ERR_PTR<c2port_device>(PTR_ERR(dev));
  }
  c2dev->dev = dev;

  // The port starts disconnected.
  ops->access(c2dev, 0);

  dev_info(dev, "C2 port %s added\n", c2dev->name);
  dev_info(dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n",
           c2dev->name, ops->blocks_num, ops->block_size,
           ops->blocks_num * ops->block_size);
  return c2dev;
}

// Accepts null, but not an error pointer from a failed registration.
extern "C" void c2port_device_unregister(c2port_device* c2dev) {
  if (!c2dev) return;
  dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);

  unsigned long flags;
  spin_lock_irqsave(&c2port_idr_lock, flags);
  KCORE_FN(idr_remove)(&c2port_idr, unsigned(c2dev->id));
  spin_unlock_irqrestore(&c2port_idr_lock, flags);

  // This port's own class device, whatever number others carry.
  KCORE_FN(device_unregister)(c2dev->dev);
  // The record goes last: the attribute handlers reach it through the device, and
  // device_unregister removes them before it returns.
  KCORE_FN(kfree)(c2dev);
}

extern "C" int c2port_init(void) {
  pr_info("Silicon Labs C2 port support v. " DRIVER_VERSION
          " - (C) the C2 port class developers\n");
  c2port_class = KCORE_FN(class_create)(DRIVER_NAME);
  if (IS_ERR(c2port_class)) {
    pr_err("c2port: failed to allocate class\n");
    return int(PTR_ERR(c2port_class));
  }
  // The groups are attached before any port can register, so each class device is created with its
  // attributes already in place.
  c2port_class->dev_groups = c2port_groups;
  return 0;
}

// Registered ports hang off this class, so they must be unregistered before it is destroyed.
extern "C" void c2port_exit(void) { KCORE_FN(class_destroy)(c2port_class); }

MODULE_INFO_BLOCK(
    MODINFO("license",
            "GPL") MODINFO("description",
                           "Silicon Labs C2 port support v. " DRIVER_VERSION)
        MODINFO("author", "C2 port class developers <c2port@example.invalid>")
            MODINFO("depends", "") MODINFO("intree", "Y")
                MODINFO("name", "core") MODINFO("retpoline", "Y")
                    MODINFO("vermagic", KCORE_VERMAGIC));

MODULE_RECORD(core, c2port_init, c2port_exit);

// Bus drivers get only registration and removal; the protocol calls stay inside the module.
EXPORT_TABLE(EXPORT_ENTRY(c2port_device_register),
             EXPORT_ENTRY(c2port_device_unregister));
