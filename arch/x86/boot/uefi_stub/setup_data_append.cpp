#include "setup_data_append.h"

#include "boot/setup_data_walk.h"
#include "hw/phys.h"

bool append_setup_data(boot_params* bp, setup_data* record) {
  setup_data* last = nullptr;
  walk_setup_data(bp->hdr.setup_data, [&](u64 address, const setup_data*) {
    last = hw::phys<setup_data>(address);
    return true;
  });
  // The walk stopped at its limit, not at the end of the chain.
  if (last != nullptr && last->next != 0) return false;
  record->next = 0;
  const u64 address = hw::phys_addr(record);
  if (last == nullptr)
    bp->hdr.setup_data = address;
  else
    last->next = address;
  return true;
}
