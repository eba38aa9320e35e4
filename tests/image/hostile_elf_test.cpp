// The packer, the image builder and the module finaliser on hostile ELF
// files, made from the probe kernel core, the stub and a module object by
// changing a few fields: each is refused with its message and exit status
// 1, under a memory limit far below what a reader that trusted the file
// would ask for. The few that are well formed after all are accepted, their
// whole payload and build constants checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

#include "image_test_support.h"

using namespace imagetest;

namespace {

void put(std::vector<u8>& b, size_t at, unsigned w, u64 v) {
  for (unsigned i = 0; i < w; ++i) b.at(at + i) = u8(v >> (8 * i));
}

// Section headers, symbols and addresses of a well-formed ELF64 file, read
// here on their own so that the files can be damaged field by field.
struct Elf {
  std::vector<u8> b;
  u64 shoff() const { return le(b, 0x28, 8); }
  u64 shnum() const { return le(b, 0x3c, 2); }
  u64 header(u64 i) const { return shoff() + i * 64; }
  u64 field(u64 i, u64 off) const { return le(b, header(i) + off, 8); }
  std::string name_of(u64 i) const {
    const u64 names = field(le(b, 0x3e, 2), 24);
    std::string s;
    for (u64 at = names + le(b, header(i), 4); b.at(at); ++at) s += char(b[at]);
    return s;
  }
  u64 section(const std::string& name) const {
    for (u64 i = 0; i < shnum(); ++i)
      if (name_of(i) == name) return i;
    throw std::runtime_error("no section " + name);
  }
  // File offset of the value field of the symbol `name`, if there is one.
  std::optional<u64> find_symbol(const std::string& name) const {
    const u64 tab = section(".symtab");
    const u64 strtab = field(le(b, header(tab) + 40, 4), 24);
    for (u64 at = field(tab, 24); at < field(tab, 24) + field(tab, 32);
         at += 24) {
      std::string s;
      for (u64 c = strtab + le(b, at, 4); b.at(c); ++c) s += char(b[c]);
      if (s == name) return at + 8;
    }
    return std::nullopt;
  }
  u64 symbol(const std::string& name) const {
    if (std::optional<u64> at = find_symbol(name)) return *at;
    throw std::runtime_error("no symbol " + name);
  }
  // File offset of symbol `index`'s entry in the symbol table.
  u64 symbol_entry(u64 index) const {
    return field(section(".symtab"), 24) + 24 * index;
  }
  u64 symbol_count() const { return field(section(".symtab"), 32) / 24; }
  // Sets the st_shndx of symbol `index`.
  void set_symbol_section(u64 index, u64 shndx) {
    put(b, symbol_entry(index) + 6, 2, shndx);
  }
  // File offset of a virtual address inside a section with bytes.
  u64 address(u64 vaddr) const {
    for (u64 i = 1; i < shnum(); ++i)
      if (le(b, header(i) + 4, 4) != 8 && vaddr >= field(i, 16) &&
          vaddr < field(i, 16) + field(i, 32))
        return field(i, 24) + vaddr - field(i, 16);
    throw std::runtime_error("no section holds the address");
  }
  void set_symbol(const std::string& name, u64 v) {
    put(b, symbol(name), 8, v);
  }
  // Index of the symbol `name` in the symbol table.
  u64 symbol_index(const std::string& name) const {
    return (symbol(name) - 8 - field(section(".symtab"), 24)) / 24;
  }
  // Adds an undefined symbol `name` (value 0) of binding `bind` at the end
  // of the symbol table, and returns its index; the table and its names
  // move to the file's end.
  u64 add_undefined_symbol(const std::string& name, u8 bind) {
    const u64 tab = section(".symtab"), strs = le(b, header(tab) + 40, 4);
    auto bytes_of = [&](u64 i) {
      return std::vector<u8>(b.begin() + field(i, 24),
                             b.begin() + field(i, 24) + field(i, 32));
    };
    std::vector<u8> names = bytes_of(strs), symbols = bytes_of(tab);
    const u64 index = symbols.size() / 24;
    symbols.resize(symbols.size() + 24, 0);
    put(symbols, index * 24, 4, names.size());
    symbols[index * 24 + 4] = u8(bind << 4);
    names.insert(names.end(), name.begin(), name.end());
    names.push_back(0);
    for (const auto& [i, moved] : {std::pair{strs, &names}, {tab, &symbols}}) {
      b.resize((b.size() + 7) & ~7ull);
      put(b, header(i) + 24, 8, b.size());
      put(b, header(i) + 32, 8, moved->size());
      b.insert(b.end(), moved->begin(), moved->end());
    }
    return index;
  }
  // Makes section 0 a nameless copy of relocation section `rela`'s header
  // whose entries are `entries`, added at the file's end.
  void relocations_in_section_0(const std::string& rela,
                                const std::vector<u8>& entries) {
    const u64 at = (b.size() + 7) & ~7ull, from = header(section(rela));
    b.resize(at);
    b.insert(b.end(), entries.begin(), entries.end());
    std::copy(b.begin() + from, b.begin() + from + 64, b.begin() + header(0));
    put(b, header(0), 4, 0);  // no name
    put(b, header(0) + 24, 8, at);
    put(b, header(0) + 32, 8, entries.size());
  }
  // Adds a nameless section of `type` linked to the symbol table, with
  // `info` in its sh_info, of `size` bytes holding `words` (4 bytes each)
  // as far as they fit, and returns its section index.
  u64 add_word_table(u32 type, u32 info, const std::vector<u32>& words,
                     u64 size) {
    const u64 symtab = section(".symtab"), index = shnum();
    add_copies(symtab, 1, size, [&](std::vector<u8>& h, u64 at) {
      put(h, 0, 4, 0);  // no name
      put(h, 4, 4, type);
      put(h, 8, 8, 0);
      put(h, 24, 8, at);
      put(h, 32, 8, size);
      put(h, 40, 4, symtab);
      put(h, 44, 4, info);
      put(h, 56, 8, 4);
    });
    const u64 at = field(index, 24);
    for (u64 n = 0; n < words.size() && 4 * n + 4 <= size; ++n)
      put(b, at + 4 * n, 4, words[n]);
    return index;
  }
  // An extended section-index table (SHT_SYMTAB_SHNDX) for the symbol
  // table, holding `entries`.
  u64 add_index_table(const std::vector<u32>& entries, u64 size) {
    return add_word_table(18, 0, entries, size);
  }
  // A section group (SHT_GROUP) signed by its symbol `signature`, holding
  // `words`: the flag word, then the members' indices.
  u64 add_group(const std::vector<u32>& words, u64 size, u64 signature) {
    return add_word_table(17, static_cast<u32>(signature), words, size);
  }
  // Names section `name` by `bytes`: the section-name table, with them
  // added, moves to the file's end.
  void rename_section(const std::string& name, const std::string& bytes) {
    const u64 i = section(name), strndx = le(b, 0x3e, 2);
    const u64 at = field(strndx, 24), size = field(strndx, 32);
    std::vector<u8> names(b.begin() + at, b.begin() + at + size);
    names.insert(names.end(), bytes.begin(), bytes.end());
    names.push_back(0);
    const u64 moved = (b.size() + 7) & ~7ull;
    b.resize(moved);
    b.insert(b.end(), names.begin(), names.end());
    put(b, header(strndx) + 24, 8, moved);
    put(b, header(strndx) + 32, 8, names.size());
    put(b, header(i), 4, size);
  }
  // Sets a field of section `name`'s header.
  void set_header(const std::string& name, u64 off, unsigned w, u64 v) {
    put(b, header(section(name)) + off, w, v);
  }
  // File offset of entry n of a relocation section.
  u64 rela(const std::string& name, u64 n) const {
    return field(section(name), 24) + 24 * n;
  }
  // Adds `count` copies of section header `i`, changed by `edit`, and a
  // region of `region` zero bytes for them; the header table, copies
  // included, moves to the file's end.
  void add_copies(
      u64 i, u64 count, u64 region,
      const std::function<void(std::vector<u8>&, u64 region_at)>& edit) {
    const u64 region_at = (b.size() + 7) & ~7ull;
    b.resize(region_at + region, 0);
    std::vector<u8> copy(b.begin() + header(i), b.begin() + header(i) + 64);
    edit(copy, region_at);
    std::vector<u8> table(b.begin() + shoff(),
                          b.begin() + shoff() + shnum() * 64);
    for (u64 n = 0; n < count; ++n)
      table.insert(table.end(), copy.begin(), copy.end());
    put(b, 0x28, 8, b.size());
    put(b, 0x3c, 2, shnum() + count);
    b.insert(b.end(), table.begin(), table.end());
  }
};

// The n-th PT_LOAD header's file offset.
u64 load_header(const std::vector<u8>& b, int n) {
  const u64 phoff = le(b, 0x20, 8);
  for (u64 i = 0, seen = 0; i < le(b, 0x38, 2); ++i)
    if (le(b, phoff + i * 56, 4) == 1 && seen++ == u64(n))
      return phoff + i * 56;
  throw std::runtime_error("no such PT_LOAD");
}

// Puts the PT_LOAD headers in the given order of their present places.
void reorder_loads(std::vector<u8>& b, std::initializer_list<int> order) {
  std::vector<std::vector<u8>> headers;
  for (int n : order)
    headers.emplace_back(b.begin() + load_header(b, n),
                         b.begin() + load_header(b, n) + 56);
  std::vector<u64> places;
  for (size_t n = 0; n < headers.size(); ++n)
    places.push_back(load_header(b, int(n)));
  for (size_t n = 0; n < headers.size(); ++n)
    std::copy(headers[n].begin(), headers[n].end(), b.begin() + places[n]);
}

// Adds a PT_LOAD header made from a copy of the n-th one by `edit`; the
// program-header table moves to the file's end.
void add_load(std::vector<u8>& b, int n,
              const std::function<void(std::vector<u8>&)>& edit) {
  const u64 phoff = le(b, 0x20, 8), phnum = le(b, 0x38, 2);
  std::vector<u8> table(b.begin() + phoff, b.begin() + phoff + phnum * 56);
  std::vector<u8> copy(b.begin() + load_header(b, n),
                       b.begin() + load_header(b, n) + 56);
  edit(copy);
  table.insert(table.end(), copy.begin(), copy.end());
  b.resize((b.size() + 7) & ~7ull);
  put(b, 0x20, 8, b.size());
  put(b, 0x38, 2, phnum + 1);
  b.insert(b.end(), table.begin(), table.end());
}

// Adds PT_NULL headers up to `count` program headers in all; the table
// moves to the file's end.
void pad_program_headers(std::vector<u8>& b, u64 count) {
  const u64 phoff = le(b, 0x20, 8), phnum = le(b, 0x38, 2);
  std::vector<u8> table(b.begin() + phoff, b.begin() + phoff + phnum * 56);
  table.resize(count * 56, 0);
  b.resize((b.size() + 7) & ~7ull);
  put(b, 0x20, 8, b.size());
  put(b, 0x38, 2, count);
  b.insert(b.end(), table.begin(), table.end());
}

// Adds a PT_LOAD without file bytes after the others, a copy of the text
// segment's header: `memsz` bytes at `dest` past the load base (or, with
// `dest` 0, at address 0, where GNU ld puts a PHDRS line that no section
// uses), its file offset at `offset`.
void add_segment_without_bytes(std::vector<u8>& b, u64 offset, u64 dest,
                               u64 memsz) {
  add_load(b, 0, [&](std::vector<u8>& h) {
    put(h, 4, 4, 6);  // RW
    put(h, 8, 8, offset);
    put(h, 16, 8, dest ? 0xffffffff81000000ull + dest : 0);
    put(h, 24, 8, dest ? 0x1000000 + dest : 0);
    put(h, 32, 8, 0);
    put(h, 40, 8, memsz);
  });
}

// The probe kernel core's data segment (its second PT_LOAD, file-backed
// bytes only): where it starts and ends.
struct DataSegment {
  u64 start, end;
};
DataSegment data_segment(const std::vector<u8>& core) {
  const u64 h = load_header(core, 1);
  return {le(core, h + 16, 8), le(core, h + 16, 8) + le(core, h + 32, 8)};
}

// Adds a PT_LOAD, a copy of the text segment's header (executable), of
// `size` file and memory bytes from file offset `offset` to `dest` past the
// load base.
void add_segment(std::vector<u8>& b, u64 offset, u64 dest, u64 size) {
  add_load(b, 0, [&](std::vector<u8>& h) {
    put(h, 8, 8, offset);
    put(h, 16, 8, 0xffffffff81000000ull + dest);
    put(h, 24, 8, 0x1000000 + dest);
    put(h, 32, 8, size);
    put(h, 40, 8, size);
  });
}

// The probe kernel core's code where the UEFI stub makes it executable, as
// offsets from the load base: the text segment (its file offset, memory
// size and pages) and the pages of .init.text; and the end of its memory.
struct ProbeLayout {
  u64 text_offset, text_memsz, text_span, init_start, init_end, span;
};
ProbeLayout probe_layout(const Elf& e) {
  const u64 text = load_header(e.b, 0), init = e.section(".init.text");
  const u64 init_at = e.field(init, 16) - 0xffffffff81000000ull;
  u64 span = 0;
  for (int n = 0; n < 3; ++n) {
    const u64 h = load_header(e.b, n);
    span = std::max(span, le(e.b, h + 24, 8) + le(e.b, h + 40, 8) - 0x1000000);
  }
  auto page_up = [](u64 v) { return (v + 0xfff) & ~0xfffull; };
  return {le(e.b, text + 8, 8),
          le(e.b, text + 40, 8),
          page_up(le(e.b, text + 40, 8)),
          init_at & ~0xfffull,
          page_up(init_at + e.field(init, 32)),
          span};
}

// A file offset past the file's end and past the memory the probe spans,
// with 0x1000 zero bytes of the file there.
u64 room_past_the_image(std::vector<u8>& b, u64 span) {
  const u64 at = ((std::max<u64>(b.size(), span) + 0xfff) & ~0xfffull) + 0x1000;
  b.resize(at + 0x1000, 0);
  return at;
}

std::string hex(u64 v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(v));
  return text;
}

