// Boots that must stop: a corrupted payload, a processor the image cannot
// run on, and the NMI the stub counts instead of dying of it.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "boot_checks.h"
#include "qemu_machine.h"

namespace boot_test {
namespace {

using namespace std::chrono_literals;

// Ends a boot once the processor sits halted: notes where and the
// machine's run state, then quits QEMU. With after given, it looks only
// once the serial output holds that text. The registers are read every
// 20 ms, the boot's time limit bounds the wait.
struct HaltWatch {
  explicit HaltWatch(std::string after_text = {})
      : after(std::move(after_text)) {}

  std::string after;
  std::optional<qemu_harness::HaltedCpu> cpu;
  std::string status;  // query-status at the halt

  std::function<bool(Qmp&, const std::function<std::string()>&)> watch() {
    return [this, next = qemu_harness::Clock::now()](
               Qmp& qmp, const std::function<std::string()>& serial) mutable {
      if (qemu_harness::Clock::now() < next) return false;
      next = qemu_harness::Clock::now() + 20ms;
      if (!after.empty() && serial().find(after) == std::string::npos)
        return false;
      cpu = qmp.halted_cpu();
      if (!cpu) return false;
      status = qmp.query_status();
      qmp.quit();
      return true;
    };
  }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of the image whose first deflate block has the reserved block
// type: the inflater must refuse it.
TEST(BootFailure, CorruptedPayloadHaltsWithMessage) {
  std::string image = read_all(built_image());
  auto facts = image_facts();
  const size_t deflate_start =
      facts["pm_offset"] + facts["payload_offset"] + 10;  // after gzip header
  ASSERT_LT(deflate_start, image.size());
  ASSERT_EQ(static_cast<unsigned char>(
                image[facts["pm_offset"] + facts["payload_offset"]]),
            0x1fu);
  image[deflate_start] = char(image[deflate_start] | 0x06);
  const std::string patched = scratch_path("bootimage.corrupt");
  std::ofstream(patched, std::ios::binary) << image;

  BootSpec spec = boot_spec("entry=32", "nokaslr earlyprintk=serial");
  spec.image = patched;
  spec.timeout = 60s;
  HaltWatch halt(" -- System halted");
  spec.watch = halt.watch();
  BootResult r = run_boot(spec);
  std::remove(patched.c_str());
  // Halted with interrupts off: nothing can follow what was printed.
  ASSERT_TRUE(halt.cpu) << "no halt after the message; exit status "
                        << r.exit_status.value_or(-1) << "\n"
                        << r.serial;
  EXPECT_FALSE(halt.cpu->interrupts);
  EXPECT_FALSE(r.probe_reached()) << r.serial;
  EXPECT_TRUE(r.has("uncompression error")) << r.serial;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), " -- System halted") << r.serial;
  EXPECT_EQ(find_line(r.lines, "Booting the kernel"), -1);
}

// A processor without long mode, SSE2 or PAE: the 32-bit entry halts at
// once, before any console exists, so nothing at all is printed.
class BootUnsupportedCpu : public ::testing::TestWithParam<const char*> {};

TEST_P(BootUnsupportedCpu, HaltsSilently) {
  BootSpec spec = boot_spec("entry=32", "earlyprintk=serial");
  spec.cpu = GetParam();
  spec.timeout = 60s;
  HaltWatch halt;
  spec.watch = halt.watch();
  BootResult r = run_boot(spec);
  ASSERT_TRUE(halt.cpu) << "no halt; exit status " << r.exit_status.value_or(-1)
                        << "\n"
                        << r.serial;
  EXPECT_EQ(r.serial, "");
  EXPECT_NE(halt.status.find(R"("status": "running")"), std::string::npos)
      << halt.status;
  // For good, inside the image as loaded at 0x100000.
  EXPECT_FALSE(halt.cpu->interrupts);
  EXPECT_GE(halt.cpu->ip, 0x100000u);
  EXPECT_LT(halt.cpu->ip, 0x100000u + image_facts()["stub_memory_span"]);
}

INSTANTIATE_TEST_SUITE_P(Cpus, BootUnsupportedCpu,
                         ::testing::Values("qemu32", "486", "qemu64,-lm",
                                           "qemu64,-sse2", "qemu64,-pae"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

// An NMI during decompression is counted and reported after the "Booting
// the kernel" line; the boot goes on. The machine is stopped once the
// decompression has begun, and the NMI is injected only when it has not
// ended yet (soon after, the stub unloads its interrupt table).
TEST(BootNmi, SpuriousNmiDuringExtractionIsCounted) {
  bool injected = false;
  BootResult r;
  for (int attempt = 0; attempt < 6 && !injected; ++attempt) {
    BootSpec spec = boot_spec("entry=32", "nokaslr earlyprintk=serial");
    spec.watch = [&](Qmp& qmp, const std::function<std::string()>& serial) {
      if (serial().find("Decompressing Korvo... ") == std::string::npos)
        return false;
      qmp.stop();
      if (serial().find(" done.") == std::string::npos) {
        qmp.inject_nmi();
        injected = true;
      }
      qmp.cont();
      return true;
    };
    r = run_boot(spec);
  }
  ASSERT_TRUE(injected) << "the NMI never landed inside extraction";
  int boot_line = find_line(r.lines, "Booting the kernel");
  ASSERT_GE(boot_line, 0) << r.serial;
  EXPECT_EQ(r.lines[size_t(boot_line) + 1], "Spurious early NMIs ignored: 1")
      << r.serial;
  expect_probe_handoff(r, 0x10000);
}

}  // namespace
}  // namespace boot_test
