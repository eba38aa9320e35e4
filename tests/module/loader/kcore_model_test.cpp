// The kernel-core model the module host links modules against: its answers
// (against independent oracles where they exist: the C library's snprintf
// and sscanf, zlib's CRC-32) and its checks of interface misuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kcore/crc32.h"
#include "kcore/delay.h"
#include "kcore/idr.h"
#include "kcore/ioport.h"
#include "kcore/irq.h"
#include "kcore/moduleparam.h"
#include "kcore/mutex.h"
#include "kcore/percpu.h"
#include "kcore/printk.h"
#include "kcore/slab.h"
#include "kcore/spinlock.h"
#include "kcore/string.h"
#include "modhost.h"

namespace {

// Each test runs between two resets of the model's global state, so locks, interrupt lines, log
// entries and virtual time do not leak from one test to the next. Misuse of an interface is
// recorded as text instead of stopping the program; a test commits it on purpose, then collects
// the record with take_violations() or one_violation().
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { modhost::reset(); }
  void TearDown() override { modhost::reset(); }
  // The violations recorded since the last call, then cleared.
  std::vector<std::string> take_violations() {
    auto v = modhost::violations();
    modhost::clear_violations();
    return v;
  }
  // Demands exactly one record, so a leftover from an earlier step fails as well as a missing one.
  // The list is cleared even when the text does not match.
  bool one_violation(const std::string& needle) {
    auto v = take_violations();
    return v.size() == 1 && v[0].find(needle) != std::string::npos;
  }
};

TEST_F(ModelTest, FormatterMatchesCLibrary) {
  char ours[256], theirs[256];
// A macro passes the same arguments to both formatters and keeps the line of the failing call in
// the report. The arguments are evaluated twice, so they must have no side effects, and the output
// must fit in 256 bytes because kcore_sprintf takes no size.
#define SAME(...)                                              \
  do {                                                         \
    int n = kcore_sprintf(ours, __VA_ARGS__);                  \
    int m = std::snprintf(theirs, sizeof theirs, __VA_ARGS__); \
    EXPECT_STREQ(ours, theirs);                                \
    EXPECT_EQ(n, m);                                           \
  } while (0)
  SAME("%d\n", -17);
  SAME("%5d|%-5d|%05d", 42, 42, 42);
  SAME("%u %x %X %#x %o", 4000000000u, 0xbeefu, 0xbeefu, 0x10u, 8u);
  // Width counts the 0x prefix but precision counts digits: the value 5 prints as 0x5, then as
  // 0x05.
  SAME("%#2x %#2.2x", 0x5u, 0x5u);
  SAME("%ld %lu %lx", -1L, ~0UL, 0x123456789abUL);
  SAME("%zu %zd", sizeof(long), static_cast<ssize_t>(-4));
  SAME("%lld %llu", -5LL, 6ULL);
  SAME("%s|%10s|%-4s|%.2s", "abc", "right", "l", "trunc");
  SAME("%c%c %% %*d %.*d", 'o', 'k', 6, 1, 3, 7);
  // The values are too large on purpose: 300 cut to a byte is 44, and 70000 cut to a short is
  // 4464.
  SAME("%hhu %hd", 300, 70000);
#undef SAME
  // These are kernel extensions that snprintf does not share, so the expected text is written out.
  const unsigned char mac[6] = {0x02, 0, 0x5e, 0x10, 0xff, 1};
  kcore_sprintf(ours, "%pM %pm", mac, mac);
  EXPECT_STREQ(ours, "02:00:5e:10:ff:01 02005e10ff01");
}

