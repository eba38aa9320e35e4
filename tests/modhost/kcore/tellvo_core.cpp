// Model of the data-acquisition framework core as its drivers see it:
// driver records, devices, subdevices and port reservations (in the kernel
// core's I/O region ledger).

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kcore/device.h"
#include "kcore/ioport.h"
#include "model.h"
#include "tellvo_model.h"
#include "tellvo_state.h"

using namespace modhost;
using namespace modhost::tellvo::detail;

namespace modhost::tellvo::detail {

// Holds the registered drivers and attached devices in one shared Framework guarded by its mu.
// Attaching finds a driver by name, lists a new device and calls the driver's attach, which can
// call back to allocate subdevices and reserve ports. Detaching runs the other way: the driver's
// detach, the subdevices, the list entry, then the device itself. Driver callbacks run without mu
// held, because the functions they call take it.
Framework& framework() {
  static Framework f;
  return f;
}

}  // namespace modhost::tellvo::detail

namespace {

// One allocation holds the device the driver sees, its class device and the name text. Both
// class_dev pointers and the kobj name point into this record, so it must not be moved or copied.
struct Device {
  tellvo_device dev{};
  device class_dev{};
  std::string name;
};

// Valid only for a dev that is embedded in a Device, as those made by run_attach are.
Device* holder_of(tellvo_device* dev) {
  return reinterpret_cast<Device*>(reinterpret_cast<char*>(dev) -
                                   offsetof(Device, dev));
}

// The caller holds framework().mu. With equal names, the driver registered first wins.
tellvo_driver* find_driver_locked(const std::string& name) {
  for (tellvo_driver* d : framework().drivers)
    if (name == d->driver_name) return d;
  return nullptr;
}

// The private data goes first because it is reached through the array. Resetting the pointer and
// count lets a second call do nothing and a new allocation succeed.
void free_subdevices(tellvo_device* dev) {
  for (int i = 0; i < dev->n_subdevices; ++i)
    free_subdevice_private(&dev->subdevices[i]);
  delete[] dev->subdevices;
  dev->subdevices = nullptr;
  dev->n_subdevices = 0;
}

// What the framework does when a device goes: the driver's detach, then
// the framework's own records.
void detach_device(tellvo_device* dev) {
  // Runs first, while the subdevices and their private data still exist for the driver to use.
  if (dev->driver && dev->driver->detach) dev->driver->detach(dev);
  free_subdevices(dev);
  {
    std::lock_guard lk(framework().mu);
    auto& a = framework().attached;
    a.erase(std::remove(a.begin(), a.end(), dev), a.end());
  }
  // dev lies inside this record, so the caller's pointer is dead from here on.
  delete holder_of(dev);
}

void check_unload(const Module& m) {
  std::lock_guard lk(framework().mu);
  for (tellvo_driver* d : framework().drivers)
    if (m.contains(reinterpret_cast<uintptr_t>(d)))
      violation("%s unloaded with data-acquisition driver \"%s\" registered",
                m.shown_name().c_str(), d->driver_name);
}

struct Registration {
  Registration() {
    on_reset([] {
      std::vector<tellvo_device*> devs;
      {
        std::lock_guard lk(framework().mu);
        // The list is taken over under the lock and the devices are freed after it is released.
        // The driver's detach is not called on this path.
        devs = framework().attached;
        framework().attached.clear();
        framework().drivers.clear();
        framework().subdevice_allocations = 0;
        framework().next_minor = 0;
        framework().setup_writes.clear();
      }
      for (tellvo_device* d : devs) {
        free_subdevices(d);
        delete holder_of(d);
      }
    });
    on_unload(check_unload);
  }
} registration;

}  // namespace

