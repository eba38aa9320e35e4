// The build constants each built image carries, against its kernel core as
// readelf and nm describe it, derived as docs/kernel-core.md says: the
// build's own image and the other one beside it (the probe's, when the
// build packs a core of its own; else the plain core's, which has neither
// __bss_start nor .init.text).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

constexpr u64 VIRT_BASE = 0xffffffff81000000ull;
constexpr u64 LOAD_BASE = 0x1000000;

u64 page_up(u64 v) { return (v + 0xfff) & ~0xfffull; }

struct Segment {
  u64 vaddr, paddr, filesz, memsz;
  bool executable;
};

// The PT_LOAD rows of readelf -lW.
std::vector<Segment> load_segments(const std::string& core) {
  std::vector<Segment> out;
  std::istringstream in(run(TEST_PROGRAM_READELF " -lW '" + core + "'").output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string type, off, vaddr, paddr, filesz, memsz, flags, word;
    if (!(f >> type >> off >> vaddr >> paddr >> filesz >> memsz) ||
        type != "LOAD")
      continue;
    while (f >> word) flags += word;  // "R E" is two words; the last is p_align
    out.push_back(
        {std::stoull(vaddr, nullptr, 16), std::stoull(paddr, nullptr, 16),
         std::stoull(filesz, nullptr, 16), std::stoull(memsz, nullptr, 16),
         flags.find('E') != std::string::npos});
  }
  return out;
}

struct Section {
  std::string name, type, flags;
  u64 addr, size;
};

// The rows of readelf -SW.
std::vector<Section> sections(const std::string& core) {
  std::vector<Section> out;
  std::istringstream in(run(TEST_PROGRAM_READELF " -SW '" + core + "'").output);
  std::string line;
  while (std::getline(in, line)) {
    const auto close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos)
      continue;
    std::istringstream f(line.substr(close + 1));
    Section s;
    std::string addr, off, size, es;
    if (!(f >> s.name >> s.type >> addr >> off >> size >> es)) continue;
    if (s.type == "NULL" ||
        addr.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;  // the null row and the heading
    f >> s.flags;
    s.addr = std::stoull(addr, nullptr, 16);
    s.size = std::stoull(size, nullptr, 16);
    out.push_back(s);
  }
  return out;
}

std::optional<u64> symbol(const std::string& elf, const std::string& name) {
  try {
    return nm_symbol(elf, name);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

struct BuiltImage {
  const char* name;
  std::string dir;   // bootimage, bootstub.elf, payload/payload.gz
  std::string core;  // the kernel core it carries
};

TEST(BuildConstants, MatchTheCoreAsReadelfDescribesIt) {
  const BuiltImage images[] = {
      {"build", BOOT_BIN_DIR, KERNEL_CORE_PATH},
      {"beside", OTHER_IMAGE_DIR, OTHER_CORE_PATH},
  };
  for (const BuiltImage& built : images) {
    SCOPED_TRACE(std::string(built.name) + ": " + built.core);
    const std::vector<u8> image = read_bytes(built.dir + "/bootimage");
    const std::string stub = built.dir + "/bootstub.elf";
    const u64 pm = (image.at(0x1f1) + 1) * 512;
    auto constant = [&](const char* name, unsigned width) {
      return le(image, pm + nm_symbol(stub, name), width);
    };

    u64 span = 0, text_memsz = 0, file_end = 0;
    for (const Segment& s : load_segments(built.core)) {
      span = std::max(span, s.paddr + s.memsz - LOAD_BASE);
      file_end = std::max(file_end, s.vaddr + s.filesz - VIRT_BASE);
      if (s.paddr == LOAD_BASE && s.executable) text_memsz = s.memsz;
    }
    ASSERT_NE(span, 0u) << "no PT_LOAD";
    EXPECT_EQ(constant("kernel_total_size", 8), span);
    EXPECT_EQ(constant("core_text_span", 8), page_up(text_memsz));

    // __bss_start; else the lowest allocated zero-initialised section that
    // is neither TLS nor inside a segment's file bytes; else the end of the
    // file-backed segment data.
    const std::vector<Section> all = sections(built.core);
    const std::vector<Segment> loads = load_segments(built.core);
    auto in_file_bytes = [&](const Section& s) {
      for (const Segment& l : loads)
        if (s.addr >= l.vaddr && s.addr + s.size <= l.vaddr + l.filesz)
          return true;
      return false;
    };
    std::optional<u64> bss = symbol(built.core, "__bss_start");
    if (bss) {
      *bss -= VIRT_BASE;
    } else {
      for (const Section& s : all)
        if (s.type == "NOBITS" && s.flags.find('A') != std::string::npos &&
            s.flags.find('T') == std::string::npos && s.size &&
            !in_file_bytes(s) && (!bss || s.addr - VIRT_BASE < *bss))
          bss = s.addr - VIRT_BASE;
    }
    EXPECT_EQ(constant("core_bss_offset", 8), bss.value_or(file_end));

    // .init.text, page-rounded, relative to the core's start; 0 and 0
    // without it.
    u64 init_start = 0, init_span = 0;
    for (const Section& s : all)
      if (s.name == ".init.text") {
        init_start = (s.addr - VIRT_BASE) & ~0xfffull;
        init_span = page_up(s.addr - VIRT_BASE + s.size) - init_start;
      }
    EXPECT_EQ(constant("core_init_text_start", 8), init_start);
    EXPECT_EQ(constant("core_init_text_span", 8), init_span);

    const std::vector<u8> gz = read_bytes(built.dir + "/payload/payload.gz");
    EXPECT_EQ(constant("input_len", 4), gz.size());
    EXPECT_EQ(constant("output_len", 4), le(gz, gz.size() - 4, 4));  // ISIZE
  }
}

}  // namespace
