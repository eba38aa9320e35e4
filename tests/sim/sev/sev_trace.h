// The ordered record of everything a simulated SEV guest asks of the machine:
// GHCB MSR exchanges, PVALIDATE, RMPADJUST, SVSM calls, #VC deliveries and
// touches of memory. Tests read it to check what happened and in which order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hw/types.h"

namespace hw::sim::sev {

enum class EventKind {
  kExchange,   // one VMGEXIT: request = the GHCB MSR at the exit, reply = its
               // value afterwards
  kPvalidate,  // request = the address, reply = the result (bit 32: carry)
  kRmpadjust,  // request = the address, reply = the result
  kSvsmCall,   // request = RAX passed, reply = RAX returned
  kVc,         // request = the exit code, reply = the frame's ip afterwards
  kTouch,      // request = the address, reply = 1 when its page was validated
};

struct Event {
  EventKind kind;
  u64 request;
  u64 reply;
  // A readable form, for example "cpuid 0x7 ebx", "psc 0x5000 shared",
  // "pvalidate 0x5000 rescind", "svsm pvalidate 0x5000 validate",
  // "touch 0x5fff", "terminate 1 2".
  std::string text;
};

class Trace {
 public:
  // Returns the event's index.
  size_t add(EventKind kind, u64 request, u64 reply, std::string text);
  // An exchange is traced when it starts (events it causes follow it) and
  // gets its reply when it ends.
  void set_reply(size_t index, u64 reply) { events_.at(index).reply = reply; }
  const std::vector<Event>& events() const { return events_; }
  // The texts of all events, or of the events of one kind, in order.
  std::vector<std::string> lines() const;
  std::vector<std::string> lines(EventKind kind) const;
  size_t count(EventKind kind) const;
  void clear() { events_.clear(); }

 private:
  std::vector<Event> events_;
};

// "0x" and lower-case hex digits.
std::string hex(u64 value);

}  // namespace hw::sim::sev
