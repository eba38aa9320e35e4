// The one reading of ELF64 files the tools share: the image tools' reader
// (elf64.h) and the module-file reader (tools/modfinal/modelf.h) both take
// their headers, sections, symbols and relocations from read_elf64. Every
// offset, size and sum taken from the file is checked against the file
// before use, and what is kept is bounded by the file's size: names are
// views into the file's bytes, there is at most one symbol table and
// relocation sections do not share bytes. Each string table is searched
// once, however many names share its bytes.
//
// The rules that keep every tool's reading of the relocations alike:
// the counts and indices are the ELF header's own (the escapes that move
// them into section 0 are refused, and so is a section count from
// SHN_LORESERVE up, which the header never holds) and section 0 is the
// empty SHT_NULL one; loaded segments do not overlap in memory; a
// relocation section's sh_info names the section it applies to, one with
// bytes in the file when it holds entries, at most one applies to each
// section, and sh_info 0 (no section) is left to dynamic relocations,
// which are loaded (SHF_ALLOC); a relocation section that is not loaded
// takes its symbols from the symbol table, which its sh_link names, and
// each of its relocations names one of them, while a loaded one links a
// symbol table of either kind; a relocation section holds a whole number
// of 24-byte entries; relocations apply to an unloaded section of an
// executable only when it has no address; every field lies whole, as wide
// as its type writes, inside the section it applies to, and no two fields
// of one section overlap. So a reader that skips the relocations of
// unloaded sections never skips those of a loaded one, and applying the
// relocations in any order gives the same bytes. A symbol's section index,
// as the reader gives it, is SHN_UNDEF, SHN_ABS or a section of the file
// (SHN_COMMON too in an object file, where it is a tentative definition):
// an SHN_XINDEX is read through the file's one SHT_SYMTAB_SHNDX table for
// the symbol table, and every other reserved value is refused, so that no
// tool takes a reserved index for a defined symbol. A section group
// (SHT_GROUP) is a flag word and the indices of its members, each a
// section of the file other than section 0 and the group, and a member of
// no other group; its sh_link names the symbol table and its sh_info one
// of its symbols, the group's signature.
//
// Every name taken from the file reaches a message through shown_name.h:
// its unprintable bytes escaped, a nameless section or symbol named by its
// index.
//
// Header-only and free of the tools' other headers but shown_name.h, itself
// header-only, so that every program that compiles one of the two readers
// gets it with no further sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shown_name.h"

