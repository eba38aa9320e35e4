// The C library's .text, instruction by instruction at the boundaries
// objdump finds: each instruction is decoded on its own from its first byte
// (with whatever follows it in the section) and must have objdump's length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "elf64.h"
#include "file_io.h"
// After the ELF reader: <link.h> brings macros that clash with its names.
#include <link.h>

#include "inat.h"
#include "insn.h"

namespace {

// The path of the C library this test runs with.
std::string libc_path() {
  std::string found;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* out) {
        const char* name = info->dlpi_name;
        if (name && std::strstr(name, "/libc.so")) {
          *static_cast<std::string*>(out) = name;
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

struct Boundary {
  u64 address;
  int length;
  std::string text;
};

// objdump -d -w: "  addr:\tb1 b2 ...\tmnemonic operands". Lines objdump
// cannot decode ("(bad)") are left out.
std::vector<Boundary> objdump_boundaries(const std::string& path) {
  std::vector<Boundary> out;
  const std::string cmd = "objdump -d -w -j .text '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof(line), p)) {
    char* colon = std::strchr(line, ':');
    char* tab = std::strchr(line, '\t');
    if (!colon || !tab || tab != colon + 1) continue;
    char* end = nullptr;
    const u64 address = std::strtoull(line, &end, 16);
    if (end != colon) continue;
    char* bytes = tab + 1;
    char* tab2 = std::strchr(bytes, '\t');
    if (!tab2) continue;
    int n = 0;
    for (char* q = bytes; q < tab2; ++q)
      if (std::isxdigit(static_cast<unsigned char>(q[0])) &&
          std::isxdigit(static_cast<unsigned char>(q[1]))) {
        ++n;
        ++q;
      }
    std::string text(tab2 + 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.find("(bad)") != std::string::npos) continue;
    out.push_back({address, n, text});
  }
  pclose(p);
  return out;
}

TEST(InsnLibcWalk, EveryObjdumpBoundaryDecodesToObjdumpsLength) {
  insn_attr_tables_fill();
  const std::string path = libc_path();
  ASSERT_FALSE(path.empty()) << "no C library among the loaded objects";
  const imagetool::Elf64File elf(imagetool::read_file(path), path);
  const imagetool::ElfSection* text = elf.section(".text");
  ASSERT_NE(text, nullptr);
  const std::vector<Boundary> boundaries = objdump_boundaries(path);
  ASSERT_GT(boundaries.size(), 10000u) << "objdump gave too little";

  const u8* section = elf.bytes().data() + text->offset;
  size_t mismatches = 0;
  std::string report;
  for (const Boundary& b : boundaries) {
    ASSERT_GE(b.address, text->addr);
    const u64 at = b.address - text->addr;
    ASSERT_LT(at, text->size);
    const int room = static_cast<int>(std::min<u64>(text->size - at, 15));
    insn in;
    const int err = insn_decode(&in, section + at, room, INSN_MODE_64);
    if (err == 0 && in.length == b.length) continue;
    if (++mismatches <= 30) {
      char buf[160];
      std::snprintf(buf, sizeof(buf), "  %llx: objdump %d, decoder %d (%d): ",
                    static_cast<unsigned long long>(b.address), b.length,
                    err ? 0 : in.length, err);
      report += buf + b.text + "\n";
    }
  }
  std::printf("%zu instructions of %s\n", boundaries.size(), path.c_str());
  EXPECT_EQ(mismatches, 0u) << boundaries.size() << " instructions\n" << report;
}

}  // namespace
