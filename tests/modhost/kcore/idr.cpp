// Id allocation: lowest free id in the range.
#include "kcore/idr.h"

#include <map>
#include <mutex>

#include "model.h"

namespace modhost {
namespace {

// Keeps an ordered map from id to pointer for each idr record, found by the record's address.
// Allocation walks the used ids upward to the first gap, and find and remove look ids up in the
// same map. This one mutex guards all the maps.
std::mutex mu;
// Keyed by the idr record itself; the record's impl stays null.
std::map<const idr*, std::map<int, void*>>& ids() {
  static std::map<const idr*, std::map<int, void*>> m;
  return m;
}

struct Registration {
  Registration() {
    on_reset([] {
      std::lock_guard<std::mutex> g(mu);
      ids().clear();
    });
    // Records inside an unloaded module are gone, and a later module at the same address must not
    // inherit their ids.
    on_unload([](const Module& m) {
      std::lock_guard<std::mutex> g(mu);
      for (auto it = ids().begin(); it != ids().end();)
        it = m.contains(reinterpret_cast<uintptr_t>(it->first))
                 ? ids().erase(it)
                 : std::next(it);
    });
  }
} registration;

}  // namespace
}  // namespace modhost

using namespace modhost;

extern "C" {

void kcore_idr_preload(gfp_t gfp) {
  // Checked before the count is raised, since a raised count itself makes the context atomic.
  if (gfpflags_allow_blocking(gfp)) might_sleep("idr_preload");
  kcore_preempt_count_add(1);
}

int kcore_idr_alloc(idr* r, void* ptr, int start, int end, gfp_t gfp) {
  if (!r || start < 0) return -EINVAL;
  if (gfpflags_allow_blocking(gfp)) might_sleep("idr_alloc");
  if (int e = injected_error("idr_alloc")) return e;
  // An end of zero or less means no bound but int's: the highest id is then 0x7fffffff.
  const long limit = end <= 0 ? 0x80000000L : end;
  std::lock_guard<std::mutex> g(mu);
  auto& m = ids()[r];
  // With 3, 4 and 6 used and start 3, id climbs to 5 and stops there because the next key is 6.
  long id = start;
  for (auto it = m.lower_bound(start); it != m.end() && it->first == id; ++it)
    ++id;
  if (id >= limit) return -ENOSPC;
  m[static_cast<int>(id)] = ptr;
  return static_cast<int>(id);
}

void* kcore_idr_remove(idr* r, unsigned long id) {
  std::lock_guard<std::mutex> g(mu);
  auto& m = ids()[r];
  auto it = m.find(static_cast<int>(id));
  // The cast above drops high bits, so 0x100000005 would find id 5; the range test rejects it.
  if (id > 0x7fffffffUL || it == m.end()) return nullptr;
  void* p = it->second;
  m.erase(it);
  return p;
}

void* kcore_idr_find(const idr* r, unsigned long id) {
  std::lock_guard<std::mutex> g(mu);
  auto it = ids().find(r);
  if (it == ids().end() || id > 0x7fffffffUL) return nullptr;
  auto j = it->second.find(static_cast<int>(id));
  return j == it->second.end() ? nullptr : j->second;
}

}  // extern "C"