namespace elfread {

using imagetool::called;
using imagetool::indexed;
using imagetool::name_or_index;

inline constexpr uint16_t kRelocatable = 1;  // ET_REL
inline constexpr uint16_t kMachineX86_64 = 62;
inline constexpr uint32_t kPtLoad = 1;
inline constexpr uint32_t kSectionNull = 0, kSymtab = 2, kStrtab = 3, kRela = 4,
                          kNobits = 8, kRel = 9, kDynsym = 11, kGroup = 17,
                          kSymtabShndx = 18;
inline constexpr uint64_t kShfAlloc = 2;
// Section indices: the reserved ones run from SHN_LORESERVE up.
inline constexpr uint16_t kLoReserve = 0xff00, kShnAbs = 0xfff1,
                          kShnCommon = 0xfff2;
// The header's escapes for counts that do not fit in it: PN_XNUM in
// e_phnum, SHN_XINDEX in e_shstrndx (and e_shnum 0 with sections).
inline constexpr uint16_t kPnXnum = 0xffff, kShnXindex = 0xffff;
inline constexpr uint64_t kEhdrSize = 64, kPhdrSize = 56, kShdrSize = 64,
                          kSymSize = 24, kRelaSize = 24;

struct FileHeader {
  uint16_t type, machine;
  uint64_t entry, phoff, shoff;
};

struct ProgramHeader {
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct SectionHeader {
  std::string_view name;
  uint32_t type;
  uint64_t flags, addr, offset, size;
  uint32_t link, info;
  uint64_t addralign, entsize;
};

struct SymbolEntry {
  std::string_view name;
  uint64_t value, size;
  // 0 (SHN_UNDEF), SHN_ABS, SHN_COMMON (object files only) or the index of
  // a section of the file, below SHN_LORESERVE: an SHN_XINDEX in the file
  // is replaced by the index its SHT_SYMTAB_SHNDX entry holds.
  uint16_t shndx;
  uint8_t info;
};

struct Relocation {
  uint64_t offset;  // the field: its address in an executable, else its
                    // offset inside the section the relocation applies to
  uint32_t type;
  uint32_t symbol;
  int64_t addend;
};

struct Contents {
  FileHeader header{};
  std::vector<ProgramHeader> segments;
  std::vector<SectionHeader> sections;
  int symtab = -1;  // index of the symbol table, -1 when there is none
  std::vector<SymbolEntry> symbols;
  // By section index: the entries of each SHT_RELA section, empty for the
  // other sections. Those that apply to a section are sorted by field;
  // dynamic relocations (sh_info 0) keep their file order.
  std::vector<std::vector<Relocation>> relocations;
};

// True when [offset, offset + size) lies inside a file of file_size bytes.
inline bool inside(uint64_t file_size, uint64_t offset, uint64_t size) {
  return offset <= file_size && size <= file_size - offset;
}

inline uint64_t le_at(std::span<const uint8_t> b, uint64_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

inline std::string hex_text(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(v));
  return text;
}

// An x86-64 relocation type: its name and how many bytes it writes (0 for
// the types that write nothing, such as R_X86_64_NONE, which a linker
// leaves where it dropped a relocation).
struct RelocationKind {
  const char* name;  // nullptr: not an x86-64 relocation type
  unsigned width;
};

inline RelocationKind relocation_kind(uint32_t type) {
  static constexpr RelocationKind kinds[] = {
      {"R_X86_64_NONE", 0},
      {"R_X86_64_64", 8},
      {"R_X86_64_PC32", 4},
      {"R_X86_64_GOT32", 4},
      {"R_X86_64_PLT32", 4},
      {"R_X86_64_COPY", 0},
      {"R_X86_64_GLOB_DAT", 8},
      {"R_X86_64_JUMP_SLOT", 8},
      {"R_X86_64_RELATIVE", 8},
      {"R_X86_64_GOTPCREL", 4},
      {"R_X86_64_32", 4},
      {"R_X86_64_32S", 4},
      {"R_X86_64_16", 2},
      {"R_X86_64_PC16", 2},
      {"R_X86_64_8", 1},
      {"R_X86_64_PC8", 1},
      {"R_X86_64_DTPMOD64", 8},
      {"R_X86_64_DTPOFF64", 8},
      {"R_X86_64_TPOFF64", 8},
      {"R_X86_64_TLSGD", 4},
      {"R_X86_64_TLSLD", 4},
      {"R_X86_64_DTPOFF32", 4},
      {"R_X86_64_GOTTPOFF", 4},
      {"R_X86_64_TPOFF32", 4},
      {"R_X86_64_PC64", 8},
      {"R_X86_64_GOTOFF64", 8},
      {"R_X86_64_GOTPC32", 4},
      {"R_X86_64_GOT64", 8},
      {"R_X86_64_GOTPCREL64", 8},
      {"R_X86_64_GOTPC64", 8},
      {"R_X86_64_GOTPLT64", 8},
      {"R_X86_64_PLTOFF64", 8},
      {"R_X86_64_SIZE32", 4},
      {"R_X86_64_SIZE64", 8},
      {"R_X86_64_GOTPC32_TLSDESC", 4},
      {"R_X86_64_TLSDESC_CALL", 0},
      {"R_X86_64_TLSDESC", 16},
      {"R_X86_64_IRELATIVE", 8},
      {"R_X86_64_RELATIVE64", 8},
      {"R_X86_64_PC32_BND", 4},
      {"R_X86_64_PLT32_BND", 4},
      {"R_X86_64_GOTPCRELX", 4},
      {"R_X86_64_REX_GOTPCRELX", 4},
      {"R_X86_64_CODE_4_GOTPCRELX", 4},
      {"R_X86_64_CODE_4_GOTTPOFF", 4},
      {"R_X86_64_CODE_4_GOTPC32_TLSDESC", 4},
  };
  return type < std::size(kinds) ? kinds[type] : RelocationKind{nullptr, 0};
}

// Resolves the names at the given indices of one string table, each into
// its view, or gives the reason one cannot be. The table is searched once
// whatever the names: taken by index, each name's NUL is the previous
// name's when the previous one reaches past this one's start, and is
// searched for from this one's start otherwise, so that no byte is
// searched twice.
inline std::string names_in(
    std::span<const uint8_t> b, const SectionHeader& table,
    std::vector<std::pair<uint64_t, std::string_view*>> wanted) {
  if (wanted.empty()) return "";
  if (table.type != kStrtab) return "a name table is not a string table";
  std::sort(wanted.begin(), wanted.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  const char* start = reinterpret_cast<const char*>(b.data() + table.offset);
  uint64_t nul = 0;  // the NUL of the last name resolved
  bool searched = false;
  for (const auto& [index, out] : wanted) {
    if (index >= table.size) return "string index outside its table";
    if (!searched || index > nul) {
      const void* at = std::memchr(start + index, 0, table.size - index);
      if (!at) return "a string runs past the end of its table";
      nul = uint64_t(static_cast<const char*>(at) - start);
      searched = true;
    }
    *out = std::string_view(start + index, size_t(nul - index));
  }
  return "";
}

// Why the relocation section `i` cannot apply to the section its sh_info
// names, or an empty string. The target must exist, be another section and
// hold neither symbols, names nor relocations; one with entries applies to
// bytes of the file, which a zero-filled section (SHT_NOBITS) has none of:
// its fields would be written into memory that no loader fills from the
// file. Whether to apply the relocations of a target without SHF_ALLOC
// (debug information) is the caller's choice. sh_info 0, the empty first
// section, is for dynamic relocations, which belong to no section; the reader
// keeps it to relocation sections that are loaded themselves.
inline std::string relocation_target_fault(
    const std::vector<SectionHeader>& sections, size_t i) {
  const SectionHeader& rs = sections[i];
  auto which = [&] { return called("relocation section", i, rs.name); };
  if (rs.info >= sections.size())
    return which() + " applies to missing section " + std::to_string(rs.info);
  if (rs.info == i) return which() + " applies to itself";
  const SectionHeader& target = sections[rs.info];
  if (target.type == kSymtab || target.type == kDynsym ||
      target.type == kStrtab || target.type == kRela || target.type == kRel)
    return which() + " applies to " +
           name_or_index("section", rs.info, target.name) +
           ", a symbol, string or relocation section";
  if (target.type == kNobits && rs.size != 0)
    return which() + " applies to " + indexed("section", rs.info, target.name) +
           ", which has no bytes in the file (SHT_NOBITS)";
  if (rs.info == 0 && !(rs.flags & kShfAlloc))
    return which() +
           " has sh_info 0, which names no section: only dynamic "
           "relocations, in a loaded (SHF_ALLOC) relocation section, apply "
           "to no section";
  return "";
}

// Why the relocation section `i` does not take its symbols from a table it
// may, or an empty string. One that is not loaded holds the link's own
// relocations (an object file's, or those --emit-relocs keeps), which name
// their symbols by index in the symbol table: its sh_link names the file's
// one SHT_SYMTAB (`symtab`, -1 when there is none), where the reader reads
// them. A loaded one (SHF_ALLOC) holds dynamic relocations, whose symbols
// are the dynamic ones, which no tool reads: its sh_link names a symbol
// table of either kind.
inline std::string relocation_link_fault(
    const std::vector<SectionHeader>& sections, int symtab, size_t i) {
  const SectionHeader& rs = sections[i];
  const SectionHeader& linked = sections[rs.link];
  auto which = [&] { return called("relocation section", i, rs.name); };
  auto named = [&] { return indexed("section", rs.link, linked.name); };
  if (rs.flags & kShfAlloc)
    return linked.type == kSymtab || linked.type == kDynsym
               ? ""
               : which() + " (loaded: dynamic relocations) links " + named() +
                     ", which is not a symbol table";
  if (symtab >= 0 && rs.link == uint32_t(symtab)) return "";
  return which() + " links " + named() +
         " for its symbols, which is not the symbol table" +
         (symtab >= 0 ? " (section " + std::to_string(symtab) + ", " +
                            name_or_index("section", uint64_t(symtab),
                                          sections[size_t(symtab)].name) +
                            ")"
                      : ": the file has none");
}

// Why two loaded segments overlap in memory, or an empty string: each
// holds [p_vaddr, p_vaddr + max(p_memsz, p_filesz)), so that neither their
// memory nor their file-backed bytes meet. Named by their places among the
// PT_LOAD headers. Sorted by address, a segment that meets a later one
// meets the next one.
inline std::string segment_overlap_fault(
    const std::vector<ProgramHeader>& segments) {
  struct Load {
    size_t n;
    uint64_t start, size;
  };
  std::vector<Load> loads;
  size_t n = 0;
  for (const ProgramHeader& s : segments) {
    if (s.type != kPtLoad) continue;
    const uint64_t size = std::max(s.memsz, s.filesz);
    if (size) loads.push_back({n, s.vaddr, size});
    ++n;
  }
  std::sort(loads.begin(), loads.end(),
            [](const Load& x, const Load& y) { return x.start < y.start; });
  for (size_t i = 1; i < loads.size(); ++i) {
    if (loads[i].start - loads[i - 1].start >= loads[i - 1].size) continue;
    const bool in_order = loads[i - 1].n < loads[i].n;
    const Load& a = in_order ? loads[i - 1] : loads[i];
    const Load& b = in_order ? loads[i] : loads[i - 1];
    return "PT_LOAD segments " + std::to_string(a.n) + " (" +
           hex_text(a.start) + ", " + hex_text(a.size) + " bytes) and " +
           std::to_string(b.n) + " (" + hex_text(b.start) + ", " +
           hex_text(b.size) + " bytes) overlap in memory";
  }
  return "";
}

// Reads the entries of relocation section `i` into c->relocations[i] and
// checks them against the section they apply to: each field lies whole in
// it, and no two fields overlap. Those that take their symbols from the
// symbol table each name one of its symbols. In an executable the fields are
// addresses inside [sh_addr, sh_addr + sh_size), in an object file offsets
// inside [0, sh_size). Empty string on success.
inline std::string read_relocations(std::span<const uint8_t> b, Contents* c,
                                    size_t i) {
  const SectionHeader& rs = c->sections[i];
  auto which = [&] { return called("relocation section", i, rs.name); };
  if (rs.entsize != kRelaSize)
    return which() + ": entries are not 24 bytes each";
  if (rs.size % kRelaSize)
    return which() + ": its " + hex_text(rs.size) +
           " bytes are not a whole number of 24-byte entries";
  std::vector<Relocation>& list = c->relocations[i];
  list.reserve(size_t(rs.size / kRelaSize));
  for (uint64_t off = 0; off < rs.size; off += kRelaSize) {
    const uint64_t e = rs.offset + off, info = le_at(b, e + 8, 8);
    list.push_back({le_at(b, e, 8), uint32_t(info), uint32_t(info >> 32),
                    int64_t(le_at(b, e + 16, 8))});
  }
  if (rs.info == 0) return "";  // dynamic relocations: no section's

  const SectionHeader& target = c->sections[rs.info];
  auto tname = [&] { return name_or_index("section", rs.info, target.name); };
  auto rname = [&] { return name_or_index("relocation section", i, rs.name); };
  const bool executable = c->header.type != kRelocatable;
  // A section that is not loaded has no address: relocations for one that
  // has would be for loaded bytes, and be skipped with it.
  if (executable && !(target.flags & kShfAlloc) && target.addr != 0)
    return which() + " applies to " + indexed("section", rs.info, target.name) +
           ", which has an address (" + hex_text(target.addr) +
           ") but is not loaded (no SHF_ALLOC)";
  const uint64_t base = executable ? target.addr : 0;
  auto where = [&](const Relocation& r) {
    return executable ? hex_text(r.offset) : tname() + "+" + hex_text(r.offset);
  };
  auto field = [&](const Relocation& r) {
    const RelocationKind k = relocation_kind(r.type);
    return std::string(k.name) + " writes " + std::to_string(k.width) +
           (k.width == 1 ? " byte at " : " bytes at ") + where(r);
  };
  for (const Relocation& r : list) {
    const RelocationKind k = relocation_kind(r.type);
    if (!k.name)
      return which() + ": relocation type " + std::to_string(r.type) + " at " +
             where(r) + " is not an x86-64 relocation type";
    if (c->symtab >= 0 && rs.link == uint32_t(c->symtab) &&
        r.symbol >= c->symbols.size())
      return which() + ": the relocation at " + where(r) + " names symbol " +
             std::to_string(r.symbol) + ", past the " +
             std::to_string(c->symbols.size()) + " of the symbol table";
    if (r.offset < base || r.offset - base > target.size ||
        k.width > target.size - (r.offset - base))
      return "relocated field at " + where(r) + " (" + rname() +
             ") lies outside its " + called("section", rs.info, target.name) +
             ": " + field(r);
  }
  // Sorted by place in the section, a field that meets a later one meets
  // the next one that writes bytes. Offsets from the section's start do
  // not wrap.
  std::stable_sort(list.begin(), list.end(),
                   [&](const Relocation& x, const Relocation& y) {
                     return x.offset - base < y.offset - base;
                   });
  const Relocation* last = nullptr;  // the last field that writes bytes
  for (const Relocation& r : list) {
    if (relocation_kind(r.type).width == 0) continue;
    if (last && r.offset - last->offset < relocation_kind(last->type).width)
      return "two relocations for the field at " + where(*last) + " (" +
             rname() + "): " + field(*last) + ", " + field(r);
    last = &r;
  }
  return "";
}

// Checks the section index of every symbol of c->symbols and replaces each
// SHN_XINDEX by the index it stands for, or gives the reason the file is
// refused. A symbol is undefined (SHN_UNDEF), absolute (SHN_ABS), common
// (SHN_COMMON, only in an object file: the link gives it its place) or in
// a section of the file; SHN_XINDEX leaves the index to entry i (4 bytes)
// of the SHT_SYMTAB_SHNDX table whose sh_link names the symbol table,
// which the file must have, once. Every other value from SHN_LORESERVE up
// is reserved, and a tool would take it for a section of its own.
inline std::string resolve_symbol_sections(std::span<const uint8_t> b,
                                           Contents* c) {
  const SectionHeader* table = nullptr;
  size_t table_index = 0;
  for (size_t i = 0; i < c->sections.size(); ++i) {
    const SectionHeader& s = c->sections[i];
    if (s.type != kSymtabShndx || s.link != uint32_t(c->symtab)) continue;
    if (table)
      return "more than one extended section-index table (SHT_SYMTAB_SHNDX) "
             "for the symbol table: sections " +
             std::to_string(table_index) + " and " + std::to_string(i);
    table = &s;
    table_index = i;
  }
  const uint64_t shnum = c->sections.size();
  const bool object = c->header.type == kRelocatable;
  for (size_t i = 0; i < c->symbols.size(); ++i) {
    SymbolEntry& sym = c->symbols[i];
    auto which = [&] { return called("symbol", i, sym.name); };
    uint64_t index = sym.shndx;
    if (index == kShnXindex) {
      if (!table)
        return which() +
               " has section index SHN_XINDEX (0xffff), which leaves it to "
               "an extended section-index table (SHT_SYMTAB_SHNDX), but the "
               "file has none for its symbol table";
      if (table->size / 4 <= i)
        return which() +
               " has section index SHN_XINDEX (0xffff), but the extended "
               "section-index table (section " +
               std::to_string(table_index) + ", " + hex_text(table->size) +
               " bytes) holds no entry for symbol " + std::to_string(i);
      // The table lies inside the file (it is not SHT_NOBITS).
      index = le_at(b, table->offset + 4 * i, 4);
      if (index >= kLoReserve && index < shnum)
        return which() + " has extended section index " + hex_text(index) +
               ", which the tools cannot tell from a reserved one";
    } else if (index >= kLoReserve) {
      if (index == kShnAbs || (index == kShnCommon && object)) continue;
      return which() + " has section index " + hex_text(index) +
             (index == kShnCommon ? " (SHN_COMMON)" : "") +
             ", a reserved value: a symbol is undefined (SHN_UNDEF), "
             "absolute (SHN_ABS)" +
             (object ? ", common (SHN_COMMON)" : "") +
             " or in a section of the file";
    }
    if (index != 0 && index >= shnum)
      return which() + " lies in a missing section";
    sym.shndx = uint16_t(index);
  }
  return "";
}

// Why a section group (SHT_GROUP) of c is malformed, or an empty string.
// Its bytes are 4-byte words, the flag word first, then the indices of
// its members: sections of the file after section 0, other than the group
// itself. As no section is a member of two groups, the member words read
// are no more than the sections, however many groups share bytes. Its
// sh_link names the symbol table, whose symbol sh_info names the group.
inline std::string group_fault(std::span<const uint8_t> b, const Contents& c) {
  constexpr size_t kNone = SIZE_MAX;
  const size_t count = c.sections.size();
  std::vector<size_t> group_of(count, kNone);  // by section: its group
  auto named = [&](uint64_t i) {
    return indexed("section", i, c.sections[size_t(i)].name);
  };
  for (size_t g = 0; g < count; ++g) {
    const SectionHeader& s = c.sections[g];
    if (s.type != kGroup) continue;
    const std::string which = "group " + named(g);
    if (s.size == 0)
      return which + " is empty: a group holds a flag word, then its members";
    if (s.size % 4)
      return which + ": its " + hex_text(s.size) +
             " bytes are not a whole number of 4-byte words";
    if (c.symtab < 0 || s.link != uint32_t(c.symtab))
      return which + " links " + named(s.link) +
             " for its signature, which is not the symbol table" +
             (c.symtab >= 0 ? ", " + named(uint64_t(c.symtab))
                            : ": the file has none");
    if (s.info >= c.symbols.size())
      return which + ": its signature, symbol " + std::to_string(s.info) +
             ", lies past the " + std::to_string(c.symbols.size()) +
             " of the symbol table";
    for (uint64_t at = 4; at < s.size; at += 4) {
      const uint64_t m = le_at(b, s.offset + at, 4);
      if (m == 0)
        return which + " has section 0, the empty first section, as a member";
      if (m == g) return which + " has itself as a member";
      if (m >= count)
        return which + " has section " + std::to_string(m) +
               " as a member, past the last section (" +
               std::to_string(count - 1) + ")";
      if (group_of[m] != kNone)
        return named(m) + " is a member of " +
               (group_of[m] == g
                    ? which + " twice"
                    : "two groups: " + named(group_of[m]) + " and " + named(g));
      group_of[m] = g;
    }
  }
  return "";
}

// Parses a little-endian x86-64 ELF64 file of any type. Returns an empty
// string on success, else the reason the file is refused. Names in `out`
// point into `b`, which must outlive them.
inline std::string read_elf64(std::span<const uint8_t> b, Contents* out) {
  Contents c;
  const uint64_t size = b.size();
  if (size < kEhdrSize || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' ||
      b[3] != 'F')
    return "not an ELF file";
  if (b[4] != 2) return "not a 64-bit ELF file";
  if (b[5] != 1) return "not a little-endian ELF file";
  auto at = [&](uint64_t off, unsigned w) { return le_at(b, off, w); };
  c.header.type = uint16_t(at(0x10, 2));
  c.header.machine = uint16_t(at(0x12, 2));
  if (c.header.machine != kMachineX86_64) return "not an x86-64 ELF file";
  c.header.entry = at(0x18, 8);
  c.header.phoff = at(0x20, 8);
  c.header.shoff = at(0x28, 8);
  const uint64_t phentsize = at(0x36, 2), phnum = at(0x38, 2);
  const uint64_t shentsize = at(0x3a, 2), shnum = at(0x3c, 2),
                 shstrndx = at(0x3e, 2);
  // Counts too large for the header would be kept in section 0, which
  // neither the tools nor the image's unpacker read for them.
  if (phnum == kPnXnum)
    return "e_phnum is 0xffff (PN_XNUM), which leaves the program-header "
           "count to section 0: not supported";
  if (shnum == 0 && c.header.shoff != 0)
    return "e_shnum is 0 with section headers at e_shoff, which leaves the "
           "section count to section 0: not supported";
  // From SHN_LORESERVE up the count is written as that escape, so that no
  // section's index reads as a reserved one.
  if (shnum >= kLoReserve)
    return "e_shnum is " + hex_text(shnum) +
           ", but a section count from SHN_LORESERVE (0xff00) up is written "
           "as 0, with the count in section 0";
  if (shstrndx == kShnXindex)
    return "e_shstrndx is 0xffff (SHN_XINDEX), which leaves the "
           "section-name table's index to section 0: not supported";

  if (phnum) {
    if (phentsize != kPhdrSize) return "program headers are not 56 bytes each";
    if (!inside(size, c.header.phoff, phnum * kPhdrSize))
      return "program-header table lies outside the file";
  }
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t p = c.header.phoff + i * kPhdrSize;
    ProgramHeader s{uint32_t(at(p, 4)), uint32_t(at(p + 4, 4)), at(p + 8, 8),
                    at(p + 16, 8),      at(p + 24, 8),          at(p + 32, 8),
                    at(p + 40, 8),      at(p + 48, 8)};
    if (s.type == kPtLoad && !inside(size, s.offset, s.filesz))
      return "a PT_LOAD segment lies outside the file";
    c.segments.push_back(s);
  }
  if (std::string why = segment_overlap_fault(c.segments); !why.empty())
    return why;

  if (shnum) {
    if (shentsize != kShdrSize) return "section headers are not 64 bytes each";
    if (!inside(size, c.header.shoff, shnum * kShdrSize))
      return "section-header table lies outside the file";
    if (shstrndx >= shnum) return "section-name table index out of range";
  }
  std::vector<std::pair<uint64_t, std::string_view*>> names;
  names.reserve(shnum);
  c.sections.reserve(shnum);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t s = c.header.shoff + i * kShdrSize;
    SectionHeader sec{{},
                      uint32_t(at(s + 4, 4)),
                      at(s + 8, 8),
                      at(s + 16, 8),
                      at(s + 24, 8),
                      at(s + 32, 8),
                      uint32_t(at(s + 40, 4)),
                      uint32_t(at(s + 44, 4)),
                      at(s + 48, 8),
                      at(s + 56, 8)};
    const std::string which = "section " + std::to_string(i);
    if (i == 0 && sec.type != kSectionNull)
      return "section 0 has type " + std::to_string(sec.type) +
             ": the first section header must be the empty one, SHT_NULL";
    if (sec.type != kNobits && !inside(size, sec.offset, sec.size))
      return which + " lies outside the file";
    if (sec.link >= shnum) return which + " links a missing section";
    c.sections.push_back(sec);
    names.emplace_back(at(s, 4), &c.sections.back().name);
  }
  if (shnum) {
    std::string why = names_in(b, c.sections[shstrndx], std::move(names));
    if (!why.empty()) return "section names: " + why;
  }

