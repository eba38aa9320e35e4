// The tools' ELF reader and packer checks on damaged files: every damage is
// refused with tool_error, never read past the file (this binary compiles
// the reader itself, so the sanitizers watch it).
#include <gtest/gtest.h>

#include "elf64.h"
#include "file_io.h"
#include "image_test_support.h"
#include "kernel_core.h"
#include "shown_name.h"

using namespace imagetool;

namespace {

void put(std::vector<u8>& b, size_t at, unsigned w, u64 v) {
  for (unsigned i = 0; i < w; ++i) b[at + i] = u8(v >> (8 * i));
}

TEST(ElfReader, DamagedKernelCoresAreRefused) {
  const std::vector<u8> good = imagetest::read_bytes(KERNEL_CORE_PATH);
  {
    Elf64File core(good, "core");
    check_kernel_core(core);
    const RelocationTable table = extract_relocations(core);
    // The probe has 64-bit fields; a core of one's own may have none (code
    // built with -fpie, no pointer in its data).
    if (std::string(KERNEL_CORE_PATH) == PROBE_CORE_PATH) {
      EXPECT_FALSE(table.fields64.empty());
    }
  }
  const u64 shoff = imagetest::le(good, 0x28, 8);
  struct Damage {
    const char* name;
    void (*apply)(std::vector<u8>&, u64 shoff);
  };
  const Damage damages[] = {
      {"truncated_header", [](std::vector<u8>& b, u64) { b.resize(40); }},
      {"class_32", [](std::vector<u8>& b, u64) { b[4] = 1; }},
      {"big_endian", [](std::vector<u8>& b, u64) { b[5] = 2; }},
      {"phoff_past_end",
       [](std::vector<u8>& b, u64) { put(b, 0x20, 8, ~0ull - 8); }},
      {"phoff_partial_header",
       [](std::vector<u8>& b, u64) { put(b, 0x20, 8, b.size() - 20); }},
      {"phentsize_wrong", [](std::vector<u8>& b, u64) { put(b, 0x36, 2, 32); }},
      {"shoff_past_end",
       [](std::vector<u8>& b, u64) { put(b, 0x28, 8, b.size()); }},
      {"shstrndx_out_of_range",
       [](std::vector<u8>& b, u64) { put(b, 0x3e, 2, 0x7fff); }},
      {"segment_past_end",
       [](std::vector<u8>& b, u64) {
         u64 ph = imagetest::le(b, 0x20, 8);
         put(b, ph + 32, 8, b.size());  // p_filesz of the first header
       }},
      {"section_size_huge",
       [](std::vector<u8>& b, u64 sh) { put(b, sh + 64 + 32, 8, ~0ull / 2); }},
      {"names_without_bytes",
       [](std::vector<u8>& b, u64 sh) {
         const u64 names = imagetest::le(b, 0x3e, 2);
         put(b, sh + names * 64 + 4, 4, 8);  // SHT_NOBITS
         put(b, sh + names * 64 + 24, 8, b.size() - 1);
       }},
      {"truncated_sections",
       [](std::vector<u8>& b, u64 sh) { b.resize(sh + 64 * 3 + 10); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<u8> bad = good;
    d.apply(bad, shoff);
    EXPECT_THROW(
        {
          Elf64File core(bad, "core");
          check_kernel_core(core);
          extract_relocations(core);
        },
        tool_error);
  }
}

// Names read from files as messages show them: every byte outside
// printable ASCII, and the backslash, as \xNN; a nameless thing by its
// index.
TEST(ShownName, EscapesUnprintableBytesAndNamesTheNamelessByIndex) {
  using std::string_literals::operator""s;
  const struct {
    std::string bytes, printable;
  } names[] = {
      {".text", ".text"},
      {"", ""},
      {" ~", " ~"},                      // the printable range's ends
      {"\x1f\x7f", "\\x1f\\x7f"},        // just outside it
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},  // a terminal's escape and bell
      {"a\\x41", "a\\x5cx41"},           // a backslash, not an escape
      {"\x80\xff\n", "\\x80\\xff\\x0a"},
      {"a\0b"s, "a\\x00b"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.printable);
    EXPECT_EQ(printable(n.bytes), n.printable);
  }
  const struct {
    std::string got, want;
  } rows[] = {
      {called("symbol", 5, "foo"), "symbol foo"},
      {called("symbol", 5, ""), "symbol 5 (no name)"},
      {called("section", 2, "\x01"), "section \\x01"},
      {name_or_index("section", 7, ".data"), ".data"},
      {name_or_index("section", 7, ""), "section 7 (no name)"},
      {indexed("section", 3, ".bss"), "section 3 (.bss)"},
      {indexed("section", 3, ""), "section 3"},
      {indexed("section", 3, "\x1b"), "section 3 (\\x1b)"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

}  // namespace
