// The loader applies only the relocation types it knows and checks every
// value for overflow: copies of the test module with one relocation
// changed (signed with a throwaway key) are refused with the reason.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

#include "field_fit.h"
#include "kcore/errno.h"
#include "kcore/module.h"
#include "modhost.h"
#include "register_file.h"
#include "support.h"

namespace {

Elf64_Ehdr file_header(const std::vector<uint8_t>& obj) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, obj.data(), sizeof eh);
  return eh;
}

// Section header i of a module object.
Elf64_Shdr section_header(const std::vector<uint8_t>& obj, size_t i) {
  Elf64_Shdr s;
  std::memcpy(&s, obj.data() + file_header(obj).e_shoff + i * sizeof s,
              sizeof s);
  return s;
}

// The index of the section `name` of a module object, 0 when absent.
size_t section_index(const std::vector<uint8_t>& obj, const char* name) {
  const Elf64_Ehdr eh = file_header(obj);
  const Elf64_Shdr strs = section_header(obj, eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i)
    if (std::strcmp(
            reinterpret_cast<const char*>(obj.data() + strs.sh_offset +
                                          section_header(obj, i).sh_name),
            name) == 0)
      return i;
  return 0;
}

// The first relocation of the given types in .rela.text of a module
// object; returns its offset in the object, 0 when there is none.
size_t find_text_rela(const std::vector<uint8_t>& obj,
                      std::initializer_list<uint32_t> types) {
  const size_t i = section_index(obj, ".rela.text");
  if (i == 0) return 0;
  const Elf64_Shdr s = section_header(obj, i);
  if (s.sh_type != SHT_RELA) return 0;
  for (size_t off = 0; off < s.sh_size; off += sizeof(Elf64_Rela)) {
    Elf64_Rela r;
    std::memcpy(&r, obj.data() + s.sh_offset + off, sizeof r);
    for (uint32_t t : types)
      if (ELF64_R_TYPE(r.r_info) == t) return s.sh_offset + off;
  }
  return 0;
}

// The symbol table entry of `name` in a module object: its offset in the
// object (0 when absent) and the header of the section it is defined in.
size_t find_symbol(const std::vector<uint8_t>& obj, const char* name,
                   Elf64_Shdr* section) {
  const Elf64_Ehdr eh = file_header(obj);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr tab = section_header(obj, i);
    if (tab.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr strs = section_header(obj, tab.sh_link);
    for (size_t off = 0; off < tab.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym s;
      std::memcpy(&s, obj.data() + tab.sh_offset + off, sizeof s);
      const char* n = reinterpret_cast<const char*>(obj.data() +
                                                    strs.sh_offset + s.st_name);
      if (std::strcmp(n, name) != 0 || s.st_shndx == SHN_UNDEF) continue;
      *section = section_header(obj, s.st_shndx);
      return tab.sh_offset + off;
    }
  }
  return 0;
}

class RelocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modhost::reset();
    modhost::set_certificate(kmodtest::test_key().cert);
    body = kmodtest::module_body(kmodtest::read_file(TESTMOD_KO));
    dir = kmodtest::temp_dir();
  }
  void TearDown() override { modhost::reset(); }

  modhost::LoadResult load_patched(const std::vector<uint8_t>& obj) {
    std::string p = dir + "/patched.ko";
    kmodtest::write_file(p, kmodtest::sign_with_test_key(obj));
    return modhost::load(p);
  }

  // The patched copy is refused as malformed, with `message` in the reason,
  // and nothing stays loaded.
  void expect_refused(const std::vector<uint8_t>& obj, const char* message) {
    auto res = load_patched(obj);
    EXPECT_EQ(res.module, nullptr);
    EXPECT_EQ(res.error, -ENOEXEC);
    EXPECT_NE(res.message.find(message), std::string::npos) << res.message;
    EXPECT_TRUE(modhost::modules().empty());
  }

  modhost::RegisterFile dev{0x300, 16};
  std::vector<uint8_t> body;
  std::string dir;
};

TEST_F(RelocationTest, UnchangedCopyLoads) {
  auto r = load_patched(body);
  EXPECT_NE(r.module, nullptr) << r.message;
}

