// I/O port regions as a ledger.
#include "kcore/ioport.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "model.h"

namespace modhost {
namespace {

// Models claims on I/O ports as a list of allocated resource records, each with its own copy of
// the region's name. A request is checked against the port range and the list before it is added;
// a release must name a listed region exactly. The mutex guards the list, which owns the records
// until release or reset frees them.
struct Entry {
  resource* res;
  std::string name;
};
std::mutex mu;
std::vector<Entry>& ledger() {
  static std::vector<Entry> l;
  return l;
}

struct Registration {
  Registration() {
    on_reset([] {
      std::lock_guard<std::mutex> g(mu);
      for (auto& e : ledger()) std::free(e.res);
      ledger().clear();
    });
  }
} registration;

}  // namespace

std::vector<IoRegion> io_regions() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<IoRegion> out;
  for (const auto& e : ledger())
    out.push_back({e.res->start, e.res->end - e.res->start + 1, e.name});
  return out;
}

}  // namespace modhost

using namespace modhost;

extern "C" {

resource kcore_ioport_resource = {0, 0xffff,  "PCI IO", IORESOURCE_IO,
                                  0, nullptr, nullptr,  nullptr};

resource* kcore___request_region(resource* parent, resource_size_t start,
                                 resource_size_t n, const char* name,
                                 int flags) {
  (void)flags;
  if (parent != &kcore_ioport_resource) {
    violation("__request_region on a resource other than ioport_resource");
    return nullptr;
  }
  // Compared by subtraction so that a huge n cannot wrap. With start 0xfff0, n = 0x10 gives 0xf
  // against 0xf and passes; n = 0x11 is refused.
  if (n == 0 || start > parent->end || n - 1 > parent->end - start)
    return nullptr;
  const resource_size_t end = start + n - 1;
  std::lock_guard<std::mutex> g(mu);
  // Both ends are inclusive, so sharing a single port is a conflict, while 0x60-0x6f and 0x70-0x7f
  // can both be held.
  for (const auto& e : ledger())
    if (start <= e.res->end && e.res->start <= end) return nullptr;
  auto* r = static_cast<resource*>(std::calloc(1, sizeof(resource)));
  r->start = start;
  r->end = end;
  r->name = name;
  r->flags = IORESOURCE_IO | IORESOURCE_BUSY;
  r->parent = parent;
  // The record keeps the caller's name pointer, but the ledger copies the text, so io_regions does
  // not depend on the caller's string.
  ledger().push_back({r, name ? name : ""});
  return r;
}

void kcore___release_region(resource* parent, resource_size_t start,
                            resource_size_t n) {
  if (parent != &kcore_ioport_resource) {
    violation("__release_region on a resource other than ioport_resource");
    return;
  }
  const resource_size_t end = start + n - 1;
  std::lock_guard<std::mutex> g(mu);
  auto& l = ledger();
  // Both ends must match: a part of a region, or two adjacent regions together, cannot be released
  // in one call.
  for (size_t i = 0; i < l.size(); ++i)
    if (l[i].res->start == start && l[i].res->end == end) {
      std::free(l[i].res);
      l.erase(l.begin() + static_cast<long>(i));
      return;
    }
  log_line(4, formatf("Trying to free nonexistent resource <%#llx-%#llx>\n",
                      static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(end)));
  violation("__release_region(%#llx, %llu): no such region",
            static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(n));
}

}  // extern "C"
