/*
 * Appends events to a list in memory and gives them back as text, whole or filtered by kind. The
 * index from add is a plain position, which set_reply needs later, so it holds only until clear
 * empties the list.
 */
#include "sev_trace.h"

#include <cstdio>

namespace hw::sim::sev {

size_t Trace::add(EventKind kind, u64 request, u64 reply, std::string text) {
  events_.push_back({kind, request, reply, std::move(text)});
  return events_.size() - 1;
}

std::vector<std::string> Trace::lines() const {
  std::vector<std::string> out;
  for (const Event& e : events_) out.push_back(e.text);
  return out;
}

std::vector<std::string> Trace::lines(EventKind kind) const {
  std::vector<std::string> out;
  for (const Event& e : events_)
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

size_t Trace::count(EventKind kind) const {
  size_t n = 0;
  for (const Event& e : events_) n += e.kind == kind;
  return n;
}

std::string hex(u64 value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace hw::sim::sev
