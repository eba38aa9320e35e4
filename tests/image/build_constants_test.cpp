// The build constants the image carries, against the packed kernel core as
// readelf and nm describe it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "image_test_support.h"

using namespace imagetest;

namespace {

constexpr u64 VIRT_BASE = 0xffffffff81000000ull;
constexpr u64 LOAD_BASE = 0x1000000;

u64 image_constant(const std::vector<u8>& image, const char* name,
                   unsigned width) {
  const u64 pm = (image[0x1f1] + 1) * 512;
  return le(image, pm + nm_symbol(BOOTSTUB_ELF, name), width);
}

TEST(BuildConstants, MatchTheCoreAsReadelfDescribesIt) {
  const std::vector<u8> image = read_bytes(BOOTIMAGE_PATH);
  // Program headers: the memory span and the first (executable) segment.
  u64 span = 0, first_memsz = 0, first_paddr = ~0ull;
  {
    std::istringstream in(
        run(std::string("readelf -lW ") + KERNEL_CORE_PATH).output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string type, off, vaddr, paddr, filesz, memsz;
      if (!(f >> type >> off >> vaddr >> paddr >> filesz >> memsz) ||
          type != "LOAD")
        continue;
      const u64 p = std::stoull(paddr, nullptr, 16);
      const u64 m = std::stoull(memsz, nullptr, 16);
      span = std::max(span, p + m - LOAD_BASE);
      if (p < first_paddr) first_paddr = p, first_memsz = m;
    }
  }
  EXPECT_EQ(image_constant(image, "kernel_total_size", 8), span);
  EXPECT_EQ(image_constant(image, "core_text_span", 8),
            (first_memsz + 0xfff) & ~0xfffull);
  EXPECT_EQ(image_constant(image, "core_bss_offset", 8),
            nm_symbol(KERNEL_CORE_PATH, "__bss_start") - VIRT_BASE);

  // .init.text, page-rounded, relative to the core's start.
  u64 init_addr = 0, init_size = 0;
  {
    std::istringstream in(
        run(std::string("readelf -SW ") + KERNEL_CORE_PATH).output);
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find(" .init.text ");
      if (at == std::string::npos) continue;
      std::istringstream f(line.substr(at));
      std::string name, type, addr, off, size;
      f >> name >> type >> addr >> off >> size;
      init_addr = std::stoull(addr, nullptr, 16);
      init_size = std::stoull(size, nullptr, 16);
    }
  }
  ASSERT_NE(init_addr, 0u) << "the probe has init text";
  const u64 start = (init_addr - VIRT_BASE) & ~0xfffull;
  const u64 end = (init_addr - VIRT_BASE + init_size + 0xfff) & ~0xfffull;
  EXPECT_EQ(image_constant(image, "core_init_text_start", 8), start);
  EXPECT_EQ(image_constant(image, "core_init_text_span", 8), end - start);

  EXPECT_EQ(image_constant(image, "input_len", 4),
            read_bytes(PAYLOAD_GZ).size());
  const std::vector<u8> gz = read_bytes(PAYLOAD_GZ);
  EXPECT_EQ(image_constant(image, "output_len", 4),
            le(gz, gz.size() - 4, 4));  // ISIZE
}

}  // namespace