TEST_F(ModelTest, TextHelpers) {
  int a = 0, b = 0;
  // The empty string must give 0, where the C library's sscanf would return EOF.
  struct {
    const char* in;
    int fields;
  } scans[] = {{"12", 1}, {"0x1f", 1}, {"abc", 0}, {"", 0}, {"7 9", 2}};
  for (const auto& s : scans) {
    SCOPED_TRACE(s.in);
    EXPECT_EQ(kcore_sscanf(s.in, "%d %d", &a, &b), s.fields);
  }
  char dst[8];
  EXPECT_EQ(kcore_sized_strscpy(dst, "short", sizeof dst), 5);
  EXPECT_STREQ(dst, "short");
  // Eight characters and the terminator need nine bytes. The copy is cut to seven characters,
  // stays terminated, and the error tells the caller of the loss.
  EXPECT_EQ(kcore_sized_strscpy(dst, "exactly8", sizeof dst), -E2BIG);
  EXPECT_STREQ(dst, "exactly");
  // With size 0 there is no room even for the terminator.
  EXPECT_EQ(kcore_sized_strscpy(dst, "x", 0), -E2BIG);
  EXPECT_EQ(kcore_strnlen("abcdef", 4), 4u);
  char buf[4];
  // kcore_snprintf returns the length the full text would have had, 5, while kcore_scnprintf
  // returns the 3 characters that were stored beside the terminator.
  EXPECT_EQ(kcore_snprintf(buf, sizeof buf, "%d", 12345), 5);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(kcore_scnprintf(buf, sizeof buf, "%d", 12345), 3);
  char over[8] = "abcdefg";
  // Source bytes 0 to 3 and destination bytes 1 to 4 share three bytes, which memcpy does not
  // allow.
  kcore_memcpy(over + 1, over, 4);
  EXPECT_TRUE(one_violation("overlapping"));
}

TEST_F(ModelTest, Crc32AndBitReversal) {
  const unsigned char data[] = "The quick brown fox jumps over the lazy dog";
  // Leaves out the terminating null, which is not part of the checksummed text.
  const size_t n = sizeof data - 1;
  // zlib's CRC-32 inverts before and after; crc32_le does neither.
  EXPECT_EQ(kcore_crc32_le(0xffffffffu, data, n) ^ 0xffffffffu,
            static_cast<u32>(crc32(0, data, static_cast<uInt>(n))));
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (i & (1 << bit)) r |= 0x80 >> bit;
    // The expected value is built bit by bit: 6 has bits 1 and 2 set, which become 0x40 and 0x20,
    // so r is 0x60.
    EXPECT_EQ(kcore_byte_rev_table[i], r) << i;
  }
  EXPECT_EQ(bitrev32(0x00000001u), 0x80000000u);
  // Reversal swaps the byte order as well as the bits in each byte: 0x78 becomes 0x1e and moves to
  // the front, and 0x12 becomes 0x48 at the end.
  EXPECT_EQ(bitrev32(0x12345678u), 0x1e6a2c48u);
}

