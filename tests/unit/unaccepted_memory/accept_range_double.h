// A recording double of platform_accept_range.
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "hw/types.h"

struct accepted_range {
  u64 start;
  u64 end;
  bool operator==(const accepted_range&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const accepted_range& r) {
  return os << std::hex << "[0x" << r.start << ", 0x" << r.end << ")"
            << std::dec;
}

// Every range accepted since the last reset, in call order.
std::vector<accepted_range>& accepted_ranges();
// Runs at each call, before it is recorded (null: nothing).
extern std::function<void(u64 start, u64 end)> on_accept_range;
