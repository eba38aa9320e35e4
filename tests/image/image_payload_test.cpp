// The payload inflates to the kernel core's ELF file up to its last loaded
// byte, with the header's section fields zeroed, followed by its relocation
// table; the table must equal an extraction done here from readelf's
// listing of the same ELF file. Both built images: the build's and the one
// beside it (the plain core's, whose megabytes of non-loaded bytes must stay
// out, or the probe's); and a core packed here as code built with -fpie
// makes one, its references RIP-relative, with no 32-bit field at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

struct Table {
  std::vector<u32> f64, f32;
};

// The relocations readelf lists for the loaded sections: R_X86_64_64 into
// the 64-bit run, R_X86_64_32 and R_X86_64_32S into the 32-bit run,
// relocations against absolute symbols and against weak symbols that
// nothing defines (their fields hold 0, which does not move) left out.
Table readelf_table(const std::string& elf) {
  std::set<std::string> alloc, absolute;  // absolute: or weak, undefined
  {
    std::istringstream in(
        run(TEST_PROGRAM_READELF " -SW '" + elf + "'").output);
    std::string line;
    while (std::getline(in, line)) {
      auto lb = line.find(']');
      if (line.find('[') == std::string::npos || lb == std::string::npos)
        continue;
      std::istringstream f(line.substr(lb + 1));
      std::string name, type, addr, off, size, es, flg;
      if (f >> name >> type >> addr >> off >> size >> es >> flg &&
          flg.find('A') != std::string::npos)
        alloc.insert(name);
    }
  }
  {
    std::istringstream in(
        run(TEST_PROGRAM_READELF " -sW '" + elf + "'").output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string num, value, size, type, bind, vis, ndx, name;
      if (f >> num >> value >> size >> type >> bind >> vis >> ndx >> name &&
          (ndx == "ABS" || (ndx == "UND" && bind == "WEAK")))
        absolute.insert(name);
    }
  }
  Table t;
  std::istringstream in(run(TEST_PROGRAM_READELF " -rW '" + elf + "'").output);
  std::string line;
  bool take = false;
  while (std::getline(in, line)) {
    const std::string head = "Relocation section '.rela";
    if (line.rfind(head, 0) == 0) {
      std::string target = line.substr(head.size());
      target = target.substr(0, target.find('\''));
      take = alloc.count(target) > 0;
      continue;
    }
    if (!take) continue;
    std::istringstream f(line);
    std::string offset, info, type, value, name;
    if (!(f >> offset >> info >> type)) continue;
    if (type.rfind("R_X86_64_", 0) != 0) continue;
    f >> value >> name;
    if (absolute.count(name)) continue;
    const u32 low = u32(std::stoull(offset, nullptr, 16));
    if (type == "R_X86_64_64") t.f64.push_back(low);
    if (type == "R_X86_64_32" || type == "R_X86_64_32S") t.f32.push_back(low);
  }
  std::sort(t.f64.begin(), t.f64.end());
  std::sort(t.f32.begin(), t.f32.end());
  return t;
}

void check_payload(const std::string& payload, const std::string& core_path) {
  const bool probe = core_path == PROBE_CORE_PATH;
  const std::vector<u8> gz = read_bytes(payload);
  const std::vector<u8> core = payload_elf(read_bytes(core_path));
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz[3], 0) << "flags";
  EXPECT_EQ(le(gz, 4, 4), 0u) << "modification time";
  std::vector<u8> out = inflate_raw(&gz[10], gz.size() - 10, 1u << 30);
  // The trailer's ISIZE agrees with what inflated.
  EXPECT_EQ(le(gz, gz.size() - 4, 4), u32(out.size()));
  ASSERT_GT(out.size(), core.size());
  EXPECT_TRUE(std::equal(core.begin(), core.end(), out.begin()));

  // Decode the table after the ELF file: 0, 64-bit run, 0, 32-bit run.
  std::vector<u32> words;
  ASSERT_EQ((out.size() - core.size()) % 4, 0u);
  for (size_t at = core.size(); at < out.size(); at += 4)
    words.push_back(u32(le(out, at, 4)));
  ASSERT_FALSE(words.empty());
  ASSERT_EQ(words[0], 0u);
  auto marker = std::find(words.begin() + 1, words.end(), 0u);
  ASSERT_NE(marker, words.end());
  std::vector<u32> f64(words.begin() + 1, marker), f32(marker + 1, words.end());
  EXPECT_EQ(std::find(f32.begin(), f32.end(), 0u), f32.end());
  std::sort(f64.begin(), f64.end());
  std::sort(f32.begin(), f32.end());

  Table want = readelf_table(core_path);
  // The probe holds fields of both widths; a core of one's own may have
  // none of either (code built with -fpie reaches its symbols RIP-relative).
  if (probe) {
    EXPECT_FALSE(want.f64.empty());
    EXPECT_FALSE(want.f32.empty());
  }
  EXPECT_EQ(f64, want.f64);
  EXPECT_EQ(f32, want.f32);
}

// A core as code built with -fpie leaves it: RIP-relative references only,
// and a pointer in its data; linked and packed in `dir`.
const char* const PIE_CORE_SOURCE = R"(
  .text
  .globl entry
entry:
  leaq counter(%rip), %rax
  incq (%rax)
  jmp entry
  .data
counter:
  .quad 0
  .quad entry
)";
const char* const PIE_CORE_SCRIPT = R"(
entry_phys = ABSOLUTE(entry - 0xffffffff81000000 + 0x1000000);
ENTRY(entry_phys)
SECTIONS {
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff81000000 + 0x1000000) { *(.text) }
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff81000000 + 0x1000000) { *(.data) }
  /DISCARD/ : { *(.note.*) }
}
)";

std::string pack_pie_core(const std::string& dir) {
  const std::string base = dir + "/pie_core";
  write_bytes(base + ".S",
              std::vector<u8>(PIE_CORE_SOURCE,
                              PIE_CORE_SOURCE + strlen(PIE_CORE_SOURCE)));
  write_bytes(base + ".ld",
              std::vector<u8>(PIE_CORE_SCRIPT,
                              PIE_CORE_SCRIPT + strlen(PIE_CORE_SCRIPT)));
  for (const std::string& step :
       {std::string(TEST_PROGRAM_AS " --64 -o ") + base + ".o " + base + ".S",
        std::string(TEST_PROGRAM_LD) +
            " -static -no-pie --emit-relocs -z max-page-size=0x200000 -T " +
            base + ".ld -o " + base + ".elf " + base + ".o",
        std::string(PAYLOAD_PACK) + " --core " + base + ".elf --out " + base +
            ".gz"}) {
    const CommandResult r = run(step);
    EXPECT_EQ(r.status, 0) << step << "\n" << r.output;
  }
  return base;
}

TEST(Payload, InflatesToTheCoreFollowedByItsRelocationTable) {
  const ScratchDir scratch(temp_dir("payload_pie"));
  const std::string pie = pack_pie_core(scratch.path);
  const struct {
    std::string payload, core;
  } images[] = {{PAYLOAD_GZ, KERNEL_CORE_PATH},
                {OTHER_IMAGE_DIR "/payload/payload.gz", OTHER_CORE_PATH},
                {pie + ".gz", pie + ".elf"}};
  for (const auto& image : images) {
    SCOPED_TRACE(image.core);
    check_payload(image.payload, image.core);
  }
}

}  // namespace