TEST_F(ModelTest, AllocationFailureInjectionAndFrees) {
  // The second allocation from here on fails, and just that one; the third succeeds again.
  modhost::fail_allocation(2);
  void* a = kmalloc(8, GFP_KERNEL);
  void* b = kzalloc(8, GFP_KERNEL);
  void* c = kzalloc(8, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(static_cast<u8*>(c)[7], 0);
  EXPECT_EQ(static_cast<u8*>(a)[0], 0xa5);  // not zeroed: poisoned
  EXPECT_EQ(modhost::live_allocations(), 2u);
  kcore_kfree(a);
  kcore_kfree(c);
  // Freeing null is allowed and must leave no violation.
  kcore_kfree(nullptr);
  EXPECT_EQ(modhost::live_allocations(), 0u);
  EXPECT_TRUE(take_violations().empty());
  // A second free of the same pointer is recorded as misuse, since the model no longer lists it as
  // live.
  kcore_kfree(a);
  EXPECT_TRUE(one_violation("not a live allocation"));
}

TEST_F(ModelTest, SpinlocksCheckTheirUse) {
  DEFINE_SPINLOCK(l);
  unsigned long flags;
  EXPECT_TRUE(modhost::local_irqs_enabled());
  spin_lock_irqsave(&l, flags);
  EXPECT_TRUE(modhost::lock_held(&l));
  EXPECT_TRUE(modhost::lock_held_by_me(&l));
  EXPECT_FALSE(modhost::local_irqs_enabled());
  EXPECT_TRUE(modhost::in_atomic());
  spin_unlock_irqrestore(&l, flags);
  EXPECT_TRUE(modhost::local_irqs_enabled());
  EXPECT_FALSE(modhost::lock_held(&l));
  EXPECT_TRUE(take_violations().empty());

  spin_lock(&l);
  // Taking a held spinlock again would hang a real CPU; the model records it and returns, so the
  // test can go on.
  spin_lock(&l);
  EXPECT_TRUE(one_violation("already held"));
  spin_unlock(&l);
  spin_unlock(&l);
  EXPECT_TRUE(one_violation("not held"));
  // The surplus lock and unlock must not unbalance the preemption count.
  EXPECT_EQ(modhost::preempt_count(), 0);
}

TEST_F(ModelTest, MutexesCheckTheirUse) {
  // Zeroed memory does not count as an initialised mutex; mutex_init() has to run first, as it
  // does below.
  mutex m{};
  kcore_mutex_lock(&m);
  EXPECT_TRUE(one_violation("never initialised"));
  mutex_init(&m);
  kcore_mutex_lock(&m);
  EXPECT_TRUE(modhost::lock_held(&m));
  kcore_mutex_lock(&m);
  EXPECT_TRUE(one_violation("already held"));
  kcore_mutex_unlock(&m);
  EXPECT_FALSE(modhost::lock_held(&m));
  kcore_mutex_unlock(&m);
  EXPECT_TRUE(one_violation("not held"));
  // A sleeping lock where sleeping is not allowed.
  DEFINE_SPINLOCK(s);
  spin_lock(&s);
  kcore_mutex_lock(&m);
  EXPECT_TRUE(one_violation("atomic context"));
  kcore_mutex_unlock(&m);
  spin_unlock(&s);
  // Disabled interrupts alone make the context atomic, with no lock held. GFP_KERNEL may sleep and
  // is recorded; GFP_ATOMIC may not and passes.
  local_irq_disable();
  void* p = kmalloc(4, GFP_KERNEL);
  EXPECT_TRUE(one_violation("kmalloc may sleep"));
  void* q = kmalloc(4, GFP_ATOMIC);
  EXPECT_TRUE(take_violations().empty());
  local_irq_enable();
  kcore_kfree(p);
  kcore_kfree(q);
}

// Handed to the handler as its device pointer, to carry settings in and observations out. The two
// context flags start at the opposite of what is expected, so a handler that never ran could not
// pass.
struct IrqProbe {
  int calls = 0;
  bool irqs_on_inside = true;
  bool in_atomic_inside = false;
  irqreturn_t answer = IRQ_HANDLED;
  bool disable_self = false;
};
irqreturn_t probe_handler(int irq, void* dev) {
  auto* p = static_cast<IrqProbe*>(dev);
  ++p->calls;
  p->irqs_on_inside = modhost::local_irqs_enabled();
  p->in_atomic_inside = modhost::in_atomic();
  // Disabling a line waits for its running handler, so doing it from that handler would wait for
  // itself. The enable that follows keeps the disable depth balanced.
  if (p->disable_self) {
    kcore_disable_irq(static_cast<unsigned>(irq));
    kcore_enable_irq(static_cast<unsigned>(irq));
  }
  return p->answer;
}

TEST_F(ModelTest, InterruptLines) {
  IrqProbe p;
  EXPECT_EQ(modhost::raise_irq(5), modhost::IrqResult::kNoHandler);
  ASSERT_EQ(request_irq(5, probe_handler, 0, "probe", &p), 0);
  // The first request did not ask for sharing, so the line is taken.
  EXPECT_EQ(request_irq(5, probe_handler, 0, "again", &p), -EBUSY);
  EXPECT_EQ(modhost::raise_irq(5), modhost::IrqResult::kHandled);
  EXPECT_EQ(p.calls, 1);
  EXPECT_FALSE(p.irqs_on_inside);
  EXPECT_TRUE(p.in_atomic_inside);
  EXPECT_TRUE(modhost::local_irqs_enabled());

  // Disables nest: two of them make depth 2, and after one enable the line is still off.
  kcore_disable_irq_nosync(5);
  kcore_disable_irq(5);
  EXPECT_EQ(modhost::irq_disable_depth(5), 2);
  EXPECT_EQ(modhost::raise_irq(5), modhost::IrqResult::kLineDisabled);
  kcore_enable_irq(5);
  EXPECT_EQ(modhost::raise_irq(5), modhost::IrqResult::kLineDisabled);
  kcore_enable_irq(5);
  p.answer = IRQ_NONE;
  EXPECT_EQ(modhost::raise_irq(5), modhost::IrqResult::kNone);
  // The two raises on the disabled line did not reach the handler, so the count is one from before
  // and one from the IRQ_NONE answer.
  EXPECT_EQ(p.calls, 2);
  EXPECT_TRUE(take_violations().empty());

  // The depth is already 0 here, so this enable has no partner.
  kcore_enable_irq(5);
  EXPECT_TRUE(one_violation("without a matching disable"));
  p.disable_self = true;
  modhost::raise_irq(5);
  EXPECT_TRUE(one_violation("from its own handler"));

  kcore_free_irq(5, &p);
  EXPECT_FALSE(modhost::irq_requested(5));
  kcore_free_irq(5, &p);
  EXPECT_TRUE(one_violation("no such handler"));
}

// disable_irq waits for a handler of the line running on another thread:
// it returns only once that handler has, and the line stays off after.
TEST_F(ModelTest, DisableIrqWaitsForAHandlerOnAnotherThread) {
  // The flags are atomic because three threads touch them. The object lives on the test's stack,
  // which is long enough since both threads are joined before the test returns.
  struct Gate {
    std::atomic<bool> entered{false}, release{false};
  } gate;
  auto blocking_handler = [](int, void* dev) -> irqreturn_t {
    auto* g = static_cast<Gate*>(dev);
    g->entered = true;
    while (!g->release) std::this_thread::yield();
    return IRQ_HANDLED;
  };
  // Asserted before a thread exists; an early return with a running thread would end the whole
  // program.
  ASSERT_EQ(request_irq(7, blocking_handler, 0, "gate", &gate), 0);
  std::thread device([] { modhost::raise_irq(7); });
  while (!gate.entered) std::this_thread::yield();

  std::atomic<bool> disabled{false};
  std::thread driver([&] {
    kcore_disable_irq(7);
    disabled = true;
  });
  // Given time to return, it must not while the handler runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // An expectation rather than an assertion, because returning here would destroy two unjoined
  // threads and leave the handler spinning.
  EXPECT_FALSE(disabled);
  gate.release = true;
  driver.join();
  device.join();
  EXPECT_TRUE(disabled);
  // The driver thread's disable outlives the thread and needs its own enable below.
  EXPECT_EQ(modhost::raise_irq(7), modhost::IrqResult::kLineDisabled);
  kcore_enable_irq(7);
  kcore_free_irq(7, &gate);
  EXPECT_TRUE(take_violations().empty());
}

TEST_F(ModelTest, VirtualTime) {
  // Jiffies are compared as differences, so the test does not depend on their starting value.
  const unsigned long j0 = kcore_jiffies;
  EXPECT_EQ(modhost::now_ns(), 0u);
  udelay(1);
  EXPECT_EQ(modhost::now_ns(), 1000u);
  udelay(25);
  EXPECT_EQ(modhost::now_ns(), 26000u);
  mdelay(25);
  EXPECT_EQ(modhost::now_ns(), 25026000u);
  // One jiffy is a millisecond: 25.026 ms have passed, which makes 25 whole ticks. The further
  // second below adds 1000.
  EXPECT_EQ(kcore_jiffies - j0, 25u);
  EXPECT_EQ(modhost::udelay_total_ns(), 25026000u);
  modhost::advance_ns(1000000000);
  EXPECT_EQ(kcore_jiffies - j0, 1025u);
  EXPECT_TRUE(time_after(kcore_jiffies, j0));
}

TEST_F(ModelTest, IdsAreLowestFree) {
  DEFINE_IDR(ids);
  int x;
  // Preloading disables preemption until idr_preload_end(), so the allocation in between uses
  // GFP_NOWAIT, which does not sleep.
  kcore_idr_preload(GFP_KERNEL);
  EXPECT_EQ(modhost::preempt_count(), 1);
  EXPECT_EQ(kcore_idr_alloc(&ids, &x, 0, 0, GFP_NOWAIT), 0);
  idr_preload_end();
  EXPECT_EQ(kcore_idr_alloc(&ids, &x, 0, 0, GFP_KERNEL), 1);
  EXPECT_EQ(kcore_idr_alloc(&ids, &x, 0, 0, GFP_KERNEL), 2);
  EXPECT_EQ(kcore_idr_remove(&ids, 0), &x);
  // Id 0 was just freed and is the lowest again. A null pointer may be stored and still takes up
  // an id.
  EXPECT_EQ(kcore_idr_alloc(&ids, nullptr, 0, 0, GFP_KERNEL), 0);
  // The end of the range is exclusive: 5 to 7 offers 5 and 6, and the third request finds no
  // space. An end of 0, as above, sets no such limit.
  EXPECT_EQ(kcore_idr_alloc(&ids, &x, 5, 7, GFP_KERNEL), 5);
  EXPECT_EQ(kcore_idr_alloc(&ids, &x, 5, 7, GFP_KERNEL), 6);
  EXPECT_EQ(kcore_idr_alloc(&ids, &x, 5, 7, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(kcore_idr_find(&ids, 6), &x);
  EXPECT_EQ(kcore_idr_remove(&ids, 3), nullptr);
  modhost::inject_error("idr_alloc", -ENOMEM);
  EXPECT_EQ(kcore_idr_alloc(&ids, &x, 0, 0, GFP_KERNEL), -ENOMEM);
  EXPECT_TRUE(take_violations().empty());
}

TEST_F(ModelTest, IoRegionLedger) {
  resource* a = request_region(0x300, 4, "chip0");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->start, 0x300u);
  // The end is inclusive: 0x300 + 4 - 1. A request at 0x303 therefore collides, while one at 0x304
  // fits right behind.
  EXPECT_EQ(a->end, 0x303u);
  EXPECT_EQ(request_region(0x303, 4, "overlap"), nullptr);
  // Four ports from 0xfffe would run to 0x10001, beyond the 16-bit port space.
  EXPECT_EQ(request_region(0xfffe, 4, "past the end"), nullptr);
  EXPECT_NE(request_region(0x304, 4, "chip1"), nullptr);
  ASSERT_EQ(modhost::io_regions().size(), 2u);
  EXPECT_EQ(modhost::io_regions()[1].name, "chip1");
  release_region(0x300, 4);
  ASSERT_EQ(modhost::io_regions().size(), 1u);
  EXPECT_EQ(modhost::io_regions()[0].start, 0x304u);
  EXPECT_TRUE(take_violations().empty());
  release_region(0x300, 4);
  EXPECT_TRUE(one_violation("no such region"));
  EXPECT_TRUE(modhost::log_contains("Trying to free nonexistent resource"));
}

TEST_F(ModelTest, IntParameters) {
  int v = 0;
  kernel_param kp{"v", nullptr, &kcore_param_ops_int, 0444, -1, 0, 0, &v};
  // The cases run in order on one variable. A rejected text must leave the old value, so the last
  // three still show the 3 set by "3\n". The prefix chooses the base, so "010" is octal 8, and a
  // trailing newline is accepted.
  struct {
    const char* text;
    int result;
    int value;
  } cases[] = {{"12", 0, 12},         {"-7", 0, -7},
               {"0x10", 0, 16},       {"010", 0, 8},
               {"3\n", 0, 3},         {"", -EINVAL, 3},
               {"12abc", -EINVAL, 3}, {"99999999999", -ERANGE, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kcore_param_ops_int.set(c.text, &kp), c.result);
    EXPECT_EQ(v, c.value);
  }
  char buf[32];
  EXPECT_EQ(kcore_param_ops_int.get(buf, &kp), 2);
  EXPECT_STREQ(buf, "3\n");
}

TEST_F(ModelTest, LogLevelsAndDebugRecords) {
  kcore__printk(KERN_ERR "bad %d\n", 1);
  kcore__printk("plain\n");
  kcore__printk(KERN_INFO "info\n");
  auto log = modhost::log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].level, 3);
  EXPECT_EQ(log[0].text, "bad 1\n");
  // No level prefix was given, so the default level 4 applies.
  EXPECT_EQ(log[1].level, 4);
  EXPECT_EQ(log[2].level, 6);
  modhost::clear_log();
  _ddebug rec{"m", "f", "file", "dbg %d\n", 1, 0};
  kcore___dynamic_pr_debug(&rec, "dbg %d\n", 5);
  EXPECT_TRUE(modhost::log().empty());  // off until switched on
  rec.flags = _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_STACK;
  kcore___dynamic_pr_debug(&rec, "dbg %d\n", 5);
  log = modhost::log();
  // The stack flag adds a second entry, the call trace, after the message itself.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 7);
  EXPECT_EQ(log[0].text, "dbg 5\n");
  EXPECT_NE(log[1].text.find("Call Trace"), std::string::npos);
}

