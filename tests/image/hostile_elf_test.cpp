// The packer, the image builder and the module finaliser on hostile ELF
// files, made from the probe kernel core, the stub and a module object by
// changing a few fields: each is refused with its message and exit status
// 1, under a memory limit far below what a reader that trusted the file
// would ask for. The few that are well formed after all are accepted.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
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
  // File offset of the value field of the symbol `name`.
  u64 symbol(const std::string& name) const {
    const u64 tab = section(".symtab");
    const u64 strtab = field(le(b, header(tab) + 40, 4), 24);
    for (u64 at = field(tab, 24); at < field(tab, 24) + field(tab, 32);
         at += 24) {
      std::string s;
      for (u64 c = strtab + le(b, at, 4); b.at(c); ++c) s += char(b[c]);
      if (s == name) return at + 8;
    }
    throw std::runtime_error("no symbol " + name);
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

// The probe kernel core's data segment (its second PT_LOAD, file-backed
// bytes only): where it starts and ends.
struct DataSegment {
  u64 start, end;
};
DataSegment data_segment(const std::vector<u8>& core) {
  const u64 h = load_header(core, 1);
  return {le(core, h + 16, 8), le(core, h + 16, 8) + le(core, h + 32, 8)};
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
  {
    const Elf probe{read_bytes(PROBE_CORE_PATH)};
    ASSERT_FALSE(relocated_near(probe, data.start));
    ASSERT_FALSE(relocated_near(probe, data.end - 8));
  }
  const std::string across_the_end =
      "relocated field at " + hex(data.end - 4) + " (.rela.data) lies outside";
  const std::string before_the_start = "relocated field at " +
                                       hex(data.start - 8) +
                                       " (.rela.data) lies outside";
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
      // .init.text below the virtual base: its offset wraps.
      {"init_text_below_the_base", PACKER,
       [](Elf& e) { put(e.b, e.header(e.section(".init.text")) + 16, 8, 0); },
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
      {"dynamic_relocations", PACKER,
       [](Elf& e) {
         e.add_copies(e.section(".rela.data"), 1, 24,
                      [](std::vector<u8>& h, u64 at) {
                        put(h, 24, 8, at);
                        put(h, 32, 8, 24);
                        put(h, 44, 4, 0);
                      });
       },
       nullptr},
      {"module_relocations_of_themselves", FINALISER,
       [](Elf& e) {
         e.set_header(".rela.text", 44, 4, e.section(".rela.text"));
       },
       "relocation section .rela.text applies to itself"},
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
      // bytes in: the text's fields past it are still in loaded bytes.
      {"segments_overlap_in_memory", PACKER,
       [](Elf& e) {
         add_load(e.b, 0, [](std::vector<u8>& h) {
           for (unsigned at : {8u, 16u, 24u})  // offset, vaddr, paddr
             put(h, at, 8, le(h, at, 8) + 0x1000);
           put(h, 32, 8, 0x100);  // filesz
           put(h, 40, 8, 0x100);  // memsz
         });
       },
       nullptr},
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
      // The reader's bounds on links, names and symbols' sections.
      {"symbol_table_links_a_missing_section", BUILDER,
       [](Elf& e) { e.set_header(".symtab", 40, 4, 0xfff0); },
       "links a missing section"},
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
  const std::string tools[] = {
      std::string(PAYLOAD_PACK) + " --out " + dir + "/payload.gz --core ",
      std::string(IMAGE_BUILD) +
          " --setup " SETUP_BIN " --version-text v --out " + dir +
          "/image --stub ",
      // Refused before the key is needed.
      std::string(MODFINAL) + " finalise --name dummy --out " + dir +
          "/m.ko --key " + dir + "/none --cert " + dir +
          "/none --imports /dev/null --in "};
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
    CommandResult r = run(limit + tools[c.tool] + file);
    if (!c.message) {
      EXPECT_EQ(r.status, 0) << r.output;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
