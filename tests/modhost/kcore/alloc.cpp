// Memory allocation with failure injection, poisoning of unzeroed blocks
// and checks of frees; named error injection for model operations.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kcore/slab.h"
#include "kcore/string.h"
#include "model.h"

namespace modhost {
namespace {

// Backs kmalloc and kfree with the host's malloc and keeps the size of each live block under its
// address. A request first passes allocation_fails, which counts it and may refuse it; then the
// block is filled and recorded. kcore_kfree releases only a pointer it finds in that record. One
// mutex guards the counter, the armed failure, the live blocks and the named injections, and a
// reset frees whatever is still live.
struct AllocState {
  std::mutex mu;
  unsigned count = 0;
  unsigned fail_at = 0;  // absolute count that fails; 0: none
  std::map<const void*, size_t> live;
  struct Injection {
    int error;
    unsigned remaining;
  };
  std::map<std::string, Injection> injections;
};

AllocState& st() {
  static AllocState s;
  return s;
}

struct Registration {
  Registration() {
    on_reset([] {
      std::lock_guard<std::mutex> g(st().mu);
      for (auto& [p, n] : st().live) std::free(const_cast<void*>(p));
      st().live.clear();
      st().count = 0;
      st().fail_at = 0;
      st().injections.clear();
    });
  }
} registration;

}  // namespace

void fail_allocation(unsigned n) {
  std::lock_guard<std::mutex> g(st().mu);
  // Counted from now: with 5 allocations so far, n = 1 stores 6, so the very next one fails. Zero
  // disarms.
  st().fail_at = n ? st().count + n : 0;
}

unsigned allocation_count() {
  std::lock_guard<std::mutex> g(st().mu);
  return st().count;
}

size_t live_allocations() {
  std::lock_guard<std::mutex> g(st().mu);
  return st().live.size();
}

bool allocation_fails(gfp_t flags, const char* what) {
  if (gfpflags_allow_blocking(flags)) might_sleep(what);
  std::lock_guard<std::mutex> g(st().mu);
  ++st().count;
  if (st().fail_at && st().count == st().fail_at) {
    // Disarmed on firing, so one call to fail_allocation fails one allocation.
    st().fail_at = 0;
    return true;
  }
  return false;
}

void inject_error(const std::string& op, int error, unsigned nth) {
  std::lock_guard<std::mutex> g(st().mu);
  if (nth == 0)
    st().injections.erase(op);
  else
    st().injections[op] = {error, nth};
}

int injected_error(const std::string& op) {
  std::lock_guard<std::mutex> g(st().mu);
  auto it = st().injections.find(op);
  if (it == st().injections.end()) return 0;
  // With nth = 2 the first call lowers this to 1 and succeeds; the second reaches 0, returns the
  // error and drops the entry.
  if (--it->second.remaining) return 0;
  int e = it->second.error;
  st().injections.erase(it);
  return e;
}

}  // namespace modhost

extern "C" {

void* kcore___kmalloc_cache_noprof(kmem_cache*, gfp_t flags, size_t size) {
  if (modhost::allocation_fails(flags, "kmalloc")) return nullptr;
  if (size > (64u << 20)) return nullptr;
  // malloc(0) may return null, which would look like a failed allocation.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  if (flags & __GFP_ZERO)
    std::memset(p, 0, size);
  else
    std::memset(p, 0xa5, size);  // uninitialised memory shows
  std::lock_guard<std::mutex> g(modhost::st().mu);
  modhost::st().live[p] = size;
  return p;
}

void kcore_kfree(const void* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> g(modhost::st().mu);
    auto it = modhost::st().live.find(p);
    if (it == modhost::st().live.end()) {
      // Not freed: this is a double free or a foreign pointer.
      modhost::violation("kfree(%p): not a live allocation", p);
      return;
    }
    std::memset(const_cast<void*>(p), 0x6b, it->second);
    // The record goes before the memory does; otherwise another thread could be handed the same
    // address and lose its new entry here.
    modhost::st().live.erase(it);
  }
  std::free(const_cast<void*>(p));
}

}  // extern "C"