// Whether a relocation of .rela.data touches [at, at + 8).
bool relocated_near(const Elf& e, u64 at) {
  const u64 sec = e.section(".rela.data");
  for (u64 n = 0; n < e.field(sec, 32) / 24; ++n) {
    const u64 off = le(e.b, e.rela(".rela.data", n), 8);
    const u64 width = le(e.b, e.rela(".rela.data", n) + 8, 4) == 1 ? 8 : 4;
    if (off < at + 8 && at < off + width) return true;
  }
  return false;
}

// The section index of symbol `index`: its st_shndx, or where that is
// SHN_XINDEX, its entry in the extended section-index table.
u64 symbol_section(const Elf& e, u64 index) {
  const u64 shndx = le(e.b, e.symbol_entry(index) + 6, 2);
  if (shndx != 0xffff) return shndx;
  for (u64 i = 0; i < e.shnum(); ++i)
    if (le(e.b, e.header(i) + 4, 4) == 18)  // SHT_SYMTAB_SHNDX
      return le(e.b, e.field(i, 24) + 4 * index, 4);
  throw std::runtime_error("SHN_XINDEX without a table");
}

// The relocation table a payload ends with, read here from the file: the
// fields of the relocation sections of loaded sections by the low 32 bits
// of their addresses, sorted, the R_X86_64_64 ones after a 0 and then the
// R_X86_64_32 and R_X86_64_32S ones after another. Fields against absolute
// or undefined symbols hold values that do not move, and are left out (an
// accepted file's undefined symbols are weak, or the null symbol).
std::vector<u8> relocation_table(const Elf& e) {
  std::vector<u32> runs[2];
  for (u64 i = 0; i < e.shnum(); ++i) {
    const u64 target = le(e.b, e.header(i) + 44, 4);
    if (le(e.b, e.header(i) + 4, 4) != 4 || target == 0 ||
        !(e.field(target, 8) & 2))
      continue;
    for (u64 n = 0; n < e.field(i, 32) / 24; ++n) {
      const u64 at = e.field(i, 24) + 24 * n, type = le(e.b, at + 8, 4);
      const u64 shndx = symbol_section(e, le(e.b, at + 12, 4));
      if (shndx == 0 || shndx == 0xfff1) continue;
      if (type == 1) runs[0].push_back(u32(le(e.b, at, 8)));
      if (type == 10 || type == 11) runs[1].push_back(u32(le(e.b, at, 8)));
    }
  }
  std::vector<u8> table;
  for (std::vector<u32>& run : runs) {
    std::sort(run.begin(), run.end());
    table.resize(table.size() + 4 * (run.size() + 1), 0);
    for (size_t n = 0; n < run.size(); ++n)
      put(table, table.size() - 4 * (run.size() - n), 4, run[n]);
  }
  return table;
}

// The build constants the packer writes for a core it accepts, derived
// here from the file as docs/kernel-core.md gives them, as the lines of
// the constants header (--header) that hold them: the span of the
// PT_LOADs that hold bytes; where the zero-initialised data starts
// (__bss_start, else the lowest allocated, non-empty SHT_NOBITS section
// that is not TLS and not inside a segment's file bytes, else the end of
// the file bytes); the pages of the executable PT_LOAD at the load base,
// when it is the lowest; the pages of .init.text.
std::vector<std::string> constants_lines(const Elf& e) {
  constexpr u64 base = 0xffffffff81000000ull, load = 0x1000000;
  auto page_up = [](u64 v) { return (v + 0xfff) & ~0xfffull; };
  struct Load {
    u64 flags, vaddr, paddr, filesz, memsz;
  };
  std::vector<Load> loads;
  const u64 phoff = le(e.b, 0x20, 8);
  for (u64 i = 0; i < le(e.b, 0x38, 2); ++i) {
    const u64 h = phoff + 56 * i;
    const Load l{le(e.b, h + 4, 4), le(e.b, h + 16, 8), le(e.b, h + 24, 8),
                 le(e.b, h + 32, 8), le(e.b, h + 40, 8)};
    if (le(e.b, h, 4) == 1 && (l.filesz || l.memsz)) loads.push_back(l);
  }
  u64 span = 0, file_end = 0, text_span = 0;
  const Load* lowest = nullptr;
  for (const Load& l : loads) {
    span = std::max(span, l.paddr + l.memsz - load);
    if (l.filesz) file_end = std::max(file_end, l.vaddr + l.filesz - base);
    if (!lowest || l.paddr < lowest->paddr) lowest = &l;
  }
  if (lowest && lowest->paddr == load && (lowest->flags & 1))
    text_span = page_up(lowest->memsz);
  auto in_file_bytes = [&](u64 at, u64 size) {
    for (const Load& l : loads)
      if (at >= l.vaddr && at + size <= l.vaddr + l.filesz) return true;
    return false;
  };
  std::optional<u64> bss, nobits;
  if (std::optional<u64> at = e.find_symbol("__bss_start");
      at && le(e.b, *at - 2, 2) != 0)
    bss = le(e.b, *at, 8) - base;
  u64 init_start = 0, init_span = 0;
  for (u64 i = 1; i < e.shnum(); ++i) {
    const u64 type = le(e.b, e.header(i) + 4, 4), flags = e.field(i, 8),
              addr = e.field(i, 16), size = e.field(i, 32);
    if (type == 8 && (flags & 2) && size && !(flags & 0x400) &&
        !in_file_bytes(addr, size))
      nobits = std::min(nobits.value_or(~0ull), addr - base);
    if (type == 1 && size && e.name_of(i) == ".init.text") {
      init_start = (addr - base) & ~0xfffull;
      init_span = page_up(addr - base + size) - init_start;
    }
  }
  return {"#define CORE_KERNEL_TOTAL_SIZE " + hex(span) + "ull\n",
          "#define CORE_BSS_OFFSET " +
              hex(bss.value_or(nobits.value_or(file_end))) + "ull\n",
          "#define CORE_TEXT_SPAN " + hex(text_span) + "ull\n",
          "#define CORE_INIT_TEXT_START " + hex(init_start) + "ull\n",
          "#define CORE_INIT_TEXT_SPAN " + hex(init_span) + "ull\n"};
}

