// Packets per second through the dummy module's transmit operation, loaded
// in the module host, with 1, 2, 4 and 8 sending threads, each on its own
// CPU. Prints how throughput scales against one thread.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "kcore/net/net.h"
#include "kcore/net_model.h"
#include "modhost.h"

namespace {

net_device* g_dev = nullptr;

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
BENCHMARK(BM_DummyXmit)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(0.5);

// Keeps the console output and remembers packets per second by thread
// count.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[int(r.threads)] = it->second.value;
    }
  }
  void PrintScaling() const {
    auto one = rate_.find(1);
    if (one == rate_.end() || one->second <= 0) return;
    std::printf("\nthreads  packets/s      speed-up  of linear\n");
    for (auto [threads, rate] : rate_)
      std::printf("%7d  %13.0f  %8.2f  %8.2f\n", threads, rate,
                  rate / one->second, rate / one->second / threads);
  }

 private:
  std::map<int, double> rate_;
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
