// The one walk of a setup_data chain. The chain comes from the loader: a
// record whose link points back into the chain, or garbage that never
// reaches a zero link, must not keep a walk going, so every walk stops after
// SETUP_DATA_WALK_LIMIT records.
#pragma once

#include "boot/setup_data.h"
#include "hw/phys.h"

inline constexpr u32 SETUP_DATA_WALK_LIMIT = 256;

// Calls visit(address, record) for the records from `head` in chain order,
// at most SETUP_DATA_WALK_LIMIT of them. The visitor gets the record's
// pointer before anything of it is read, so it may refuse an address it
// cannot reach; it returns false to end the walk there.
template <typename Visit>
void walk_setup_data(u64 head, Visit&& visit) {
  u64 node = head;
  for (u32 walked = 0; node != 0 && walked < SETUP_DATA_WALK_LIMIT; ++walked) {
    const setup_data* record = hw::phys<const setup_data>(node);
    if (!visit(node, record)) return;
    node = record->next;
  }
}
