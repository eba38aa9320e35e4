// The C library's .text, instruction by instruction at the boundaries
// objdump finds: each instruction is decoded on its own from its first byte
// (with whatever follows it in the section) and must have objdump's length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "elf64.h"
#include "file_io.h"
// After the ELF reader: <link.h> brings macros that clash with its names.
#include <link.h>

#include "inat.h"
#include "insn.h"
#include "insn_test_util.h"
#include "test_programs.h"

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

using Boundary = insn_test::ObjdumpLine;

// objdump -d -w over the section. Lines objdump cannot decode ("(bad)") are
// left out.
std::vector<Boundary> objdump_boundaries(const std::string& path) {
  std::vector<Boundary> out;
  const std::string cmd =
      std::string(TEST_PROGRAM_OBJDUMP) + " -d -w -j .text '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof(line), p)) {
    const std::optional<Boundary> b = insn_test::parse_objdump_line(line);
    if (b && !b->bad()) out.push_back(*b);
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
