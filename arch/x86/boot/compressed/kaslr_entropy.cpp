// The 64-bit random value behind every randomised placement: a hash of the
// build banner and the boot parameter page, mixed with RDRAND and the
// time-stamp counter, or with the i8254 timer when neither gave anything,
// folded once with a multiply.
#include "build_banner.h"
#include "cmdline.h"
#include "cpu_capabilities.h"
#include "early_console.h"
#include "hw/cpu.h"
#include "hw/io.h"
#include "kaslr.h"
#include "kaslr_internal.h"

namespace {

constexpr u64 ENTROPY_FOLD_MULTIPLIER = 0x5d6008cbf3848dd3;
constexpr int RDRAND_TRIES = 10;

constexpr size_t BOOT_PARAMS_PAGE_WORDS = 4096 / 8;

// i8254: mode/command port and counter 0's data port.
constexpr u16 I8254_PORT_MODE = 0x43;
constexpr u16 I8254_PORT_COUNTER0 = 0x40;
// Read-back command: latch count and status of counter 0.
constexpr u8 I8254_READBACK_COUNTER0 = 0xc2;
// Status bit: the count has not been loaded into the counter yet.
constexpr u8 I8254_STATUS_NULL_COUNT = 0x40;
// A timer clears the null-count bit within one input clock. Where no timer
// answers (a port that reads all ones) the read-back would never settle;
// after this many tries the last count read is taken as it is.
constexpr int I8254_READBACK_TRIES = 1000;

u64 load_le64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v |= u64(p[i]) << (8 * i);
  return v;
}

u64 mix_word(u64 hash, u64 word) { return ((hash >> 7) | (hash << 57)) ^ word; }

// The timer through the console's port hooks; the UEFI road leaves them
// unset and reaches the ports directly.
u8 timer_read8(u16 port) {
  return io_port_hooks.read8 ? io_port_hooks.read8(port) : hw::inb(port);
}
void timer_write8(u8 value, u16 port) {
  if (io_port_hooks.write8)
    io_port_hooks.write8(value, port);
  else
    hw::outb(port, value);
}

u16 i8254_read_counter0() {
  u8 low = 0, high = 0;
  for (int tries = 0; tries < I8254_READBACK_TRIES; ++tries) {
    timer_write8(I8254_READBACK_COUNTER0, I8254_PORT_MODE);
    const u8 status = timer_read8(I8254_PORT_COUNTER0);
    low = timer_read8(I8254_PORT_COUNTER0);
    high = timer_read8(I8254_PORT_COUNTER0);
    if (!(status & I8254_STATUS_NULL_COUNT)) break;
  }
  return static_cast<u16>((u16(high) << 8) | low);
}

void report(const char* purpose, const char* text) {
  if (purpose) econ_write(text);
}

}  // namespace

u64 kaslr_seed_hash(const char* banner, u32 banner_words, const void* page) {
  u64 hash = 0;
  const u8* b = reinterpret_cast<const u8*>(banner);
  for (u32 i = 0; i < banner_words; ++i)
    hash = mix_word(hash, load_le64(b + 8 * i));
  // Without a record the page counts as zeros rather than being read at 0.
  const u8* p = static_cast<const u8*>(page);
  for (size_t i = 0; i < BOOT_PARAMS_PAGE_WORDS; ++i)
    hash = mix_word(hash, p ? load_le64(p + 8 * i) : 0);
  return hash;
}

u64 kaslr_fold(u64 hash) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(hash) * ENTROPY_FOLD_MULTIPLIER;
  return static_cast<u64>(product) + static_cast<u64>(product >> 64);
}

u64 kaslr_get_random_long(const char* purpose) {
  u64 hash = kaslr_seed_hash(build_banner, build_banner_hashed_words,
                             active_boot_params);
  bool have_random = false;

  if (purpose) {
    econ_write(purpose);
    econ_write(" KASLR using");
  }

  if (cpu_feature_present(CPU_FEATURE_RDRAND)) {
    report(purpose, " RDRAND");
    for (int i = 0; i < RDRAND_TRIES; ++i) {
      unsigned long value;
      if (hw::rdrand(&value)) {
        hash ^= value;
        have_random = true;
        break;
      }
    }
  }

  if (cpu_feature_present(CPU_FEATURE_TSC)) {
    report(purpose, " RDTSC");
    hash ^= hw::rdtsc();
    have_random = true;
  }

  if (!have_random) {
    report(purpose, " i8254");
    hash ^= i8254_read_counter0();
  }

  hash = kaslr_fold(hash);
  report(purpose, "...\n");
  return hash;
}
