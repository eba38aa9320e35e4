// Virtual time: busy waits advance it at once (nothing sleeps); the tick
// counter follows it at 1000 ticks per second.
#include <atomic>

#include "kcore/delay.h"
#include "model.h"

namespace {

// The tick counter starts close to a 32-bit wrap, so code that compares
// ticks without the wrap-safe macros shows it soon.
constexpr unsigned long kInitialJiffies =
    static_cast<unsigned long>(static_cast<unsigned int>(-300 * HZ));

std::atomic<uint64_t> ns{0};
std::atomic<uint64_t> udelay_ns{0};

void update_jiffies() { kcore_jiffies = kInitialJiffies + ns.load() / 1000000; }

struct Registration {
  Registration() {
    modhost::on_reset([] {
      ns = 0;
      udelay_ns = 0;
      update_jiffies();
    });
  }
} registration;

}  // namespace

extern "C" {

volatile unsigned long kcore_jiffies = kInitialJiffies;

void kcore___const_udelay(unsigned long xloops) {
  // xloops = microseconds * 4295 (2^32 / 10^6, rounded up), so a whole
  // number of microseconds comes back exactly.
  const uint64_t d = static_cast<uint64_t>(
      static_cast<unsigned __int128>(xloops) * 1000u / 4295u);
  udelay_ns += d;
  modhost::advance_ns(d);
}

}  // extern "C"

namespace modhost {

uint64_t now_ns() { return ns.load(); }
void advance_ns(uint64_t d) {
  ns += d;
  update_jiffies();
}
unsigned long jiffies() { return kcore_jiffies; }
uint64_t udelay_total_ns() { return udelay_ns.load(); }

}  // namespace modhost
