/*
 * Link-time replacements that log calls in one shared Neighbours record and answer from state a
 * test sets: the nosoftreserve flag, or an optional create_bitmap callback. That record and the
 * option state outlive a test, so reset_neighbours() has to run between tests.
 */
#include "neighbour_doubles.h"

#include "../../../arch/x86/boot/compressed/efi_soft_reserve.h"
#include "exit_boot.h"
#include "stub_option_state.h"
#include "unaccepted_memory.h"

// The parser's state; tests set its flags directly.
stub_options stub_option_state;

bool __efi_soft_reserve_enabled() {
  ++uefi_memory_test::neighbours().soft_reserve_queries;
  return !stub_option_state.nosoftreserve;
}

efi_status_t create_unaccepted_bitmap_table(u32 nr_desc,
                                            memory_map_snapshot* map) {
  auto& n = uefi_memory_test::neighbours();
  n.bitmap_tables.push_back(nr_desc);
  return n.create_bitmap ? n.create_bitmap(nr_desc, map) : EFI_SUCCESS;
}

void record_unaccepted_range(u64 start, u64 end) {
  uefi_memory_test::neighbours().unaccepted.emplace_back(start, end);
}

namespace uefi_memory_test {

Neighbours& neighbours() {
  static Neighbours n;
  return n;
}

void reset_neighbours() {
  // Assigning a fresh record also drops a create_bitmap callback left by the previous test.
  neighbours() = Neighbours{};
  stub_option_state = stub_options{};
}

}  // namespace uefi_memory_test
