// Test doubles for what the memory code calls of its neighbours in the
// stub: the option state and soft-reserve answer of the command-line
// parser, and the unaccepted-memory table. Each double records its calls;
// reset() returns all of them to a boot without options or unaccepted
// memory.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "efi/efi_types.h"
#include "hw/types.h"
#include "memory_map_snapshot.h"

namespace uefi_memory_test {

struct Neighbours {
  // create_unaccepted_bitmap_table: the descriptor counts it was given, and
  // its answer (EFI_SUCCESS unless a test replaces it).
  std::vector<u32> bitmap_tables;
  std::function<efi_status_t(u32, memory_map_snapshot*)> create_bitmap;
  // record_unaccepted_range: [start, end) in call order.
  std::vector<std::pair<u64, u64>> unaccepted;
  // __efi_soft_reserve_enabled calls.
  unsigned soft_reserve_queries = 0;
};

Neighbours& neighbours();
void reset_neighbours();

}  // namespace uefi_memory_test