  // Relocation entries are read once per relocation section, so that
  // sections sharing bytes would multiply what the file holds.
  std::vector<const SectionHeader*> relas;
  for (size_t i = 0; i < c.sections.size(); ++i) {
    const SectionHeader& sec = c.sections[i];
    if (sec.type == kRela) {
      std::string why = relocation_target_fault(c.sections, i);
      if (!why.empty()) return why;
      if (sec.size) relas.push_back(&sec);
    }
    if (sec.type != kSymtab) continue;
    if (c.symtab >= 0) return "more than one symbol table";
    c.symtab = int(i);
  }
  for (size_t i = 0; i < c.sections.size(); ++i)
    if (c.sections[i].type == kRela)
      if (std::string why = relocation_link_fault(c.sections, c.symtab, i);
          !why.empty())
        return why;
  std::sort(relas.begin(), relas.end(),
            [](auto* x, auto* y) { return x->offset < y->offset; });
  auto rela_name = [&](const SectionHeader* s) {
    return name_or_index("section", uint64_t(s - c.sections.data()), s->name);
  };
  for (size_t i = 1; i < relas.size(); ++i)
    if (relas[i]->offset - relas[i - 1]->offset < relas[i - 1]->size)
      return "relocation sections " + rela_name(relas[i - 1]) + " and " +
             rela_name(relas[i]) + " share bytes";

