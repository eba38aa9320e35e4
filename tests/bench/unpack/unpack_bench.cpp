// Inflation speed of the image's unpacker, built with the image's code
// generation flags and its own zlib build, against the system's zlib inflating
// the same payload into the same buffer. Prints both rates and their ratio.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "payload_constants.h"
#include "stub_heap.h"
#include "unpack_core.h"

namespace {

// Times two ways of inflating one gzip payload into the same g_buffer: unpack_core_image and the
// system's zlib. load_payload must run before the benchmarks, since it fills the shared payload,
// buffer and size, and sets the payload constants for the unpacker. RateReporter collects the rate
// of each repetition while the benchmarks run, and main then reduces these to median and best
// figures and prints the ratios.
std::vector<u8> g_payload;
std::vector<u8> g_buffer;
u32 g_inflated = 0;

void die(const char* what) {
  std::fprintf(stderr, "unpack_bench: %s\n", what);
  std::exit(1);
}

// Error callback for unpack_core_image; it does not return, because die exits the program.
void on_gzip_error(const char* message) { die(message); }

void load_payload() {
  std::ifstream f(BENCH_PAYLOAD_PATH, std::ios::binary);
  g_payload.assign(std::istreambuf_iterator<char>(f),
                   std::istreambuf_iterator<char>());
  // 18 bytes is the smallest possible frame: a 10-byte gzip header and an 8-byte trailer.
  if (g_payload.size() < 18) die("payload missing: " BENCH_PAYLOAD_PATH);
  // The last four bytes of a gzip file hold the inflated length, which sizes the buffer for both
  // benchmarks.
  std::memcpy(&g_inflated, g_payload.data() + g_payload.size() - 4, 4);
  g_buffer.assign(g_inflated, 0);
  input_data = g_payload.data();
  input_len = static_cast<u32>(g_payload.size());
  output_len = g_inflated;
  // The single segment's size is the bss offset (program header at 0x40).
  z_stream s{};
  inflateInit2(&s, -15);
  // 256 bytes of output are enough to reach the size field at 0x60; inflate stops once this buffer
  // is full, so the rest of the payload is not unpacked here.
  std::vector<u8> head(0x100);
  s.next_in = g_payload.data() + 10;
  s.avail_in = static_cast<uInt>(g_payload.size() - 10);
  s.next_out = head.data();
  s.avail_out = static_cast<uInt>(head.size());
  inflate(&s, Z_NO_FLUSH);
  inflateEnd(&s);
  // 0x40 + 32 = 0x60 is the file size in the program header, which make_bench_payload sets equal
  // to the memory size.
  std::memcpy(&core_bss_offset, head.data() + 0x40 + 32, 8);
}

void BM_UnpackCoreImage(benchmark::State& state) {
  const u64 virt = KERNEL_LOAD_BASE + static_cast<u64>(state.range(0));
  for (auto _ : state) {
    // Repeated before every unpack and inside the timed loop, so its cost is part of the measured
    // rate.
    stub_heap_use_area();
    const u64 rc = unpack_core_image(g_buffer.data(), virt, on_gzip_error);
    if (rc == UNPACK_FAILED) die("unpack failed");
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          g_inflated);
}
// Argument: the relocation delta (0: no relocation pass).
BENCHMARK(BM_UnpackCoreImage)
    ->Arg(0)
    ->Arg(0x3200000)
    ->Unit(benchmark::kMillisecond);

void BM_SystemInflate(benchmark::State& state) {
  for (auto _ : state) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) die("inflateInit2");
    s.next_in = g_payload.data() + 10;
    // This count still includes the 8-byte trailer, which raw inflate leaves unread, so a good run
    // ends with Z_STREAM_END and not by running out of input.
    s.avail_in = static_cast<uInt>(g_payload.size() - 10);
    s.next_out = g_buffer.data();
    s.avail_out = g_inflated;
    int rc;
    do {
      rc = inflate(&s, Z_NO_FLUSH);
    } while (rc == Z_OK && s.avail_in != 0);
    // Output space is exactly g_inflated bytes; a stream that needs more ends the loop with an
    // error code and stops here.
    if (rc != Z_STREAM_END) die("system inflate failed");
    inflateEnd(&s);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          g_inflated);
}
BENCHMARK(BM_SystemInflate)->Unit(benchmark::kMillisecond);

// Console output as usual, plus every repetition's rate for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Skips aggregates such as mean and median, which would otherwise be counted as extra
      // samples.
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end())
        rates[r.benchmark_name()].push_back(it->second.value);
    }
  }
  // Keyed by full benchmark name, argument included, with one bytes-per-second value per
  // repetition.
  std::map<std::string, std::vector<double>> rates;
};

struct Rate {
  double median = 0, best = 0;
};

// Returns zeros for a benchmark that did not run, for example one filtered out on the command
// line. Works on a sorted copy; with an even count the median is the upper middle value, so four
// samples give the third smallest.
Rate rate_of(const RateReporter& r, const std::string& name) {
  auto it = r.rates.find(name);
  if (it == r.rates.end() || it->second.empty()) return {};
  std::vector<double> v = it->second;
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  load_payload();
  std::printf("payload: %u bytes inflated from %zu\n", g_inflated,
              g_payload.size());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double mb = 1e6;
  const Rate plain = rate_of(reporter, "BM_UnpackCoreImage/0");
  // The name carries the argument in decimal: 0x3200000 is 52428800. Changing the registered
  // argument without this string makes the lookup find nothing and yield zeros.
  const Rate reloc = rate_of(reporter, "BM_UnpackCoreImage/52428800");
  const Rate system = rate_of(reporter, "BM_SystemInflate");
  // Median and best of the repetitions (run with --benchmark_repetitions=N
  // on a quiet machine; the best run is the least disturbed one).
  if (plain.best > 0 && system.best > 0) {
    std::printf(
        "unpack_core_image, no relocation: %.1f MB/s median, %.1f best\n",
        plain.median / mb, plain.best / mb);
    std::printf(
        "unpack_core_image, relocated:     %.1f MB/s median, %.1f best\n",
        reloc.median / mb, reloc.best / mb);
    std::printf(
        "system zlib inflate:              %.1f MB/s median, %.1f best\n",
        system.median / mb, system.best / mb);
    // A ratio above 1 means unpack_core_image produced more bytes per second than the system's
    // zlib.
    std::printf(
        "ratio unpack/system: %.3f median, %.3f best "
        "(relocated: %.3f median, %.3f best)\n",
        plain.median / system.median, plain.best / system.best,
        reloc.median / system.median, reloc.best / system.best);
  }
  benchmark::Shutdown();
  return 0;
}
