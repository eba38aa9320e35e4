// CRC-32, bit reversal, random bytes, int module parameters and per-CPU
// areas.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kcore/crc32.h"
#include "kcore/moduleparam.h"
#include "kcore/percpu.h"
#include "kcore/random.h"
#include "kcore/string.h"
#include "model.h"

namespace {

// Gives the modules under test their checksum tables, random bytes, integer parameters and per-CPU
// memory. percpu_alloc records each block in an ordered map; find_area turns a pointer back into
// its base and per-CPU stride, and kcore___per_cpu_ptr adds the stride times the CPU number. The
// random generator and the area map are process-wide, each behind its own mutex, and the reset
// callback restores both.
constexpr std::array<u8, 256> make_rev_table() {
  std::array<u8, 256> t{};
  for (int i = 0; i < 256; ++i) {
    u8 r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= static_cast<u8>(0x80 >> b);
    t[i] = r;
  }
  return t;
}

constexpr std::array<u32, 256> make_crc_table() {
  std::array<u32, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    // Works on the low bit first. For i = 128, seven plain shifts bring c to 1 and the eighth
    // yields 0xEDB88320, which is entry 128.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

struct RandomState {
  std::mutex mu;
  u64 state = 0x9e3779b97f4a7c15ull;
  std::deque<u8> queued;
};
RandomState& rnd() {
  static RandomState r;
  return r;
}

struct PercpuArea {
  size_t size;
};
std::mutex pc_mu;
std::map<uintptr_t, PercpuArea>& areas() {
  static std::map<uintptr_t, PercpuArea> a;
  return a;
}
// Bumped (under pc_mu) whenever an area comes or goes; each thread keeps
// the area it found last and trusts it while the generation stands, so
// per-CPU accesses from many threads do not queue on pc_mu.
std::atomic<u64> pc_generation{0};
struct PercpuLookup {
  // With this value and size 0, a thread's first lookup misses and goes to the map.
  u64 generation = ~u64{0};
  uintptr_t base = 0;
  size_t size = 0;
};
thread_local PercpuLookup pc_last;

struct Registration {
  Registration() {
    modhost::on_reset([] {
      {
        std::lock_guard<std::mutex> g(rnd().mu);
        rnd().state = 0x9e3779b97f4a7c15ull;
        rnd().queued.clear();
      }
      std::lock_guard<std::mutex> g(pc_mu);
      pc_generation.fetch_add(1, std::memory_order_release);
      for (auto& [base, a] : areas()) std::free(reinterpret_cast<void*>(base));
      areas().clear();
    });
  }
} registration;

// The area holding p (CPU 0's instance) and p's offset into it.
bool find_area(const void* p, uintptr_t* base, size_t* size) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // The subtraction is unsigned, so a pointer below the base wraps to a huge number and fails the
  // size test too.
  if (pc_last.generation == pc_generation.load(std::memory_order_acquire) &&
      a - pc_last.base < pc_last.size) {
    *base = pc_last.base;
    *size = pc_last.size;
    return true;
  }
  std::lock_guard<std::mutex> g(pc_mu);
  // upper_bound finds the first base above a, so only the entry before it can hold a.
  auto it = areas().upper_bound(a);
  if (it == areas().begin()) return false;
  --it;
  // size is one CPU's stride: with base 0x1000 and stride 128, 0x107f matches and 0x1080, CPU 1's
  // copy, does not.
  if (a - it->first >= it->second.size) return false;
  *base = it->first;
  *size = it->second.size;
  // Each bump happens under pc_mu, held here, so the area and the generation stored belong
  // together.
  pc_last = {pc_generation.load(std::memory_order_relaxed), *base, *size};
  return true;
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" stores 8. One trailing newline is
// accepted, and on an error the parameter keeps its old value.
int param_set_int(const char* val, const kernel_param* kp) {
  if (!val) return -EINVAL;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(val, &end, 0);
  if (end == val) return -EINVAL;
  if (*end == '\n') ++end;
  if (*end) return -EINVAL;
  // Where long has 64 bits, "2147483648" parses without ERANGE and is caught by the INT32_MAX
  // test.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -ERANGE;
  *static_cast<int*>(kp->arg) = static_cast<int>(v);
  return 0;
}

int param_get_int(char* buffer, const kernel_param* kp) {
  return kcore_sprintf(buffer, "%d\n", *static_cast<int*>(kp->arg));
}

}  // namespace

namespace modhost {

void set_random_seed(uint64_t seed) {
  std::lock_guard<std::mutex> g(rnd().mu);
  // A zero state would stay zero through each shift and xor, so seed 0 becomes 1.
  rnd().state = seed ? seed : 1;
}

void queue_random_bytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(rnd().mu);
  rnd().queued.insert(rnd().queued.end(), bytes.begin(), bytes.end());
}

void* percpu_alloc(size_t size) {
  // Rounds up to a multiple of 64: 65 becomes 128. Size 0 stays 0 and is replaced by 64 below, so
  // that even an empty area has a range to look up.
  const size_t stride = (size + 63) & ~size_t{63};
  void* p = std::calloc(kCpus, stride ? stride : 64);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(pc_mu);
  pc_generation.fetch_add(1, std::memory_order_release);
  areas()[reinterpret_cast<uintptr_t>(p)] = {stride ? stride : 64};
  return p;
}

void percpu_free(void* p) {
  if (!p) return;
  std::lock_guard<std::mutex> g(pc_mu);
  pc_generation.fetch_add(1, std::memory_order_release);
  // Only the exact pointer from percpu_alloc is a key; another one is reported and not freed.
  if (!areas().erase(reinterpret_cast<uintptr_t>(p))) {
    violation("percpu_free(%p): not a per-CPU area", p);
    return;
  }
  std::free(p);
}

}  // namespace modhost