TEST_F(ModelTest, PerCpuInstances) {
  // Two counters per CPU, with the second one used, so that pointers into the middle of an area
  // are tested and not just its start.
  auto* counters = static_cast<u64*>(modhost::percpu_alloc(2 * sizeof(u64)));
  ASSERT_NE(counters, nullptr);
  for (int cpu = 0; cpu < modhost::kCpus; ++cpu) {
    modhost::set_current_cpu(cpu);
    EXPECT_EQ(smp_processor_id(), cpu);
    u64* mine = this_cpu_ptr(counters + 1);
    *mine += static_cast<u64>(cpu + 1);
  }
  u64 sum = 0;
  for (int cpu = 0; cpu < modhost::kCpus; ++cpu)
    sum += *per_cpu_ptr(counters + 1, cpu);
  // CPU n adds n + 1 to its own copy, so the sum is 1 + 2 + ... + kCpus; a shared or misplaced
  // copy would break it.
  EXPECT_EQ(sum, static_cast<u64>(modhost::kCpus * (modhost::kCpus + 1) / 2));
  EXPECT_EQ(counters[1], 1u);  // CPU 0's instance is the family's pointer
  modhost::set_current_cpu(0);
  EXPECT_TRUE(take_violations().empty());
  // An ordinary stack variable has no per-CPU copies, and asking for one is recorded.
  u64 plain = 0;
  this_cpu_ptr(&plain);
  EXPECT_TRUE(one_violation("not a per-CPU area"));
  modhost::percpu_free(counters);
}

}  // namespace

