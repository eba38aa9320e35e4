// Checks shared by the boot tests: the stub's console report and the probe's
// view of the hand-off.
#pragma once

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "probe_report.h"
#include "qemu_boot.h"

namespace boot_test {

using qemu_harness::sha256_hex;

inline constexpr int PROBE_PASSED = 33;  // isa-debug-exit (0x10 << 1) | 1

inline std::string hex16(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", v);
  return buf;
}

// Index of the first line at or after from that starts with prefix, or -1.
inline int find_line(const std::vector<std::string>& lines,
                     const std::string& prefix, int from = 0) {
  for (int i = from; i < int(lines.size()); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return -1;
}

// The value after prefix on the first line that starts with it.
inline unsigned long long line_value(const BootResult& r,
                                     const std::string& prefix) {
  int i = find_line(r.lines, prefix);
  if (i < 0) {
    ADD_FAILURE() << "no line starts with \"" << prefix << "\"\n" << r.serial;
    return ~0ull;
  }
  return std::strtoull(r.lines[i].c_str() + prefix.size(), nullptr, 16);
}

// The stub's report of one boot, in order, with the build's values; output
// is the output address the stub was given. Returns the entry offset.
inline unsigned long long expect_stub_report(
    const BootResult& r, unsigned long long output,
    const std::string& image = built_image()) {
  auto facts = image_facts(image);
  const unsigned long long destination =
      output + facts["init_size"] - facts["stub_memory_span"];
  const std::vector<std::pair<std::string, unsigned long long>> diag = {
      {"input_data: ", destination + facts["payload_offset"]},
      {"input_len: ", facts["input_len"]},
      {"output: ", output},
      {"output_len: ", facts["output_len"]},
      {"kernel_total_size: ", facts["kernel_total_size"]},
      {"needed_size: ", facts["needed_size"]},
  };
  int at = find_line(r.lines, "early console in extract_kernel");
  EXPECT_GE(at, 0) << r.serial;
  if (at < 0) return ~0ull;
  for (const auto& [label, value] : diag) {
    ++at;
    EXPECT_LT(at, int(r.lines.size()));
    if (at >= int(r.lines.size())) return ~0ull;
    EXPECT_EQ(r.lines[at], label + hex16(value)) << r.serial;
  }
  ++at;
  EXPECT_EQ(r.lines[at].rfind("trampoline_32bit: 0x", 0), 0u) << r.serial;
  EXPECT_EQ(r.lines[at + 1], "");
  int dec = find_line(r.lines, "Decompressing Korvo... ", at);
  EXPECT_GE(dec, 0) << r.serial;
  if (dec < 0) return ~0ull;
  // Without EFI information the unaccepted-memory lookup says so first.
  std::string d = r.lines[dec];
  const std::string no_efi =
      "Decompressing Korvo... No EFI environment detected.";
  if (d == no_efi && dec + 1 < int(r.lines.size()))
    d = "Decompressing Korvo... " + r.lines[++dec];
  EXPECT_TRUE(d == "Decompressing Korvo... Parsing ELF... No relocation "
                   "needed... done." ||
              d == "Decompressing Korvo... Parsing ELF... Performing "
                   "relocations... done.")
      << d;
  const std::string boot = "Booting the kernel (entry_offset: 0x";
  EXPECT_EQ(r.lines[dec + 1].rfind(boot, 0), 0u) << r.serial;
  EXPECT_EQ(r.lines[dec + 1].substr(r.lines[dec + 1].size() - 2), ").");
  return std::strtoull(r.lines[dec + 1].c_str() + boot.size(), nullptr, 16);
}

// The probe ran, found the hand-off state of the boot-protocol entries (the
// image's code selector, null data selectors, no interrupt table, a 16-byte
// aligned stack) and no error of its own.
inline void expect_probe_handoff(const BootResult& r,
                                 unsigned long long boot_params) {
  ASSERT_TRUE(r.probe_reached()) << r.serial;
  EXPECT_EQ(r.exit_status, PROBE_PASSED) << r.serial;
  EXPECT_EQ(r.num("rsi"), boot_params);
  EXPECT_EQ(r.num("cs"), 0x10u);
  for (const char* data_segment : {"ds", "es", "ss", "fs", "gs"})
    EXPECT_EQ(r.num(data_segment), 0u) << data_segment;
  EXPECT_EQ(r.num("rsp") % 16, 0u);
  EXPECT_EQ(r.num("rflags_if"), 0u);
  EXPECT_EQ(r.num("idtr_limit"), 0u);
  EXPECT_EQ(r.num("idtr_base"), 0u);
  EXPECT_EQ(r.probe.at("reloc"), "ok");
  EXPECT_EQ(r.probe.at("blob"), "ok");
  EXPECT_EQ(r.num("errors"), 0u) << r.serial;
}

}  // namespace boot_test