extern "C" {

const u8 kcore_byte_rev_table[256] = {
#define R(i) make_rev_table()[i]
#define R8(i) \
  R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i)                                                      \
  R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), \
      R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Does no inversion before or after; that is left to the caller. The result for one piece can
// therefore be passed as crc for the next.
u32 kcore_crc32_le(u32 crc, const unsigned char* p, size_t len) {
  while (len--) crc = (crc >> 8) ^ kCrcTable[(crc ^ *p++) & 0xff];
  return crc;
}

// Queued bytes go out first and leave the generator untouched: with two queued, a request for four
// gives those two and then two generated ones.
void kcore_get_random_bytes(void* buf, size_t len) {
  auto& r = rnd();
  std::lock_guard<std::mutex> g(r.mu);
  u8* out = static_cast<u8*>(buf);
  for (size_t i = 0; i < len; ++i) {
    if (!r.queued.empty()) {
      out[i] = r.queued.front();
      r.queued.pop_front();
      continue;
    }
    r.state ^= r.state << 13;
    r.state ^= r.state >> 7;
    r.state ^= r.state << 17;
    out[i] = static_cast<u8>(r.state >> 24);
  }
}

const kernel_param_ops kcore_param_ops_int = {0, 0, param_set_int,
                                              param_get_int, nullptr};

unsigned int kcore_nr_cpu_ids = modhost::kCpus;

void* kcore___this_cpu_ptr(const void* pcp) {
  return kcore___per_cpu_ptr(pcp, modhost::current_cpu());
}

// With stride 64, CPU 3's copy lies 192 bytes after pcp. A bad CPU or pointer is reported and pcp
// comes back unchanged.
void* kcore___per_cpu_ptr(const void* pcp, int cpu) {
  uintptr_t base;
  size_t stride;
  if (cpu < 0 || cpu >= modhost::kCpus) {
    modhost::violation("per_cpu_ptr for CPU %d", cpu);
    return const_cast<void*>(pcp);
  }
  if (!find_area(pcp, &base, &stride)) {
    modhost::violation("per-CPU access through %p, not a per-CPU area", pcp);
    return const_cast<void*>(pcp);
  }
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(pcp) +
                                 stride * static_cast<unsigned>(cpu));
}

int kcore___smp_processor_id(void) { return modhost::current_cpu(); }

}  // extern "C"
