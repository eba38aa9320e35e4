// Packets per second through the dummy module's transmit operation, loaded
// in the module host, with 1, 2, 4 and 8 sending threads, each on its own
// CPU, and how throughput scales against one thread; and devices named per
// second with 1 000, 4 000 and 32 000 of them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kcore/net/net.h"
#include "kcore/net_model.h"
#include "modhost.h"

namespace {

net_device* g_dev = nullptr;

// The stack's side (making the packet) and the module's (counting and
// freeing it), one packet at a time.

// 1, 2, 4 and 8 sending threads, three runs each, on the wall clock.
void thread_sweep(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4, 8}) b->Threads(threads);
  b->UseRealTime()->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
}

void BM_DummyXmit(benchmark::State& state) {
  modhost::set_current_cpu(state.thread_index());
  net_device* dev = g_dev;
  auto xmit = dev->netdev_ops->ndo_start_xmit;
  for (auto _ : state) {
    sk_buff* skb = modhost::net::alloc_skb(dev, 64);
    benchmark::DoNotOptimize(xmit(skb, dev));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DummyXmit)->Apply(thread_sweep);

// The module's side alone: packets are made in batches outside the timed
// part, then sent back to back.
void BM_DummyXmitBatched(benchmark::State& state) {
  constexpr int kBatch = 256;
  modhost::set_current_cpu(state.thread_index());
  net_device* dev = g_dev;
  auto xmit = dev->netdev_ops->ndo_start_xmit;
  sk_buff* batch[kBatch];
  int next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (sk_buff*& skb : batch) skb = modhost::net::alloc_skb(dev, 64);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(xmit(batch[next++], dev));
  }
  for (; next < kBatch; ++next) modhost::net::free_skb(batch[next]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DummyXmitBatched)->Apply(thread_sweep);

// Devices named per second when that many are made through the dummy
// module's link kind ("dummy%d", each the lowest free number) next to the
// one loading made; they are deleted again outside the timed part.
void BM_DummyNaming(benchmark::State& state) {
  const int count = int(state.range(0));
  std::vector<net_device*> made(size_t(count), nullptr);
  for (auto _ : state) {
    for (net_device*& dev : made)
      if (modhost::net::create_link("dummy", {}, &dev) != 0) {
        state.SkipWithError("create_link failed");
        break;
      }
    state.PauseTiming();
    for (net_device*& dev : made) {
      if (dev) modhost::net::delete_link(dev);
      dev = nullptr;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DummyNaming)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Keeps the console output and remembers, for the transmit benchmarks by
// thread count, packets per
// second of wall-clock time and the CPU time one packet cost. On a loaded
// machine the threads do not all run at once, so the wall-clock speed-up
// understates what the code allows; the CPU cost per packet shows what
// the senders cost each other (1.00 = nothing).
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The median of the repetitions, or the single run.
      if (r.error_occurred || !r.run_name.args.empty()) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
        continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      Figures& f = figures_[r.run_name.function_name][int(r.threads)];
      f.rate = it->second.value;
      f.cpu_ns = r.GetAdjustedCPUTime();  // ns per packet
    }
  }
  void PrintScaling() const {
    for (const auto& [name, by_threads] : figures_) {
      auto one = by_threads.find(1);
      if (one == by_threads.end() || one->second.rate <= 0) continue;
      const Figures& base = one->second;
      std::printf(
          "\n%s\nthreads  packets/s    speed-up  of linear  CPU ns/packet  "
          "CPU cost vs 1 thread\n",
          name.c_str());
      for (const auto& [threads, f] : by_threads)
        std::printf("%7d  %11.0f  %8.2f  %9.2f  %13.1f  %8.2f\n", threads,
                    f.rate, f.rate / base.rate, f.rate / base.rate / threads,
                    f.cpu_ns, f.cpu_ns / base.cpu_ns);
    }
  }

 private:
  struct Figures {
    double rate = 0;
    double cpu_ns = 0;
  };
  std::map<std::string, std::map<int, Figures>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  modhost::reset();
  modhost::LoadResult r = modhost::load(DUMMY_KO, {"numdummies=1"});
  if (!r.module) {
    std::fprintf(stderr, "loading %s: %s\n", DUMMY_KO, r.message.c_str());
    return 1;
  }
  g_dev = modhost::net::find_device("dummy0");
  if (!g_dev) return 1;

  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintScaling();

  const rtnl_link_stats64 s = modhost::net::get_stats64(g_dev);
  std::printf("counted %llu packets, %llu bytes\n",
              static_cast<unsigned long long>(s.tx_packets),
              static_cast<unsigned long long>(s.tx_bytes));
  modhost::unload_all();
  benchmark::Shutdown();
  return 0;
}