extern "C" {

int kcore_tellvo_driver_register(tellvo_driver* driver) {
  if (int err = injected_error("tellvo_driver_register")) return err;
  if (!driver || !driver->driver_name) {
    violation("tellvo_driver_register: a driver needs a name");
    return -EINVAL;
  }
  std::lock_guard lk(framework().mu);
  auto& d = framework().drivers;
  if (std::find(d.begin(), d.end(), driver) != d.end()) {
    violation("tellvo_driver_register: \"%s\" registered twice",
              driver->driver_name);
    return -EBUSY;
  }
  // Links to the driver registered just before: after A and then B, B points to A and A to null.
  driver->next = d.empty() ? nullptr : d.back();
  d.push_back(driver);
  return 0;
}

void kcore_tellvo_driver_unregister(tellvo_driver* driver) {
  // Devices still attached to the driver are detached first.
  std::vector<tellvo_device*> users;
  {
    std::lock_guard lk(framework().mu);
    // Collected first, because detach_device takes mu itself and erases from the attached list.
    for (tellvo_device* dev : framework().attached)
      if (dev->driver == driver) users.push_back(dev);
  }
  for (tellvo_device* dev : users) detach_device(dev);
  std::lock_guard lk(framework().mu);
  auto& d = framework().drivers;
  auto it = std::find(d.begin(), d.end(), driver);
  if (it == d.end()) {
    violation("tellvo_driver_unregister: driver not registered");
    return;
  }
  d.erase(it);
}

int kcore_tellvo_alloc_subdevices(tellvo_device* dev, int num_subdevices) {
  might_sleep("tellvo_alloc_subdevices");
  if (num_subdevices < 1) return -EINVAL;
  if (dev->subdevices) {
    violation("tellvo_alloc_subdevices: subdevices allocated twice");
    return -EINVAL;
  }
  if (int err = injected_error("tellvo_alloc_subdevices")) return err;
  if (allocation_fails(GFP_KERNEL, "tellvo_alloc_subdevices")) return -ENOMEM;
  // The trailing parentheses zero each subdevice, so private_data starts out null, as
  // free_subdevice_private and the 8255 setup need.
  dev->subdevices = new tellvo_subdevice[size_t(num_subdevices)]();
  for (int i = 0; i < num_subdevices; ++i) {
    dev->subdevices[i].device = dev;
    dev->subdevices[i].index = i;
    dev->subdevices[i].type = TELLVO_SUBD_UNUSED;
  }
  dev->n_subdevices = num_subdevices;
  std::lock_guard lk(framework().mu);
  // Counts successful calls, not subdevices: one call for four adds 1.
  ++framework().subdevice_allocations;
  return 0;
}

int kcore___tellvo_request_region(tellvo_device* dev, unsigned long start,
                                  unsigned long len) {
  // Port 0 is treated as a missing address and refused before injection or the region ledger is
  // reached.
  if (!start) {
    kcore__dev_warn(dev->class_dev,
                    "%s: a I/O base address must be specified\n",
                    dev->board_name);
    return -EINVAL;
  }
  if (int err = injected_error("__tellvo_request_region")) return err;
  // The range is entered under the board name. A null result means that it could not be reserved,
  // and the driver sees -EIO.
  if (!kcore___request_region(&kcore_ioport_resource, start, len,
                              dev->board_name, 0)) {
    kcore__dev_warn(dev->class_dev, "%s: I/O port conflict (%#lx,%lu)\n",
                    dev->board_name, start, len);
    return -EIO;
  }
  return 0;
}

}  // extern "C"

namespace modhost::tellvo {

bool driver_registered(const std::string& name) {
  std::lock_guard lk(framework().mu);
  return find_driver_locked(name) != nullptr;
}

namespace {

// The framework's attach up to the driver's answer.
int run_attach(const std::string& driver, const std::vector<int>& options,
               tellvo_device** out) {
  *out = nullptr;
  // out tells the two kinds of failure apart: it stays null when no driver has the name, and is
  // set when the driver's attach ran and refused.
  tellvo_driver* drv;
  auto* holder = new Device;
  {
    std::lock_guard lk(framework().mu);
    drv = find_driver_locked(driver);
    if (!drv) {
      delete holder;
      return -EIO;
    }
    // The number is used up even if attach then fails; it starts at 0 again only on reset.
    holder->dev.minor = framework().next_minor++;
    framework().attached.push_back(&holder->dev);
  }
  holder->name = "tellvo" + std::to_string(holder->dev.minor);
  holder->class_dev.kobj.name = holder->name.c_str();
  tellvo_device* dev = &holder->dev;
  dev->class_dev = &holder->class_dev;
  dev->driver = drv;
  dev->board_name = drv->driver_name;

  tellvo_devconfig it{};
  // The last byte is left to the zeroed it, so a name that is too long is cut and still
  // terminated.
  strncpy(it.board_name, driver.c_str(), sizeof(it.board_name) - 1);
  for (size_t i = 0; i < options.size() && i < TELLVO_NDEVCONFOPTS; ++i)
    it.options[i] = options[i];

  // mu is released by now, since attach can reach kcore_tellvo_alloc_subdevices or the 8255 setup,
  // which lock it.
  const int ret = drv->attach(dev, &it);
  dev->attached = ret >= 0;
  *out = dev;
  return ret;
}

}  // namespace

// A refused device is taken down at once, the driver's detach included, and out is null again. On
// success the caller ends it with detach.
int attach(const std::string& driver, const std::vector<int>& options,
           tellvo_device** out) {
  const int ret = run_attach(driver, options, out);
  if (ret < 0 && *out) {
    detach_device(*out);
    *out = nullptr;
  }
  return ret;
}

// Stops before that cleanup: after a refusal the device stays listed with out pointing at it, so a
// test can look at what attach left behind and then call detach.
int attach_undetached(const std::string& driver,
                      const std::vector<int>& options, tellvo_device** out) {
  return run_attach(driver, options, out);
}

void detach(tellvo_device* dev) { detach_device(dev); }

size_t attached_devices() {
  std::lock_guard lk(framework().mu);
  return framework().attached.size();
}

size_t subdevice_allocations() {
  std::lock_guard lk(framework().mu);
  return framework().subdevice_allocations;
}

// A copy of the port and value pairs in the order in which write_config sent them, kept until
// reset.
std::vector<std::pair<unsigned long, u8>> chip_setup_writes() {
  std::lock_guard lk(framework().mu);
  return framework().setup_writes;
}

}  // namespace modhost::tellvo
