/*
 * Finds PCI functions and their BAR addresses in the replies of QEMU's query-pci, and polls
 * machines until a BAR has an address. The replies are searched as text, not parsed, so the
 * searches depend on the exact spacing of `"key": value`. The lookups return a function's object
 * as text, which pci_bar_address and json_number then read. Nothing found is an empty text or -1,
 * and these pass through the later steps unchanged.
 */
#include "pci_query.h"

#include <cstdlib>
#include <thread>
#include <utility>

namespace qemu_harness {
namespace {

// The object of the smallest braces around `at`, or an empty text. The
// reply's texts hold no braces.
std::string enclosing_object(const std::string& json, size_t at) {
  int depth = 0;
  size_t open = at;
  // Going backwards, a '}' opens a nested object to skip and its '{' closes it again; the first
  // '{' met at depth 0 is the enclosing one.
  for (;; --open) {
    if (json[open] == '}') ++depth;
    if (json[open] == '{' && depth-- == 0) break;
    if (open == 0) return "";
  }
  // The backward scan leaves depth at -1, so it is reset before counting forward.
  depth = 0;
  for (size_t close = open; close < json.size(); ++close) {
    if (json[close] == '{') ++depth;
    if (json[close] == '}' && --depth == 0)
      return json.substr(open, close - open + 1);
  }
  return "";
}

// Every function entry: the objects holding a "slot".
std::vector<std::string> functions(const std::string& reply) {
  std::vector<std::string> out;
  for (size_t at = reply.find("\"slot\": "); at != std::string::npos;
       at = reply.find("\"slot\": ", at + 1))
    out.push_back(enclosing_object(reply, at));
  return out;
}

}  // namespace

// Takes the first match, nested objects included. A missing key gives -1, the same as a stored -1.
long long json_number(const std::string& json, const std::string& key) {
  const std::string head = "\"" + key + "\": ";
  const size_t at = json.find(head);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + head.size(), nullptr, 10);
}

std::string pci_function_by_class(const std::string& reply,
                                  unsigned class_code) {
  for (const std::string& f : functions(reply))
    if (json_number(f, "class") == class_code) return f;
  return "";
}

std::string pci_function_at(const std::string& reply, unsigned bus,
                            unsigned slot, unsigned function) {
  for (const std::string& f : functions(reply))
    if (json_number(f, "bus") == bus && json_number(f, "slot") == slot &&
        json_number(f, "function") == function)
      return f;
  return "";
}

long long pci_bar_address(const std::string& function, unsigned bar) {
  // The comma keeps bar 1 from matching a number such as 10.
  const std::string head = "\"bar\": " + std::to_string(bar) + ",";
  const size_t at = function.find(head);
  if (at == std::string::npos) return -1;
  return json_number(enclosing_object(function, at), "address");
}

std::vector<std::string> await_pci_bar(const std::vector<Qmp*>& machines,
                                       unsigned class_code, unsigned bar,
                                       std::chrono::seconds limit) {
  std::vector<std::string> replies(machines.size());
  std::vector<bool> waiting(machines.size(), true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is checked between rounds, so a round under way is finished.
  for (size_t left = machines.size();
       left && std::chrono::steady_clock::now() < deadline;) {
    for (size_t i = 0; i < machines.size(); ++i) {
      if (!waiting[i]) continue;
      std::string reply = machines[i]->query_pci();
      const bool gone = reply.empty();
      // An empty reply means the machine is gone: waiting for it ends, and its result stays empty,
      // as it does on a timeout.
      if (gone ||
          pci_bar_address(pci_function_by_class(reply, class_code), bar) >= 0) {
        if (!gone) replies[i] = std::move(reply);
        waiting[i] = false;
        --left;
      }
    }
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return replies;
}

long long await_pci_bar(Qmp& qmp, unsigned class_code, unsigned bar,
                        std::chrono::seconds limit) {
  // On a timeout or a lost machine the reply is empty, and the lookup turns that into -1.
  const std::string reply = await_pci_bar({&qmp}, class_code, bar, limit)[0];
  return pci_bar_address(pci_function_by_class(reply, class_code), bar);
}

}  // namespace qemu_harness