// Which tool reads the damaged file: the packer a kernel core, the image
// builder the linked stub, the module finaliser a module object.
enum Tool { PACKER, BUILDER, FINALISER };

// Names every section after the first by one name of 400000 bytes: each
// header is a copy of the empty first one, the name table moves to the end.
void long_section_names(Elf& e) {
  const u64 strndx = le(e.b, 0x3e, 2);
  const u64 at = e.field(strndx, 24), size = e.field(strndx, 32);
  std::vector<u8> names(e.b.begin() + at, e.b.begin() + at + size);
  names.insert(names.end(), 400000, 'x');
  names.push_back(0);
  const u64 moved = (e.b.size() + 7) & ~7ull;
  e.b.resize(moved);
  e.b.insert(e.b.end(), names.begin(), names.end());
  put(e.b, e.header(strndx) + 24, 8, moved);
  put(e.b, e.header(strndx) + 32, 8, names.size());
  e.add_copies(0, 60000, 0,
               [&](std::vector<u8>& h, u64) { put(h, 0, 4, size); });
}

struct Case {
  const char* name;
  Tool tool;
  std::function<void(Elf&)> damage;
  const char* message;  // nullptr: must be accepted
};

TEST(HostileElf, ToolsRefuseDamagedFilesWithAMessage) {
  // The rows that move a relocated field to a segment's edges take the
  // probe's data segment as it is linked; its first and last 8 bytes must
  // hold no field of their own.
  const DataSegment data = data_segment(read_bytes(PROBE_CORE_PATH));
  const Elf probe_file{read_bytes(PROBE_CORE_PATH)};
  ASSERT_FALSE(relocated_near(probe_file, data.start));
  ASSERT_FALSE(relocated_near(probe_file, data.end - 8));
  const ProbeLayout probe = probe_layout(probe_file);
  const char* const not_executable =
      "lies outside the code the UEFI stub makes executable";
  // The entry `at` bytes past the load base.
  auto entry_at = [](Elf& e, u64 at) { put(e.b, 0x18, 8, 0x1000000 + at); };
  // Executable bytes from the text segment's end to a page past its pages.
  auto past_the_text = [&](Elf& e) {
    add_segment(e.b, probe.text_offset + probe.text_memsz, probe.text_memsz,
                probe.text_span + 0x1000 - probe.text_memsz);
  };
  // The init segment's file bytes to a page past .init.text's pages.
  auto past_init_text = [&](Elf& e) {
    const u64 h = load_header(e.b, 2);
    put(e.b, h + 32, 8,
        probe.init_end + 0x1000 + 0x1000000 - le(e.b, h + 24, 8));
  };
  // The last segment's memory to `span` bytes past the load base.
  auto span_to = [](u64 span) {
    return [span](Elf& e) {
      const u64 h = load_header(e.b, 2);
      put(e.b, h + 40, 8, span + 0x1000000 - le(e.b, h + 24, 8));
    };
  };
  const std::string across_the_end =
      "relocated field at " + hex(data.end - 4) + " (.rela.data) lies outside";
  const std::string before_the_start = "relocated field at " +
                                       hex(data.start - 8) +
                                       " (.rela.data) lies outside";
  // The rows that lay a second field over the data segment's first one,
  // which .rela.data's first entry relocates whole.
  const u64 field0 = le(probe_file.b, probe_file.rela(".rela.data", 0), 8);
  ASSERT_EQ(le(probe_file.b, probe_file.rela(".rela.data", 0) + 8, 4),
            1u);  // 64-bit
  auto two_for_field0 = [&](const char* type, u64 at) {
    return "two relocations for the field at " + hex(field0) +
           " (.rela.data): R_X86_64_64 writes 8 bytes at " + hex(field0) +
           ", " + type + " writes 4 bytes at " + hex(at);
  };
  const std::string over_field0 = two_for_field0("R_X86_64_32S", field0),
                    over_its_high_half =
                        two_for_field0("R_X86_64_32", field0 + 4),
                    across_sections = "two relocations for the field at " +
                                      hex(field0) + ": the 8-byte field at " +
                                      hex(field0) +
                                      " and the 8-byte field at " +
                                      hex(field0 + 4) + " overlap";
  // .rela.data's entry n made a field of `type` at `at`.
  auto data_field = [](u64 n, u64 at, u32 type) {
    return [=](Elf& e) {
      put(e.b, e.rela(".rela.data", n), 8, at);
      put(e.b, e.rela(".rela.data", n) + 8, 4, type);
    };
  };
  // The section count: one past the last section.
  const std::string past_the_last =
      "relocation section .rela.text applies to missing section " +
      std::to_string(probe_file.shnum());
  // .rela.data's sh_link aimed at section n.
  auto data_symbols_from = [](u64 n) {
    return [n](Elf& e) { e.set_header(".rela.data", 40, 4, n); };
  };
  // A relocation section linked to a copy of the symbol table typed
  // SHT_DYNSYM.
  auto symbols_from_a_dynamic_copy = [](Elf& e, const char* rela) {
    const u64 copy = e.shnum();
    e.add_copies(e.section(".symtab"), 1, 0, [](std::vector<u8>& h, u64) {
      put(h, 4, 4, 11);  // SHT_DYNSYM
    });
    e.set_header(rela, 40, 4, copy);
  };
  auto data_symbols_from_a_dynamic_copy = [&](Elf& e) {
    symbols_from_a_dynamic_copy(e, ".rela.data");
  };
  auto not_the_symbol_table = [&](const std::string& linked) {
    return "relocation section .rela.data links " + linked +
           " for its symbols, which is not the symbol table (section " +
           std::to_string(probe_file.section(".symtab")) + ", .symtab)";
  };
  auto section_named = [&](const char* name) {
    return "section " + std::to_string(probe_file.section(name)) + " (" + name +
           ")";
  };
  const std::string symbols_from_strings =
                        not_the_symbol_table(section_named(".strtab")),
                    symbols_from_code =
                        not_the_symbol_table(section_named(".text")),
                    symbols_from_section_0 = not_the_symbol_table("section 0"),
                    symbols_from_a_second_list = not_the_symbol_table(
                        "section " + std::to_string(probe_file.shnum()) +
                        " (.symtab)");
  const u64 symbol_count =
      probe_file.field(probe_file.section(".symtab"), 32) / 24;
  const std::string past_the_symbols =
      "relocation section .rela.data: the relocation at " + hex(field0) +
      " names symbol " + std::to_string(symbol_count) + ", past the " +
      std::to_string(symbol_count) + " of the symbol table";
  const u64 data_relas = probe_file.field(probe_file.section(".rela.data"), 32);
  const std::string part_entries =
      "relocation section .rela.data: its " + hex(data_relas - 1) +
      " bytes are not a whole number of 24-byte entries";
  // The entries n of relocation section `rela` taken against the symbol
  // `name`, added undefined with binding `bind` and section index
  // `shndx`.
  auto against_undefined_in = [](const char* rela, const char* name, u8 bind,
                                 std::vector<u64> entries, u64 shndx = 0) {
    return [=](Elf& e) {
      const u64 symbol = e.add_undefined_symbol(name, bind);
      e.set_symbol_section(symbol, shndx);
      for (u64 n : entries) put(e.b, e.rela(rela, n) + 12, 4, symbol);
    };
  };
  auto against_undefined = [&](const char* name, u8 bind,
                               std::vector<u64> entries, u64 shndx = 0) {
    return against_undefined_in(".rela.data", name, bind, entries, shndx);
  };
  const std::string unresolved = "relocation at " + hex(field0) +
                                 " (.rela.data) against undefined symbol "
                                 "strong_hook: the link left it unresolved";
  // The first PC-relative fields of .rela.text, of each kind, against
  // strong_hook.
  auto first_of_type = [&](u32 type) {
    const u64 count =
        probe_file.field(probe_file.section(".rela.text"), 32) / 24;
    for (u64 n = 0; n < count; ++n)
      if (le(probe_file.b, probe_file.rela(".rela.text", n) + 8, 4) == type)
        return n;
    throw std::runtime_error("no such relocation in .rela.text");
  };
  const u64 pc32 = first_of_type(2), plt32 = first_of_type(4);
  auto unresolved_in_text = [&](u64 n) {
    return "relocation at " +
           hex(le(probe_file.b, probe_file.rela(".rela.text", n), 8)) +
           " (.rela.text) against undefined symbol strong_hook: the link "
           "left it unresolved";
  };
  const std::string unresolved_pc32 = unresolved_in_text(pc32),
                    unresolved_plt32 = unresolved_in_text(plt32);
  // The weak reference weak_hook, added for .rela.data's entries 0 and 5,
  // and the symbol of entry 1 (.text's), both marked SHN_XINDEX, with an
  // extended section-index table that gives .text's symbol its section
  // and weak_hook 0 (SHN_UNDEF), or with `past_the_last` the section
  // count; the table is 4 bytes per symbol, less `cut`.
  auto marked_xindex = [](u64 cut, bool past_the_last) {
    return [=](Elf& e) {
      const u64 hook = e.add_undefined_symbol("weak_hook", 2);
      for (u64 n : {0, 5}) put(e.b, e.rela(".rela.data", n) + 12, 4, hook);
      const u64 text = le(e.b, e.rela(".rela.data", 1) + 12, 4);
      std::vector<u32> entries(hook + 1, 0);
      entries[text] = u32(le(e.b, e.symbol_entry(text) + 6, 2));
      // With the table added, the section count is one more.
      if (past_the_last) entries[hook] = u32(e.shnum() + 1);
      e.set_symbol_section(text, 0xffff);
      e.set_symbol_section(hook, 0xffff);
      e.add_index_table(entries, 4 * entries.size() - cut);
    };
  };
  auto without_a_table = [](const char* name) {
    return "symbol " + std::string(name) +
           " has section index SHN_XINDEX (0xffff), which leaves it to an "
           "extended section-index table (SHT_SYMTAB_SHNDX), but the file "
           "has none";
  };
  const std::string weak_without_a_table = without_a_table("weak_hook"),
                    strong_without_a_table = without_a_table("strong_hook"),
                    record_without_a_table = without_a_table("__this_module");
  const std::string table_short_of_an_entry =
      "symbol weak_hook has section index SHN_XINDEX (0xffff), but the "
      "extended section-index table (section " +
      std::to_string(probe_file.shnum()) + ", " +
      hex(4 * (symbol_count + 1) - 1) + " bytes) holds no entry for symbol " +
      std::to_string(symbol_count);
  const std::string two_index_tables =
      "more than one extended section-index table (SHT_SYMTAB_SHNDX) for the "
      "symbol table: sections " +
      std::to_string(probe_file.shnum()) + " and " +
      std::to_string(probe_file.shnum() + 1);
  // Without __bss_start (renamed bss_start), the probe's zero-initialised
  // data starts at its lowest SHT_NOBITS section: a copy of .data's header
  // made one, from 9 bytes below the data segment's file end to `end`,
  // lies below .bss. A field lies in the data segment's last 8 bytes, the
  // only one above that start.
  auto zero_section_to = [&](u64 end) {
    return [=](Elf& e) {
      const u64 name = e.symbol("__bss_start") - 8;
      put(e.b, name, 4, le(e.b, name, 4) + 2);
      put(e.b, e.rela(".rela.data", 3), 8, data.end - 8);
      e.add_copies(e.section(".data"), 1, 0, [&](std::vector<u8>& h, u64) {
        put(h, 4, 4, 8);  // SHT_NOBITS
        put(h, 16, 8, data.end - 9);
        put(h, 32, 8, end - (data.end - 9));
      });
    };
  };
  const std::string above_the_zero_section =
      "relocated field at " + hex(data.end - 8) +
      " (.rela.data) lies above the start of the zero-initialised data at " +
      hex(data.end - 9) + " (core_bss_offset " +
      hex(data.end - 9 - 0xffffffff81000000ull) + ": section " +
      std::to_string(probe_file.shnum()) +
      " (.data)), past which the unpacker takes no relocated field";
  // Names from the file with bytes a terminal would act on, and without a
  // name, as the messages give them: escaped, or by index.
  const char* const unprintable = "\x1b[2J\x07";
  const std::string unprintable_relocations =
      "relocated field at 0xffffffff81000100 (\\x1b[2J\\x07.rela.data) lies "
      "outside its section .data: R_X86_64_64 writes 8 bytes at "
      "0xffffffff81000100";
  const std::string nameless_relocations =
      "relocated field at 0xffffffff81000100 (relocation section " +
      std::to_string(probe_file.section(".rela.data")) +
      " (no name)) lies outside its section .data";
  const std::string unprintable_symbol =
      "symbol \\x1b[2J\\x07hook has section index 0xff00, a reserved value";
  const std::string nameless_unresolved =
      "relocation at " + hex(field0) +
      " (\\x1b[2J\\x07.rela.data) against undefined symbol " +
      std::to_string(symbol_count) + " (no name): the link left it unresolved";
  // A segment whose virtual address lies below the virtual base, its
  // physical address at the load base.
  auto virtual_address = [](u64 vaddr) {
    return [vaddr](Elf& e) { put(e.b, load_header(e.b, 0) + 16, 8, vaddr); };
  };
  // A segment over the text segment's last byte.
  const std::string one_byte_over_the_text =
      "and 3 (" + hex(0xffffffff81000000ull + probe.text_memsz - 1) +
      ", 0x10 bytes) overlap in memory";
  // A relocation section with entries applies to bytes of the file.
  const std::string relocations_of_the_zero_filled =
      "relocation section .rela.data applies to section " +
      std::to_string(probe_file.section(".bss")) +
      " (.bss), which has no bytes in the file (SHT_NOBITS)";
  // Section groups added to the module object: the first one added is
  // section `group`, the one past the last then `group` + 1.
  const Elf module_file{read_bytes(MODULE_OBJECT)};
  const u64 group = module_file.shnum(), text = module_file.section(".text"),
            module_symbols = module_file.symbol_count();
  const std::string nameless_common_symbol =
      "common symbol " + std::to_string(module_symbols) + " (no name)";
  const std::string group_past_the_last =
      "group section " + std::to_string(group) + " has section " +
      std::to_string(group + 1) + " as a member, past the last section (" +
      std::to_string(group) + ")";
  const std::string group_signature_past_the_symbols =
      "group section " + std::to_string(group) + ": its signature, symbol " +
      std::to_string(module_symbols) + ", lies past the " +
      std::to_string(module_symbols) + " of the symbol table";
  const std::string group_signed_by_names =
      "group section " + std::to_string(group) + " links section " +
      std::to_string(module_file.section(".strtab")) +
      " (.strtab) for its signature, which is not the symbol table, "
      "section " +
      std::to_string(module_file.section(".symtab")) + " (.symtab)";
  const std::string member_of_two_groups =
      "section " + std::to_string(text) +
      " (.text) is a member of two groups: section " + std::to_string(group) +
      " and section " + std::to_string(group + 1);
  auto group_of = [](std::vector<u32> words, u64 size) {
    return [=](Elf& e) { e.add_group(words, size, 1); };
  };
  auto group_in = [&](const char* what) {
    return "group section " + std::to_string(group) + " " + what;
  };
  const std::string group_of_section_0 =
      group_in("has section 0, the empty first section, as a member");
  const std::string group_of_itself = group_in("has itself as a member");
  const std::string group_without_bytes =
      group_in("is empty: a group holds a flag word, then its members");
  const std::string group_of_part_words =
      "group section " + std::to_string(group) +
      ": its 0x6 bytes are not a whole number of 4-byte words";
  // Sections only up to SHN_LORESERVE: the rest are copies of section 0.
  auto sections_in_all = [](u64 count) {
    return [count](Elf& e) {
      e.add_copies(0, count - e.shnum(), 0, [](std::vector<u8>&, u64) {});
    };
  };
  const Case cases[] = {
      // The last segment's memory end wraps round to just past the load
      // base: a kernel_total_size below the segment's own start.
      {"segment_end_wraps", PACKER,
       [](Elf& e) {
         const u64 ph = load_header(e.b, 2);
         put(e.b, ph + 40, 8, 0 - le(e.b, ph + 24, 8) + 0x1001000);
       },
       "runs past the top of the address space"},
      // No wrap in the physical sum, but the virtual end passes 2^64.
      {"segment_past_the_top", PACKER,
       [](Elf& e) { put(e.b, load_header(e.b, 2) + 40, 8, 0x7f000000); },
       "runs past the top of the address space"},
      // The image's build takes a span below 0x3f000000 (1008 MiB), the
      // UEFI stub's room for virtual offsets.
      {"span_at_the_virtual_offset_room", PACKER, span_to(0x3f000000),
       "the kernel core spans 0x3f000000 bytes (kernel_total_size), but the "
       "image takes only a span below 0x3f000000 (1008 MiB)"},
      {"span_just_below_the_virtual_offset_room", PACKER,
       span_to(0x3f000000 - 1), nullptr},
      // .init.text below the virtual base: its offset wraps. Its
      // relocations, which would lie outside it, are dropped.
      {"init_text_below_the_base", PACKER,
       [](Elf& e) {
         put(e.b, e.header(e.section(".init.text")) + 16, 8, 0);
         e.set_header(".rela.init.text", 32, 8, 0);
       },
       ".init.text at 0x0 of size"},
      // Thousands of symbol tables over one region of zero symbols.
      {"many_symbol_tables", PACKER,
       [](Elf& e) {
         e.add_copies(e.section(".symtab"), 4000, 24 * 20000,
                      [](std::vector<u8>& h, u64 at) {
                        put(h, 24, 8, at);
                        put(h, 32, 8, 24 * 20000);
                      });
       },
       "more than one symbol table"},
      // Thousands of sections named by one long name: well formed, and
      // packed with the names read where they lie.
      {"many_long_section_names", PACKER, long_section_names, nullptr},
      // Thousands of relocation sections over one region, each entry for
      // the same field.
      {"relocation_sections_share_bytes", PACKER,
       [](Elf& e) {
         const u64 rela = e.section(".rela.data");
         const u64 entry = e.field(rela, 24);
         std::vector<u8> one(e.b.begin() + entry, e.b.begin() + entry + 24);
         e.add_copies(rela, 16000, 24 * 20000, [&](std::vector<u8>& h, u64 at) {
           put(h, 24, 8, at);
           put(h, 32, 8, 24 * 20000);
         });
         const u64 region = e.field(e.shnum() - 1, 24);
         for (u64 i = 0; i < 20000; ++i)
           std::copy(one.begin(), one.end(), e.b.begin() + region + 24 * i);
       },
       "share bytes"},
      // A section just below 2^64 whose end wraps into the loaded bytes.
      {"section_of_unprintable_bytes_end_wraps", BUILDER,
       [](Elf& e) {
         e.rename_section(".data", "\x01.data\x7f");
         put(e.b, e.header(e.section("\x01.data\x7f")) + 16, 8, 0 - 0x1000ull);
       },
       "section \\x01.data\\x7f lies beyond the loaded bytes"},
      {"section_end_wraps", BUILDER,
       [](Elf& e) {
         put(e.b, e.header(e.section(".data")) + 16, 8, 0 - 0x1000ull);
       },
       "section .data lies beyond the loaded bytes"},
      {"payload_end_wraps", BUILDER,
       [](Elf& e) {
         const u64 len =
             le(e.b, e.address(le(e.b, e.symbol("input_len"), 8)), 4);
         e.set_symbol("input_data", 0 - 0x100ull);
         e.set_symbol("input_data_end", len - 0x100);
       },
       "image regions are out of order"},
      {"kernel_info_wraps", BUILDER,
       [](Elf& e) { e.set_symbol("kernel_info", 0 - 0x10ull); },
       "kernel_info must be 16-byte aligned inside the read-only data"},
      {"kernel_total_size_wraps_needed_size", BUILDER,
       [](Elf& e) {
         put(e.b, e.address(le(e.b, e.symbol("kernel_total_size"), 8)), 8,
             ~0ull);
       },
       "kernel_total_size 0xffffffffffffffff is too large"},
      {"loaded_bytes_beyond_the_file", BUILDER,
       [](Elf& e) {
         for (const char* s :
              {"stub_load_end", "stub_copy_span", "stub_memory_span"})
           e.set_symbol(s, 0xf0000000);
       },
       "beyond the end of the file"},
      {"output_len_far_beyond_the_payload", BUILDER,
       [](Elf& e) {
         put(e.b, e.address(le(e.b, e.symbol("output_len"), 8)), 4, 0xf0000000);
       },
       "output_len says 0xf0000000"},
      {"sections_overlap", BUILDER,
       [](Elf& e) {
         put(e.b, e.header(e.section(".data")) + 16, 8,
             e.field(e.section(".text"), 16));
       },
       "overlap"},
      // The module reader copies names out of the file.
      {"module_with_many_long_section_names", FINALISER, long_section_names,
       "the section and symbol names together are longer than the file"},
      // A relocation section applies to the section its sh_info names: one
      // that names none, itself, or a section of symbols, names or
      // relocations would leave the loaded bytes unrelocated.
      {"relocations_of_a_missing_section", PACKER,
       [](Elf& e) { e.set_header(".rela.text", 44, 4, 0xffff); },
       "relocation section .rela.text applies to missing section 65535"},
      {"relocations_of_themselves", PACKER,
       [](Elf& e) {
         e.set_header(".rela.text", 44, 4, e.section(".rela.text"));
       },
       "relocation section .rela.text applies to itself"},
      {"relocations_of_the_symbol_table", PACKER,
       [](Elf& e) { e.set_header(".rela.text", 44, 4, e.section(".symtab")); },
       "relocation section .rela.text applies to .symtab, a symbol, string "
       "or relocation section"},
      {"relocations_of_a_string_table", PACKER,
       [](Elf& e) { e.set_header(".rela.data", 44, 4, e.section(".strtab")); },
       "relocation section .rela.data applies to .strtab, a symbol, string or "
       "relocation section"},
      {"relocations_of_relocations", PACKER,
       [](Elf& e) {
         e.set_header(".rela.data", 44, 4, e.section(".rela.text"));
       },
       "relocation section .rela.data applies to .rela.text, a symbol, "
       "string or relocation section"},
      {"relocations_of_dynamic_symbols", PACKER,
       [](Elf& e) {
         e.set_header(".rela.data", 44, 4, e.section(".symtab"));
         e.set_header(".symtab", 4, 4, 11);  // SHT_DYNSYM
       },
       "relocation section .rela.data applies to .symtab, a symbol, string "
       "or relocation section"},
      {"relocations_of_rel_relocations", PACKER,
       [](Elf& e) {
         e.set_header(".rela.data", 44, 4, e.section(".rela.text"));
         e.set_header(".rela.text", 4, 4, 9);  // SHT_REL
       },
       "relocation section .rela.data applies to .rela.text, a symbol, "
       "string or relocation section"},
      // sh_info 0: dynamic relocations, which apply to no section and are
      // not the packer's.
      // Loaded relocation sections (SHF_ALLOC) only: a section of the
      // kernel core's relocations that names none would drop them.
      {"dynamic_relocations", PACKER,
       [](Elf& e) {
         e.add_copies(e.section(".rela.data"), 1, 24,
                      [](std::vector<u8>& h, u64 at) {
                        put(h, 8, 8, 2);  // SHF_ALLOC
                        put(h, 24, 8, at);
                        put(h, 32, 8, 24);
                        put(h, 44, 4, 0);
                      });
       },
       nullptr},
      {"relocations_of_no_section", PACKER,
       [](Elf& e) { e.set_header(".rela.text", 44, 4, 0); },
       "relocation section .rela.text has sh_info 0, which names no section"},
      // A copy of .text's header without SHF_ALLOC, named by .rela.text: at
      // .text's address it claims loaded bytes, at 0 it lacks the fields.
      {"relocations_of_an_unloaded_copy", PACKER,
       [](Elf& e) {
         const u64 copy = e.shnum();
         e.add_copies(e.section(".text"), 1, 0, [](std::vector<u8>& h, u64) {
           put(h, 8, 8, le(h, 8, 8) & ~2ull);
         });
         e.set_header(".rela.text", 44, 4, copy);
       },
       "which has an address (0xffffffff81000000) but is not loaded (no "
       "SHF_ALLOC)"},
      {"relocations_of_an_unloaded_copy_at_0", PACKER,
       [](Elf& e) {
         const u64 copy = e.shnum();
         e.add_copies(e.section(".text"), 1, 0, [](std::vector<u8>& h, u64) {
           put(h, 8, 8, le(h, 8, 8) & ~2ull);
           put(h, 16, 8, 0);
         });
         e.set_header(".rela.text", 44, 4, copy);
       },
       "(.rela.text) lies outside its section .text"},
      // A relocation section takes its symbols from the symbol table, which
      // its sh_link names: not from names, code, section 0 or a second
      // symbol list the reader does not read (a copy of .symtab's header as
      // SHT_DYNSYM).
      {"relocations_with_symbols_from_names", PACKER,
       data_symbols_from(probe_file.section(".strtab")),
       symbols_from_strings.c_str()},
      {"relocations_with_symbols_from_code", PACKER,
       data_symbols_from(probe_file.section(".text")),
       symbols_from_code.c_str()},
      {"relocations_with_symbols_from_section_0", PACKER,
       data_symbols_from(0),
       symbols_from_section_0.c_str()},
      {"relocations_with_symbols_from_a_second_list", PACKER,
       data_symbols_from_a_dynamic_copy,
       symbols_from_a_second_list.c_str()},
      {"relocation_against_the_symbol_past_the_last", PACKER,
       [&](Elf& e) {
         put(e.b, e.rela(".rela.data", 0) + 12, 4, symbol_count);
       },
       past_the_symbols.c_str()},
      // Made loaded, .rela.data holds dynamic relocations, which may take
      // their symbols from the dynamic list; the unpacker applies none.
      {"loaded_relocations_with_dynamic_symbols", PACKER,
       [&](Elf& e) {
         data_symbols_from_a_dynamic_copy(e);
         e.set_header(".rela.data", 8, 8, 2);  // SHF_ALLOC
       },
       ".rela.data holds dynamic relocations (its symbols are .symtab's), "
       "which the unpacker does not apply"},
      // A relocation section holds whole 24-byte entries, as its sh_entsize
      // says: one byte short of its last entry, or entries of 23 or 25.
      {"relocations_short_of_a_whole_entry", PACKER,
       [](Elf& e) {
         e.set_header(".rela.data", 32, 8,
                      e.field(e.section(".rela.data"), 32) - 1);
       },
       part_entries.c_str()},
      {"relocation_entries_of_23_bytes", PACKER,
       [](Elf& e) { e.set_header(".rela.data", 56, 8, 23); },
       "relocation section .rela.data: entries are not 24 bytes each"},
      {"relocation_entries_of_25_bytes", PACKER,
       [](Elf& e) { e.set_header(".rela.data", 56, 8, 25); },
       "relocation section .rela.data: entries are not 24 bytes each"},
      // Section 0 is the empty SHT_NULL section, here made a relocation
      // section for .data with a field of its own.
      {"relocations_in_section_0", PACKER,
       [&](Elf& e) {
         std::vector<u8> entry(e.b.begin() + e.rela(".rela.data", 0),
                               e.b.begin() + e.rela(".rela.data", 0) + 24);
         put(entry, 0, 8, data.start);
         e.relocations_in_section_0(".rela.data", entry);
       },
       "section 0 has type 4: the first section header must be the empty "
       "one, SHT_NULL"},
      // A field against a weak symbol the link left undefined holds 0
      // wherever the core runs: left out of the table (see the check of
      // the accepted rows), at both widths. A global undefined symbol is a
      // reference the link failed to resolve.
      {"fields_against_a_weak_undefined_symbol", PACKER,
       against_undefined("weak_hook", 2, {0, 5}), nullptr},
      // ld.lld writes a hidden weak reference as a local undefined symbol.
      {"fields_against_a_local_undefined_symbol", PACKER,
       against_undefined("hidden_hook", 0, {0, 5}), nullptr},
      {"field_against_an_undefined_symbol", PACKER,
       against_undefined("strong_hook", 1, {0}), unresolved.c_str()},
      // PC-relative fields need no adjustment, but their symbol must be
      // resolved all the same.
      {"pc32_field_against_an_undefined_symbol", PACKER,
       against_undefined_in(".rela.text", "strong_hook", 1, {pc32}),
       unresolved_pc32.c_str()},
      {"plt32_field_against_an_undefined_symbol", PACKER,
       against_undefined_in(".rela.text", "strong_hook", 1, {plt32}),
       unresolved_plt32.c_str()},
      // Symbol 0 stands for no symbol, whatever its entry holds (here a
      // global binding): its field is left out.
      {"field_against_the_null_symbol", PACKER,
       [](Elf& e) {
         put(e.b, e.rela(".rela.data", 0) + 12, 4, 0);
         e.b.at(e.symbol_entry(0) + 4) = 0x10;  // STB_GLOBAL
       },
       nullptr},
      // A symbol's section index is SHN_UNDEF, SHN_ABS or a section of the
      // file. SHN_XINDEX leaves it to the SHT_SYMTAB_SHNDX table, read
      // there (the accepted row's payload leaves weak_hook's fields out
      // and keeps .text's), and refused without one, short of the
      // symbol's entry, naming a missing section, or with two tables.
      {"symbols_read_through_the_index_table", PACKER, marked_xindex(0, false),
       nullptr},
      {"index_table_one_byte_short", PACKER, marked_xindex(1, false),
       table_short_of_an_entry.c_str()},
      {"extended_index_of_the_section_past_the_last", PACKER,
       marked_xindex(0, true), "symbol weak_hook lies in a missing section"},
      // A stray table, linked to another section, is not the symbol
      // table's.
      {"index_table_for_another_section", PACKER,
       [&](Elf& e) {
         marked_xindex(0, false)(e);
         put(e.b, e.header(e.shnum() - 1) + 40, 4, e.section(".strtab"));
       },
       "has section index SHN_XINDEX (0xffff), which leaves it to an "
       "extended section-index table (SHT_SYMTAB_SHNDX), but the file has "
       "none for its symbol table"},
      {"two_index_tables", PACKER,
       [&](Elf& e) {
         marked_xindex(0, false)(e);
         e.add_index_table({}, 4 * e.symbol_count());
       },
       two_index_tables.c_str()},
      {"weak_reference_marked_xindex_without_a_table", PACKER,
       against_undefined("weak_hook", 2, {0, 5}, 0xffff),
       weak_without_a_table.c_str()},
      {"undefined_symbol_marked_xindex_without_a_table", PACKER,
       against_undefined("strong_hook", 1, {0}, 0xffff),
       strong_without_a_table.c_str()},
      {"module_symbol_marked_xindex_without_a_table", FINALISER,
       [](Elf& e) { put(e.b, e.symbol("__this_module") - 2, 2, 0xffff); },
       record_without_a_table.c_str()},
      // The other reserved values name no section of the file: the link
      // has given every common symbol its place in an executable, and
      // SHN_LORESERVE starts the reserved range.
      {"field_against_a_common_symbol", PACKER,
       against_undefined("common_buffer", 1, {0}, 0xfff2),
       "symbol common_buffer has section index 0xfff2 (SHN_COMMON), a "
       "reserved value: a symbol is undefined (SHN_UNDEF), absolute "
       "(SHN_ABS) or in a section of the file"},
      {"symbol_of_unprintable_bytes_at_the_reserved_range", PACKER,
       against_undefined("\x1b[2J\x07hook", 1, {0}, 0xff00),
       unprintable_symbol.c_str()},
      {"symbol_at_the_reserved_range", PACKER,
       [](Elf& e) { put(e.b, e.symbol("__bss_start") - 2, 2, 0xff00); },
       "symbol __bss_start has section index 0xff00, a reserved value"},
      // A SHT_NOBITS section inside its segment's file bytes, to their last
      // byte, holds zeros the file holds: it does not start the
      // zero-initialised data, .bss does (see the check of the accepted
      // rows' constants). One byte further, it does, below the field.
      {"zero_section_in_the_file_bytes_last_bytes", PACKER,
       zero_section_to(data.end), nullptr},
      {"zero_section_one_byte_past_the_file_bytes", PACKER,
       zero_section_to(data.end + 1), above_the_zero_section.c_str()},
      // Every field lies in the section it applies to, loaded bytes of
      // another section or not.
      {"relocations_named_by_unprintable_bytes", PACKER,
       [&](Elf& e) {
         data_field(0, 0xffffffff81000100, 1)(e);
         e.rename_section(".rela.data", unprintable + std::string(".rela.data"));
       },
       unprintable_relocations.c_str()},
      {"relocations_without_a_name", PACKER,
       [&](Elf& e) {
         data_field(0, 0xffffffff81000100, 1)(e);
         e.rename_section(".rela.data", "");
       },
       nameless_relocations.c_str()},
      {"field_against_a_nameless_undefined_symbol", PACKER,
       [&](Elf& e) {
         against_undefined("", 1, {0})(e);
         e.rename_section(".rela.data", unprintable + std::string(".rela.data"));
       },
       nameless_unresolved.c_str()},
      {"field_in_another_section", PACKER, data_field(0, 0xffffffff81000100, 1),
       "relocated field at 0xffffffff81000100 (.rela.data) lies outside its "
       "section .data: R_X86_64_64 writes 8 bytes at 0xffffffff81000100"},
      // No two relocations over the same bytes, whatever their types.
      {"relocations_over_one_field", PACKER, data_field(1, field0, 11),
       over_field0.c_str()},
      {"relocation_of_a_fields_high_half", PACKER,
       data_field(1, field0 + 4, 10), over_its_high_half.c_str()},
      // Nor over the bytes of two sections that overlap: a copy of .data's
      // header with a relocation section of its own.
      {"fields_of_overlapping_sections", PACKER,
       [&](Elf& e) {
         const u64 copy = e.shnum();
         e.add_copies(e.section(".data"), 1, 0, [](std::vector<u8>&, u64) {});
         e.add_copies(e.section(".rela.data"), 1, 24,
                      [&](std::vector<u8>& h, u64 at) {
                        put(h, 24, 8, at);
                        put(h, 32, 8, 24);
                        put(h, 44, 4, copy);
                      });
         const u64 entry = e.field(e.shnum() - 1, 24);
         put(e.b, entry, 8, field0 + 4);
         // R_X86_64_64, of entry 0's symbol
         put(e.b, entry + 8, 8, le(e.b, e.rela(".rela.data", 0) + 8, 8));
       },
       across_sections.c_str()},
      {"module_relocations_of_themselves", FINALISER,
       [](Elf& e) {
         e.set_header(".rela.text", 44, 4, e.section(".rela.text"));
       },
       "relocation section .rela.text applies to itself"},
      // A third relocation for the record, naming the exit at init's
      // field, which the loader would apply after init's; the exit entry
      // moved to the record's last 4 bytes; .rela.text aimed at a
      // relocated section.
      {"module_relocations_over_one_field", FINALISER,
       [](Elf& e) {
         const u64 rela = e.section(".rela.gnu.linkonce.this_module");
         const u64 from = e.field(rela, 24);
         std::vector<u8> entries(e.b.begin() + from, e.b.begin() + from + 48);
         entries.insert(entries.end(), entries.begin() + 24, entries.end());
         put(entries, 48, 8, 0x40);
         const u64 to = (e.b.size() + 7) & ~7ull;
         e.b.resize(to);
         e.b.insert(e.b.end(), entries.begin(), entries.end());
         put(e.b, e.header(rela) + 24, 8, to);
         put(e.b, e.header(rela) + 32, 8, entries.size());
       },
       "two relocations for the field at .gnu.linkonce.this_module+0x40"},
      {"module_field_in_a_sections_last_bytes", FINALISER,
       [](Elf& e) {
         put(e.b, e.rela(".rela.gnu.linkonce.this_module", 1), 8, 0x7c);
       },
       "lies outside its section .gnu.linkonce.this_module: R_X86_64_64 "
       "writes 8 bytes at .gnu.linkonce.this_module+0x7c"},
      // Section 0 made a second relocation section for the record, with
      // the record's own two entries, and the real section's init entry
      // aimed at the cleanup: applied after it, the loader would run the
      // cleanup as init.
      {"module_record_relocated_by_section_0", FINALISER,
       [](Elf& e) {
         const u64 from = e.rela(".rela.gnu.linkonce.this_module", 0);
         e.relocations_in_section_0(
             ".rela.gnu.linkonce.this_module",
             std::vector<u8>(e.b.begin() + from, e.b.begin() + from + 48));
         put(e.b, e.rela(".rela.gnu.linkonce.this_module", 0) + 12, 4,
             e.symbol_index("dummy_cleanup_module"));
       },
       "section 0 has type 4: the first section header must be the empty "
       "one, SHT_NULL"},
      // A module holds no dynamic relocations: the record's relocations
      // made loaded and linked to a dynamic copy of the symbols, the first
      // naming a symbol past its end, which the loader would read.
      {"module_loaded_relocations_with_dynamic_symbols", FINALISER,
       [&](Elf& e) {
         const char* rela = ".rela.gnu.linkonce.this_module";
         symbols_from_a_dynamic_copy(e, rela);
         e.set_header(rela, 8, 8, e.field(e.section(rela), 8) | 2);
         put(e.b, e.rela(rela, 0) + 12, 4, e.symbol_count());
       },
       "relocation section .rela.gnu.linkonce.this_module holds dynamic "
       "relocations, which a module has none of"},
      {"module_relocations_short_of_a_whole_entry", FINALISER,
       [](Elf& e) {
         e.set_header(".rela.gnu.linkonce.this_module", 32, 8, 0x2f);
       },
       "relocation section .rela.gnu.linkonce.this_module: its 0x2f bytes "
       "are not a whole number of 24-byte entries"},
      // The relocations of a section that is not loaded, as debug sections
      // are (.rodata made one here: a module built without debugging
      // information has none), are of x86-64 types all the same: 46 is the
      // first past them.
      {"module_unloaded_relocation_of_an_unknown_type", FINALISER,
       [](Elf& e) {
         e.set_header(".rodata", 8, 8, e.field(e.section(".rodata"), 8) & ~2ull);
         put(e.b, e.rela(".rela.rodata", 1) + 8, 4, 46);
       },
       "relocation section .rela.rodata: relocation type 46 at .rodata+"},
      // .text made zero-filled, its relocations kept: they would be
      // applied to zeros, which the loader would then run.
      {"module_relocations_of_a_zero_filled_section", FINALISER,
       [](Elf& e) { e.set_header(".text", 4, 4, 8); },
       "relocation section .rela.text applies to section 1 (.text), which "
       "has no bytes in the file (SHT_NOBITS)"},
      {"relocations_of_a_zero_filled_section", PACKER,
       [](Elf& e) { e.set_header(".rela.data", 44, 4, e.section(".bss")); },
       relocations_of_the_zero_filled.c_str()},
      // Without entries it applies nothing.
      {"empty_relocations_of_a_zero_filled_section", PACKER,
       [](Elf& e) {
         e.set_header(".rela.init.text", 32, 8, 0);
         e.set_header(".rela.init.text", 44, 4, e.section(".bss"));
       },
       nullptr},
      // A common symbol in a module object reaches the finaliser, which
      // refuses it: the loader gives it no place.
      {"module_nameless_common_symbol", FINALISER,
       [](Elf& e) {
         e.set_symbol_section(e.add_undefined_symbol("", 1), 0xfff2);
       },
       nameless_common_symbol.c_str()},
      {"module_name_of_unprintable_bytes", FINALISER,
       [](Elf& e) {
         const u64 info = e.section(".modinfo"), at = e.field(info, 24);
         const std::string text(e.b.begin() + at,
                                e.b.begin() + at + e.field(info, 32));
         const size_t name = text.find(std::string("name=dummy\0", 11));
         ASSERT_NE(name, std::string::npos);
         e.b.at(at + name + 6) = 0x1b;
       },
       ".modinfo name \"d\\x1bmmy\" is not \"dummy\""},
      {"module_common_symbol", FINALISER,
       [](Elf& e) {
         e.set_symbol_section(e.add_undefined_symbol("common_buffer", 1),
                              0xfff2);
       },
       "common symbol common_buffer"},
      // A section group is a flag word and its members, each a section
      // other than section 0 and the group, in one group only, signed by a
      // symbol of the symbol table. At their bounds: a group of its flag
      // word alone, and one of the last section signed by the last symbol.
      {"groups_at_their_bounds", PACKER,
       [](Elf& e) {
         e.add_group({1}, 4, 1);
         const u64 last = e.add_group({1, 0}, 8, e.symbol_count() - 1);
         e.add_copies(0, 1, 0, [](std::vector<u8>&, u64) {});
         put(e.b, e.field(last, 24) + 4, 4, e.shnum() - 1);
       },
       nullptr},
      {"module_group_member_past_the_last", FINALISER,
       [](Elf& e) { e.add_group({1, u32(e.shnum() + 1)}, 8, 1); },
       group_past_the_last.c_str()},
      {"module_group_of_section_0", FINALISER, group_of({1, 0}, 8),
       group_of_section_0.c_str()},
      {"module_group_of_itself", FINALISER, group_of({1, u32(group)}, 8),
       group_of_itself.c_str()},
      {"module_group_without_bytes", FINALISER, group_of({}, 0),
       group_without_bytes.c_str()},
      {"module_group_of_part_words", FINALISER, group_of({1, u32(text)}, 6),
       group_of_part_words.c_str()},
      {"module_group_signed_past_the_symbols", FINALISER,
       [](Elf& e) { e.add_group({1, 1}, 8, e.symbol_count()); },
       group_signature_past_the_symbols.c_str()},
      {"module_group_signed_by_names", FINALISER,
       [](Elf& e) {
         e.add_group({1, 1}, 8, 1);
         put(e.b, e.header(e.shnum() - 1) + 40, 4, e.section(".strtab"));
       },
       group_signed_by_names.c_str()},
      {"module_section_in_two_groups", FINALISER,
       [&](Elf& e) {
         e.add_group({1, u32(text)}, 8, 1);
         e.add_group({1, u32(text)}, 8, 1);
       },
       member_of_two_groups.c_str()},
      {"module_relocations_of_a_relocated_section", FINALISER,
       [](Elf& e) {
         e.set_header(".rela.text", 44, 4,
                      e.section(".gnu.linkonce.this_module"));
       },
       "relocation sections .rela.text and .rela.gnu.linkonce.this_module "
       "both apply to section"},
      // __this_module's value just below 2^64: value + 128 wraps to 0. With
      // the record's section moved 0x80 bytes on, the wrapped value points
      // at the record's real bytes.
      {"module_record_value_wraps", FINALISER,
       [](Elf& e) { e.set_symbol("__this_module", 0 - 0x80ull); },
       "__this_module has the wrong size"},
      {"module_record_value_wraps_onto_the_record", FINALISER,
       [](Elf& e) {
         e.set_symbol("__this_module", 0 - 0x80ull);
         const char* record = ".gnu.linkonce.this_module";
         e.set_header(record, 24, 8, e.field(e.section(record), 24) + 0x80);
       },
       "__this_module has the wrong size"},
      // One byte on: 127 of the record's 128 bytes left in its section.
      {"module_record_127_bytes_from_its_end", FINALISER,
       [](Elf& e) { e.set_symbol("__this_module", 1); },
       "__this_module has the wrong size"},
      // The packer finds the segment of each relocated field by search: the
      // first and last bytes of a segment hold fields, the bytes just past
      // them do not.
      {"field_at_a_segments_start", PACKER,
       [&](Elf& e) { put(e.b, e.rela(".rela.data", 0), 8, data.start); },
       nullptr},
      {"field_in_a_segments_last_bytes", PACKER,
       [&](Elf& e) { put(e.b, e.rela(".rela.data", 3), 8, data.end - 8); },
       nullptr},
      {"field_across_a_segments_end", PACKER,
       [&](Elf& e) { put(e.b, e.rela(".rela.data", 3), 8, data.end - 4); },
       across_the_end.c_str()},
      {"field_before_a_segments_start", PACKER,
       [&](Elf& e) { put(e.b, e.rela(".rela.data", 0), 8, data.start - 8); },
       before_the_start.c_str()},
      // A second segment inside the text segment's memory, ending 0x1100
      // bytes in: the text's fields there would be applied to its bytes.
      {"segments_overlap_in_memory", PACKER,
       [](Elf& e) {
         add_load(e.b, 0, [](std::vector<u8>& h) {
           for (unsigned at : {8u, 16u, 24u})  // offset, vaddr, paddr
             put(h, at, 8, le(h, at, 8) + 0x1000);
           put(h, 32, 8, 0x100);  // filesz
           put(h, 40, 8, 0x100);  // memsz
         });
       },
       "and 3 (0xffffffff81001000, 0x100 bytes) overlap in memory"},
      {"segment_over_the_texts_last_byte", PACKER,
       [&](Elf& e) {
         add_segment(e.b, probe.text_offset + probe.text_memsz - 1,
                     probe.text_memsz - 1, 0x10);
       },
       one_byte_over_the_text.c_str()},
      // Moved in table order, the data segment (to 0x200000) lands on the
      // text segment's source (at 0x200000) when the text comes later.
      {"move_overwrites_the_next_source", PACKER,
       [](Elf& e) {
         reorder_loads(e.b, {1, 0, 2});
       },
       "PT_LOAD segment 0: moving it overwrites the source of PT_LOAD "
       "segment 1"},
      // The same two apart, among empty segments whose sources lie below and
      // at the text's: the search over the later sources still finds it.
      {"move_overwrites_a_later_source", PACKER,
       [](Elf& e) {
         reorder_loads(e.b, {1, 2, 0});
         for (u64 offset : {0x1000, 0x2000, 0x200000, 0x200000})
           add_load(e.b, 2, [&](std::vector<u8>& h) {
             put(h, 8, 8, offset);
             put(h, 32, 8, 0);  // filesz
             put(h, 40, 8, 0);  // memsz
           });
       },
       "PT_LOAD segment 0: moving it overwrites the source of PT_LOAD "
       "segment 2"},
      // Past the probe's image: segment 3 moved 0x80 bytes down onto the
      // source of segment 4, the one with the highest file offset (kept in
      // the search tree's last slot); then a destination whose first byte
      // is the last byte of a later source, and one that meets it at its
      // end.
      {"move_overwrites_the_highest_source", PACKER,
       [&](Elf& e) {
         const u64 at = room_past_the_image(e.b, probe.span);
         add_segment(e.b, at, at - 0x80, 0x102);
         add_segment(e.b, at + 0x80, probe.span, 0x10);
       },
       "PT_LOAD segment 3: moving it overwrites the source of PT_LOAD "
       "segment 4"},
      {"move_overwrites_one_byte_of_a_later_source", PACKER,
       [&](Elf& e) {
         const u64 at = room_past_the_image(e.b, probe.span);
         add_segment(e.b, at, at - 0x80, 0x100);
         add_segment(e.b, at - 0x80 + 1 - 0x10, probe.span, 0x10);
       },
       "PT_LOAD segment 3: moving it overwrites the source of PT_LOAD "
       "segment 4"},
      {"move_meets_a_later_sources_end", PACKER,
       [&](Elf& e) {
         const u64 at = room_past_the_image(e.b, probe.span);
         add_segment(e.b, at, at - 0x80, 0x100);
         add_segment(e.b, at - 0x80 - 0x10, probe.span, 0x10);
       },
       nullptr},
      // A later source that starts at the destination's last byte.
      {"move_overwrites_a_later_source_from_its_last_byte", PACKER,
       [&](Elf& e) {
         const u64 at = room_past_the_image(e.b, probe.span);
         add_segment(e.b, at, at - 0x80, 0x100);
         add_segment(e.b, at + 0x80 - 1, probe.span, 0x10);
       },
       "PT_LOAD segment 3: moving it overwrites the source of PT_LOAD "
       "segment 4"},
      // A segment without file bytes moves nothing: where its destination
      // or its file offset lies does not matter. Without memory either, it
      // takes no room, and its addresses name nothing.
      // One inside the text segment's memory, second in the table, its
      // offset inside the text's destination.
      {"empty_segment_inside_the_text", PACKER,
       [](Elf& e) {
         add_segment_without_bytes(e.b, 0x1000, 0x1000, 0);
         reorder_loads(e.b, {0, 3, 1, 2});
       },
       nullptr},
      // As GNU ld writes it: at address 0, its offset just past the program
      // headers.
      {"empty_segment_as_gnu_ld_writes_it", PACKER,
       [](Elf& e) {
         add_segment_without_bytes(e.b, 0x40 + 4 * 56, 0, 0);
         reorder_loads(e.b, {0, 3, 1, 2});
       },
       nullptr},
      // Its destination inside the source of the data segment after it.
      {"empty_segment_on_a_later_source", PACKER,
       [](Elf& e) {
         const u64 data_offset = le(e.b, load_header(e.b, 1) + 8, 8);
         add_segment_without_bytes(e.b, data_offset + 0x10, data_offset + 0x10,
                                   0);
         reorder_loads(e.b, {0, 3, 1, 2});
       },
       nullptr},
      // Memory without file bytes past the image, its offset inside the
      // text's destination.
      {"segment_without_file_bytes_on_a_destination", PACKER,
       [&](Elf& e) {
         add_segment_without_bytes(e.b, 0x1000, probe.span, 0x1000);
       },
       nullptr},
      // Its memory lies in the core's address range like any other's.
      // A virtual address below the virtual base is named as such, a byte
      // below it and where the address it should have would wrap.
      {"segment_a_byte_below_the_virtual_base", PACKER,
       virtual_address(0xffffffff81000000ull - 1),
       ": virtual address 0xffffffff80ffffff lies below the virtual base "
       "0xffffffff81000000"},
      {"segment_at_address_0", PACKER, virtual_address(0),
       "PT_LOAD segment 0: virtual address 0x0 lies below the virtual base "
       "0xffffffff81000000"},
      {"segment_without_file_bytes_below_the_load_base", PACKER,
       [](Elf& e) { add_segment_without_bytes(e.b, 0x1000, 0, 0x1000); },
       "PT_LOAD segment 3: physical address 0x0 lies below the load base "
       "0x1000000"},
      // The entry lies in what the UEFI stub makes executable: the text
      // segment's pages and .init.text's, with executable file bytes on
      // each side of each edge.
      {"entry_in_the_text_pages_last_byte", PACKER,
       [&](Elf& e) {
         past_the_text(e);
         entry_at(e, probe.text_span - 1);
       },
       nullptr},
      {"entry_past_the_text_pages", PACKER,
       [&](Elf& e) {
         past_the_text(e);
         entry_at(e, probe.text_span);
       },
       not_executable},
      {"entry_below_init_text", PACKER,
       [&](Elf& e) {
         add_segment(e.b, probe.text_offset + probe.init_start - 0x1000,
                     probe.init_start - 0x1000, 0x1000);
         entry_at(e, probe.init_start - 1);
       },
       not_executable},
      {"entry_at_init_text", PACKER,
       [&](Elf& e) { entry_at(e, probe.init_start); }, nullptr},
      {"entry_in_init_text_pages_last_byte", PACKER,
       [&](Elf& e) {
         past_init_text(e);
         entry_at(e, probe.init_end - 1);
       },
       nullptr},
      {"entry_past_init_text_pages", PACKER,
       [&](Elf& e) {
         past_init_text(e);
         entry_at(e, probe.init_end);
       },
       not_executable},
      // The program headers past the last loaded byte: the payload keeps
      // them (see the check of the accepted rows below).
      {"program_headers_past_the_loaded_bytes", PACKER,
       [](Elf& e) {
         const u64 at = le(e.b, 0x20, 8), size = le(e.b, 0x38, 2) * 56;
         const std::vector<u8> table(e.b.begin() + at, e.b.begin() + at + size);
         e.b.resize((e.b.size() + 7) & ~7ull);
         put(e.b, 0x20, 8, e.b.size());
         e.b.insert(e.b.end(), table.begin(), table.end());
       },
       nullptr},
      // The header's escapes for counts it cannot hold, which would leave
      // them to section 0.
      {"program_header_count_escape", PACKER,
       [](Elf& e) { put(e.b, 0x38, 2, 0xffff); },
       "e_phnum is 0xffff (PN_XNUM), which leaves the program-header count "
       "to section 0: not supported"},
      {"section_count_escape", PACKER, [](Elf& e) { put(e.b, 0x3c, 2, 0); },
       "e_shnum is 0 with section headers at e_shoff, which leaves the "
       "section count to section 0: not supported"},
      // A literal count stops below SHN_LORESERVE, so that no section's
      // index is a reserved one.
      {"largest_section_count", PACKER, sections_in_all(0xfeff), nullptr},
      {"section_count_at_the_reserved_range", PACKER, sections_in_all(0xff00),
       "e_shnum is 0xff00, but a section count from SHN_LORESERVE (0xff00) "
       "up is written as 0, with the count in section 0"},
      {"section_name_table_index_escape", PACKER,
       [](Elf& e) { put(e.b, 0x3e, 2, 0xffff); },
       "e_shstrndx is 0xffff (SHN_XINDEX), which leaves the section-name "
       "table's index to section 0: not supported"},
      // The unpacker copies the program headers into the stub's 64 KiB
      // heap, empty by then, which hands out blocks that end below its end:
      // 1170 headers of 56 bytes (65520 bytes) fit, 1171 do not.
      {"largest_program_header_table", PACKER,
       [](Elf& e) { pad_program_headers(e.b, 1170); }, nullptr},
      {"one_program_header_too_many", PACKER,
       [](Elf& e) { pad_program_headers(e.b, 1171); },
       "1171 program headers, but the image unpacks at most 1170"},
      // The reader's bounds on links, names and symbols' sections.
      {"symbol_table_links_a_missing_section", BUILDER,
       [](Elf& e) { e.set_header(".symtab", 40, 4, 0xfff0); },
       "links a missing section"},
      // The same bounds at exactly the section count.
      {"relocations_of_the_section_past_the_last", PACKER,
       [](Elf& e) { e.set_header(".rela.text", 44, 4, e.shnum()); },
       past_the_last.c_str()},
      {"link_to_the_section_past_the_last", PACKER,
       [](Elf& e) { e.set_header(".symtab", 40, 4, e.shnum()); },
       "links a missing section"},
      {"symbol_in_the_section_past_the_last", PACKER,
       [](Elf& e) { put(e.b, e.symbol("__bss_start") - 2, 2, e.shnum()); },
       "symbol __bss_start lies in a missing section"},
      {"symbol_name_past_its_table", FINALISER,
       [](Elf& e) { put(e.b, e.symbol("__this_module") - 8, 4, 0xffffffff); },
       "symbol names: string index outside its table"},
      {"symbol_name_without_its_end", PACKER,
       [](Elf& e) {
         e.set_header(".strtab", 32, 8, e.field(e.section(".strtab"), 32) - 1);
       },
       "symbol names: a string runs past the end of its table"},
      {"symbol_in_a_missing_section", PACKER,
       [](Elf& e) { put(e.b, e.symbol("__bss_start") - 2, 2, 0xfe00); },
       "symbol __bss_start lies in a missing section"},
      {"bss_start_past_the_image", PACKER,
       [](Elf& e) { e.set_symbol("__bss_start", 0xfffffffffffff000ull); },
       "__bss_start at 0xfffffffffffff000 lies outside the kernel core's "
       "image"},
  };
  const ScratchDir scratch(temp_dir("hostile"));
  const std::string& dir = scratch.path;
  const std::vector<u8> inputs[] = {read_bytes(PROBE_CORE_PATH),
                                    read_bytes(BOOTSTUB_ELF),
                                    read_bytes(MODULE_OBJECT)};
  write_bytes(dir + "/empty.list", {});
  const std::string tools[] = {
      std::string(PAYLOAD_PACK) + " --out " + dir + "/payload.gz --core ",
      std::string(IMAGE_BUILD) +
          " --setup " SETUP_BIN " --version-text v --out " + dir +
          "/image --stub ",
      // Refused before the key is needed.
      std::string(MODFINAL) + " finalise --name dummy --out " + dir +
          "/m.ko --key " + dir + "/none --cert " + dir + "/none --imports " +
          dir + "/empty.list --in "};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Elf e{inputs[c.tool]};
    c.damage(e);
    const std::string file = dir + "/" + c.name + ".elf";
    write_bytes(file, e.b);
    // 512 MiB: far more than the tools need for these files, far less than
    // trusting them would take. Sanitized tools reserve terabytes of address
    // space for their shadow memory, so there the sanitizer's allocator
    // holds the limit rather than the address space.
    const std::string limit =
        HOST_SANITIZE
            ? "ASAN_OPTIONS=mmap_limit_mb=512:max_allocation_size_mb=512 "
            : "ulimit -v 524288; ";
    const std::string raw = file + ".raw", header = file + ".h";
    CommandResult r = run(
        limit + tools[c.tool] + file +
        (c.tool == PACKER ? " --inflated " + raw + " --header " + header : ""));
    if (!c.message) {
      EXPECT_EQ(r.status, 0) << r.output;
      // The payload is the file up to its last loaded byte and its program
      // headers, then the relocation table, and no more; the build
      // constants are those of the file. A refused row has no payload to
      // read; it fails above and the rows after it still run.
      if (c.tool == PACKER && r.status == 0) {
        std::vector<u8> want = payload_elf(e.b);
        const std::vector<u8> table = relocation_table(e),
                              got = read_bytes(raw);
        want.insert(want.end(), table.begin(), table.end());
        EXPECT_TRUE(got == want) << got.size() << " bytes, not " << want.size();
        const std::vector<u8> h = read_bytes(header);
        const std::string text(h.begin(), h.end());
        std::vector<std::string> lines = constants_lines(e);
        lines.push_back("#define CORE_OUTPUT_LEN " + hex(got.size()) + "u\n");
        lines.push_back("#define CORE_INPUT_LEN " +
                        hex(read_bytes(dir + "/payload.gz").size()) + "u\n");
        for (const std::string& line : lines)
          EXPECT_NE(text.find(line), std::string::npos)
              << "no " << line << "in\n"
              << text;
      }
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
