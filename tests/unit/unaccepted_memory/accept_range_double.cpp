/*
 * Runs the optional hook first, then appends the range to one function-local list that lasts until
 * a test clears it.
 */
#include "accept_range_double.h"

#include "firmware_tables.h"

std::function<void(u64, u64)> on_accept_range;

std::vector<accepted_range>& accepted_ranges() {
  static std::vector<accepted_range> ranges;
  return ranges;
}

void platform_accept_range(u64 start, u64 end) {
  if (on_accept_range) on_accept_range(start, end);
  accepted_ranges().push_back({start, end});
}