TEST_F(RelocationTest, RefusesUnknownTypesAndOverflows) {
  struct Case {
    const char* label;
    std::initializer_list<uint32_t> find;
    uint32_t new_type;  // 0: keep
    int64_t addend_delta;
    const char* message;
    std::optional<int64_t> addend = {};  // in place of the delta's sum
    std::optional<uint32_t> sym = {};    // 0: the null symbol, whose value is 0
  };
  const Case cases[] = {
      {"GOTPCREL",
       {R_X86_64_PLT32, R_X86_64_PC32},
       R_X86_64_GOTPCREL,
       0,
       "unsupported relocation type 9"},
      {"PC32 out of reach",
       {R_X86_64_PLT32, R_X86_64_PC32},
       0,
       int64_t{1} << 32,
       "overflows"},
      {"32S above 2 GiB", {R_X86_64_32S}, 0, int64_t{1} << 31, "overflows"},
      {"32 negative",
       {R_X86_64_32S},
       R_X86_64_32,
       -(int64_t{1} << 40),
       "overflows"},
      // The sum wraps as the kernel core's loader computes it, and is
      // still refused.
      {"PC32 with the least addend",
       {R_X86_64_PLT32, R_X86_64_PC32},
       0,
       0,
       "with addend -0x8000000000000000 overflows: ",
       INT64_MIN},
      // The first value of each field's range that does not fit.
      {"32 at 2^32",
       {R_X86_64_32S},
       R_X86_64_32,
       0,
       "against symbol 0 (no name) with addend 0x100000000 overflows: "
       "0x100000000 does not fit in a 32-bit field",
       int64_t{1} << 32,
       0},
      {"32S at 2^31",
       {R_X86_64_32S},
       0,
       0,
       "overflows: 0x80000000 does not fit in a signed 32-bit field",
       int64_t{1} << 31,
       0},
      {"32S below -2^31",
       {R_X86_64_32S},
       0,
       0,
       "overflows: 0xffffffff7fffffff does not fit in a signed 32-bit field",
       -(int64_t{1} << 31) - 1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t at = find_text_rela(body, c.find);
    ASSERT_NE(at, 0u);
    auto obj = body;
    Elf64_Rela r;
    std::memcpy(&r, obj.data() + at, sizeof r);
    const uint32_t type = c.new_type ? c.new_type : ELF64_R_TYPE(r.r_info);
    r.r_info = ELF64_R_INFO(c.sym.value_or(ELF64_R_SYM(r.r_info)), type);
    r.r_addend = c.addend.value_or(r.r_addend + c.addend_delta);
    std::memcpy(obj.data() + at, &r, sizeof r);
    expect_refused(obj, c.message);
  }
}

// Each field's range at both of its ends: the last value in and the first
// out (the module rows above show the refusal; these, what a module at the
// edge keeps).
TEST(RelocationFieldFit, EndsOfEachFieldsRange) {
  constexpr uint64_t k2p31 = uint64_t{1} << 31, k2p32 = uint64_t{1} << 32;
  const struct {
    uint64_t value;
    bool s32, u32;
  } rows[] = {
      {0, true, true},
      {k2p31 - 1, true, true},
      {k2p31, false, true},
      {k2p32 - 1, false, true},
      {k2p32, false, false},
      {0 - k2p31, true, false},       // -2^31
      {0 - k2p31 - 1, false, false},  // -2^31 - 1
      {~uint64_t{0}, true, false},    // -1
      {uint64_t{1} << 63, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(modhost::fits_s32(r.value), r.s32);
    EXPECT_EQ(modhost::fits_u32(r.value), r.u32);
  }
}

// The loader reads the whole module record at __this_module: a copy whose
// record symbol sits at its section's end, or with less than a record's
// room before it, is refused before anything is read there. So is a symbol
// whose own size runs past its section. The names in the reasons are
// printed with their unprintable bytes escaped, and one without a name by
// its index.
TEST_F(RelocationTest, RefusesSymbolsThatRunPastTheirSection) {
  Elf64_Shdr sec;
  const size_t at = find_symbol(body, "__this_module", &sec);
  ASSERT_NE(at, 0u);
  Elf64_Sym record;
  std::memcpy(&record, body.data() + at, sizeof record);
  ASSERT_EQ(record.st_value, 0u);
  ASSERT_EQ(sec.sh_size, sizeof(::module));
  const size_t symtab = section_index(body, ".symtab");
  ASSERT_NE(symtab, 0u);
  const size_t index =
      (at - section_header(body, symtab).sh_offset) / sizeof(Elf64_Sym);
  const size_t shdr_at = file_header(body).e_shoff +
                         record.st_shndx * sizeof(Elf64_Shdr) +
                         offsetof(Elf64_Shdr, sh_name);
  struct Case {
    const char* label;
    uint64_t value, size;
    std::string message;
    // Changes the copy further (before the symbol is written back).
    std::function<void(std::vector<uint8_t>&, Elf64_Sym&)> edit = {};
  };
  const Case cases[] = {
      {"record at the section's end", sec.sh_size, 0,
       "module record at .gnu.linkonce.this_module+0x80 does not fit"},
      {"record 8 bytes short", 8, 0,
       "module record at .gnu.linkonce.this_module+0x8 does not fit"},
      {"symbol size past the end", 8, sizeof(::module),
       "symbol __this_module outside its section"},
      {"symbol size past the end, no name", 8, sizeof(::module),
       "symbol " + std::to_string(index) + " (no name) outside its section",
       [](std::vector<uint8_t>&, Elf64_Sym& s) { s.st_name = 0; }},
      {"symbol size past the end, an escape and a backslash in the name", 8,
       sizeof(::module), "symbol __th\\x1bs\\x5cmodule outside its section",
       [](std::vector<uint8_t>& obj, Elf64_Sym&) {
         kmodtest::rename_symbol(obj, "__this_module", "__th\x1bs\\module");
       }},
      {"record at the end of a section without a name", sec.sh_size, 0,
       "module record at section " + std::to_string(record.st_shndx) +
           " (no name)+0x80 does not fit",
       [&](std::vector<uint8_t>& obj, Elf64_Sym&) {
         std::memset(obj.data() + shdr_at, 0, sizeof(Elf64_Word));
       }},
      {"record at the end of a section named with an escape", sec.sh_size, 0,
       "module record at .gnu.linkonce.th\\x1bs_module+0x80 does not fit",
       [&](std::vector<uint8_t>& obj, Elf64_Sym&) {
         Elf64_Word name;
         std::memcpy(&name, obj.data() + shdr_at, sizeof name);
         const size_t names =
             section_header(obj, file_header(obj).e_shstrndx).sh_offset;
         obj[names + name + std::strlen(".gnu.linkonce.th")] = 0x1b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto obj = body;
    Elf64_Sym s = record;
    s.st_value = c.value;
    s.st_size = c.size;
    if (c.edit) c.edit(obj, s);
    std::memcpy(obj.data() + at, &s, sizeof s);
    expect_refused(obj, c.message.c_str());
  }
}

// A relocation section applies to the section its sh_info names: a copy
// whose .rela.text names itself, the symbol table, no section or a section
// with relocations of its own, which would leave .text unrelocated, is
// refused.
TEST_F(RelocationTest, RefusesRelocationsOfNoLoadedSection) {
  const size_t rela = section_index(body, ".rela.text");
  ASSERT_NE(rela, 0u);
  struct Case {
    const char* label;
    size_t info;
    const char* message;
  };
  const Case cases[] = {
      {"itself", rela, "relocation section .rela.text applies to itself"},
      {"the symbol table", section_index(body, ".symtab"),
       "relocation section .rela.text applies to .symtab"},
      {"no section", 0, "relocation section .rela.text has sh_info 0"},
      {"__ksymtab, which has its own", section_index(body, "__ksymtab"),
       "relocation sections .rela.text and .rela__ksymtab both apply to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto obj = body;
    Elf64_Shdr s = section_header(obj, rela);
    s.sh_info = static_cast<Elf64_Word>(c.info);
    std::memcpy(obj.data() + file_header(obj).e_shoff + rela * sizeof s, &s,
                sizeof s);
    expect_refused(obj, c.message);
  }
}

// The loader applies every relocation of a section: a copy whose module
// record's exit entry is moved over its init entry, whole or in part (down
// to its last byte) and PC-relative or not, or into the record's last 4
// bytes, is refused.
TEST_F(RelocationTest, RefusesFieldsOverOneAnotherOrPastTheirSection) {
  const size_t rela = section_index(body, ".rela.gnu.linkonce.this_module");
  ASSERT_NE(rela, 0u);
  const size_t exit_entry =
      section_header(body, rela).sh_offset + sizeof(Elf64_Rela);
  struct Case {
    const char* label;
    uint64_t offset;
    uint32_t type;
    const char* message;
  };
  const Case cases[] = {
      {"onto init", 0x40, R_X86_64_64,
       "two relocations for the field at .gnu.linkonce.this_module+0x40"},
      {"PC-relative, onto init's high half", 0x44, R_X86_64_PC32,
       "two relocations for the field at .gnu.linkonce.this_module+0x40"},
      {"onto init's last byte", 0x47, R_X86_64_64,
       "two relocations for the field at .gnu.linkonce.this_module+0x40"},
      {"into the last 4 bytes", 0x7c, R_X86_64_64,
       "relocated field at .gnu.linkonce.this_module+0x7c "
       "(.rela.gnu.linkonce.this_module) lies outside its section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto obj = body;
    Elf64_Rela r;
    std::memcpy(&r, obj.data() + exit_entry, sizeof r);
    ASSERT_EQ(r.r_offset, 0x48u);
    r.r_offset = c.offset;
    r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), c.type);
    std::memcpy(obj.data() + exit_entry, &r, sizeof r);
    expect_refused(obj, c.message);
  }
}

// Relocation sections the loader could misread: one whose last entry lacks
// its final byte, which a reader that stopped at the last whole entry would
// drop; and section 0 made a second relocation section for the module
// record, holding the record's own entries, while the real one aims init's
// entry at the exit, which a loader applying both would then run as init.
TEST_F(RelocationTest, RefusesRelocationSectionsItWouldMisread) {
  const size_t rela = section_index(body, ".rela.gnu.linkonce.this_module");
  ASSERT_NE(rela, 0u);
  const Elf64_Shdr record_relas = section_header(body, rela);
  ASSERT_EQ(record_relas.sh_size, 2 * sizeof(Elf64_Rela));
  auto set_header = [](std::vector<uint8_t>& obj, size_t i, Elf64_Shdr s) {
    std::memcpy(obj.data() + file_header(obj).e_shoff + i * sizeof s, &s,
                sizeof s);
  };
  struct Case {
    const char* label;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"short of a whole entry",
       [&](std::vector<uint8_t>& obj) {
         Elf64_Shdr s = record_relas;
         s.sh_size -= 1;
         set_header(obj, rela, s);
       },
       "relocation section .rela.gnu.linkonce.this_module: its 0x2f bytes "
       "are not a whole number of 24-byte entries"},
      {"a second one in section 0",
       [&](std::vector<uint8_t>& obj) {
         const size_t at = (obj.size() + 7) & ~size_t{7};
         const std::vector<uint8_t> entries(
             obj.begin() + record_relas.sh_offset,
             obj.begin() + record_relas.sh_offset + record_relas.sh_size);
         obj.resize(at);
         obj.insert(obj.end(), entries.begin(), entries.end());
         Elf64_Shdr s = record_relas;
         s.sh_name = 0;
         s.sh_offset = at;
         set_header(obj, 0, s);
         Elf64_Rela init, exit;
         std::memcpy(&init, entries.data(), sizeof init);
         std::memcpy(&exit, entries.data() + sizeof init, sizeof exit);
         init.r_info = exit.r_info;
         init.r_addend = exit.r_addend;
         std::memcpy(obj.data() + record_relas.sh_offset, &init, sizeof init);
       },
       "section 0 has type 4: the first section header must be the empty "
       "one, SHT_NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto obj = body;
    c.edit(obj);
    expect_refused(obj, c.message);
  }
}

}  // namespace