namespace {

// Threads contending for one spinlock and one mutex exclude each other and
// leave no misuse behind.
TEST(ModelThreads, LocksExcludeAcrossThreads) {
  // A plain test without the fixture, so it resets the model itself at both ends.
  modhost::reset();
  DEFINE_SPINLOCK(s);
  mutex m;
  mutex_init(&m);
  // Plain integers on purpose: the locks are their sole protection, so a failure to exclude can
  // show up as lost counts.
  long spin_count = 0, mutex_count = 0;
  auto work = [&](int cpu) {
    modhost::set_current_cpu(cpu);
    for (int i = 0; i < 2000; ++i) {
      unsigned long flags;
      spin_lock_irqsave(&s, flags);
      // Reading and writing back in separate steps lets two threads inside the lock overwrite each
      // other's increment.
      long v = spin_count;
      spin_count = v + 1;
      spin_unlock_irqrestore(&s, flags);
      kcore_mutex_lock(&m);
      v = mutex_count;
      mutex_count = v + 1;
      kcore_mutex_unlock(&m);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  // Four threads with 2000 rounds each.
  EXPECT_EQ(spin_count, 8000);
  EXPECT_EQ(mutex_count, 8000);
  EXPECT_FALSE(modhost::lock_held(&s));
  EXPECT_TRUE(modhost::violations().empty());
  modhost::reset();
}

}  // namespace
