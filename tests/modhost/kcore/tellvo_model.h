// Control side of the model of the data-acquisition framework core and its
// 8255 subdevice library. Failures are injected through
// modhost::inject_error with the operation names "tellvo_driver_register",
// "tellvo_alloc_subdevices", "__tellvo_request_region" and
// "subdev_8255_io_init".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kcore/tellvo/tellvo_8255.h"

namespace modhost::tellvo {

bool driver_registered(const std::string& name);

// Attaches a new framework device to the driver of that name with these
// configuration options (missing ones are 0), as the framework's
// configuration request does. When the driver's attach fails the framework
// detaches the device and frees it; *out is then null.
int attach(const std::string& driver, const std::vector<int>& options,
           tellvo_device** out);
// The same, but a failed attach leaves the device as the driver left it,
// for the caller to inspect and then detach.
int attach_undetached(const std::string& driver,
                      const std::vector<int>& options, tellvo_device** out);
// Detaches and frees a device.
void detach(tellvo_device* dev);

// Framework devices currently attached.
std::size_t attached_devices();
// Successful subdevice allocations since the last reset.
std::size_t subdevice_allocations();
// Ports the 8255 library wrote to while setting up chips, in order
// (port, value).
std::vector<std::pair<unsigned long, u8>> chip_setup_writes();

}  // namespace modhost::tellvo