  if (c.symtab >= 0) {
    const SectionHeader& st = c.sections[size_t(c.symtab)];
    if (st.entsize != kSymSize) return "symbol entries are not 24 bytes each";
    c.symbols.reserve(size_t(st.size / kSymSize));
    names.clear();
    names.reserve(c.symbols.capacity());
    for (uint64_t off = 0; st.size - off >= kSymSize; off += kSymSize) {
      const uint64_t e = st.offset + off;
      c.symbols.push_back({{},
                           at(e + 8, 8),
                           at(e + 16, 8),
                           uint16_t(at(e + 6, 2)),
                           uint8_t(at(e + 4, 1))});
      names.emplace_back(at(e, 4), &c.symbols.back().name);
    }
    std::string why = names_in(b, c.sections[st.link], std::move(names));
    if (!why.empty()) return "symbol names: " + why;
    why = resolve_symbol_sections(b, &c);
    if (!why.empty()) return why;
  }
  if (std::string why = group_fault(b, c); !why.empty()) return why;

  // At most one relocation section applies to a section, so that every
  // reader finds all of a section's relocations in one place. By section:
  // the relocation section that applies to it, or kNone, which no section
  // index can be.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> relocated_by(c.sections.size(), kNone);
  for (size_t i = 0; i < c.sections.size(); ++i) {
    const SectionHeader& rs = c.sections[i];
    if (rs.type != kRela || rs.info == 0) continue;
    if (const size_t other = relocated_by[rs.info]; other != kNone)
      return "relocation sections " +
             name_or_index("section", other, c.sections[other].name) + " and " +
             name_or_index("section", i, rs.name) + " both apply to " +
             indexed("section", rs.info, c.sections[rs.info].name);
    relocated_by[rs.info] = i;
  }
  c.relocations.resize(c.sections.size());
  for (size_t i = 0; i < c.sections.size(); ++i)
    if (c.sections[i].type == kRela)
      if (std::string why = read_relocations(b, &c, i); !why.empty())
        return why;
  *out = std::move(c);
  return "";
}

}  // namespace elfread
