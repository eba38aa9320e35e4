// Internal state of the data-acquisition framework model.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "kcore/tellvo/tellvo_8255.h"

namespace modhost::tellvo::detail {

struct Framework {
  std::mutex mu;  // everything below
  std::vector<tellvo_driver*> drivers;
  std::vector<tellvo_device*> attached;
  size_t subdevice_allocations = 0;
  int next_minor = 0;
  std::vector<std::pair<unsigned long, u8>> setup_writes;
};
Framework& framework();

// The 8255 library's per-subdevice record, freed with the subdevices.
void free_subdevice_private(tellvo_subdevice* s);

}  // namespace modhost::tellvo::detail
