#include <algorithm>
#include <string>
#include <utility>

#include "file_io.h"
#include "kernel_core.h"
#include "shown_name.h"

namespace imagetool {
namespace {

bool pc_relative(u32 type) {
  return type == R_X86_64_NONE || type == R_X86_64_PC32 ||
         type == R_X86_64_PLT32 || type == R_X86_64_PC16 ||
         type == R_X86_64_PC8 || type == R_X86_64_PC64;
}

// A load through a GOT slot (R_X86_64_GOTPCREL, GOTPCRELX, REX_GOTPCRELX):
// the field holds the distance to the slot, which lies in the core and moves
// with it, and the slot the symbol's link-time value, which no relocation
// that --emit-relocs keeps adjusts. Right only for a symbol that does not
// move.
bool got_slot_load(u32 type) {
  enum : u32 {
    R_X86_64_GOTPCREL = 9,
    R_X86_64_GOTPCRELX = 41,
    R_X86_64_REX_GOTPCRELX = 42,
  };
  return type == R_X86_64_GOTPCREL || type == R_X86_64_GOTPCRELX ||
         type == R_X86_64_REX_GOTPCRELX;
}

// Every relocated field lies at or above CORE_VIRT_BASE, whose high 32 bits
// are all ones: the table keeps the low 32 bits of the field's address.
constexpr u64 FIELD_HIGH_BITS = CORE_VIRT_BASE & ~0xffffffffull;

// The unpacker applies both runs to one image: no two fields may share a
// byte. The reader has refused overlapping fields of one section; this
// also holds fields of sections that overlap each other apart.
void refuse_overlaps(const RelocationTable& t, const std::string& what) {
  std::vector<std::pair<u32, unsigned>> fields;  // low address bits, width
  fields.reserve(t.fields64.size() + t.fields32.size());
  for (u32 f : t.fields64) fields.emplace_back(f, 8);
  for (u32 f : t.fields32) fields.emplace_back(f, 4);
  std::sort(fields.begin(), fields.end());
  // Sorted, a field that meets a later one meets the next one.
  for (size_t i = 1; i < fields.size(); ++i) {
    const auto [a, width_a] = fields[i - 1];
    const auto [b, width_b] = fields[i];
    if (b - a < width_a)
      throw tool_error(what + ": two relocations for the field at " +
                       hex(FIELD_HIGH_BITS | a) + ": the " +
                       std::to_string(width_a) + "-byte field at " +
                       hex(FIELD_HIGH_BITS | a) + " and the " +
                       std::to_string(width_b) + "-byte field at " +
                       hex(FIELD_HIGH_BITS | b) + " overlap");
  }
}

}  // namespace

std::vector<u8> RelocationTable::bytes() const {
  std::vector<u8> out((fields64.size() + fields32.size() + 2) * 4, 0);
  size_t at = 4;  // end marker of the 64-bit run stays 0
  for (u32 f : fields64) put_le(out, at, 4, f), at += 4;
  at += 4;  // end marker of the 32-bit run
  for (u32 f : fields32) put_le(out, at, 4, f), at += 4;
  return out;
}

RelocationTable extract_relocations(const Elf64File& core) {
  const std::vector<ElfSection>& secs = core.sections();
  const ZeroDataStart zero_data = core_zero_data_start(core);
  const u64 upper = CORE_VIRT_BASE + zero_data.offset;
  const LoadedBytes loaded_bytes(core.segments());
  RelocationTable table;
  bool any = false;
  for (size_t ri = 0; ri < secs.size(); ++ri) {
    const ElfSection& rs = secs[ri];
    auto rname = [&] { return name_or_index("section", ri, rs.name); };
    if (rs.type == SHT_REL_TYPE)
      throw tool_error(core.what() + ": " + rname() +
                       ": REL relocation sections are not supported");
    if (rs.type != SHT_RELA_TYPE) continue;
    // The reader has refused an sh_info that names a missing section, the
    // relocation section itself or one of symbols, names or relocations,
    // and held every field inside the section it applies to. Skipped:
    // dynamic relocations of no section (sh_info 0, which the reader leaves
    // to loaded relocation sections) and those of debug or other unloaded
    // sections.
    if (rs.info == 0 || !(secs[rs.info].flags & SHF_ALLOC_FLAG)) continue;
    // The link's relocations take their symbols from the symbol table, where
    // the reader has found each; a loaded relocation section may name the
    // dynamic symbols instead, which nothing here applies.
    if (secs[rs.link].type != SHT_SYMTAB_TYPE)
      throw tool_error(core.what() + ": " + rname() +
                       " holds dynamic relocations (its symbols are " +
                       name_or_index("section", rs.link, secs[rs.link].name) +
                       "'s), which the unpacker does not apply");
    any = true;
    for (const ElfReloc& r : core.relocations(rs)) {
      // A field against an absolute symbol, against no symbol (index 0)
      // or against a weak reference the link left undefined (value 0)
      // holds a value that does not move with the core. A weak reference
      // stays STB_WEAK under GNU ld, while ld.lld writes a hidden one as
      // STB_LOCAL (it refuses a hidden undefined symbol that is not
      // weak): only a global undefined symbol is a reference the link
      // left unresolved. The reader has held every other symbol's section
      // index to a section of the file (SHN_XINDEX read through its table,
      // reserved values such as SHN_COMMON refused): it is defined. Such a
      // fixed field is left as linked, but only of a kind whose value the
      // unpacker need not touch.
      const ElfSymbol& sym = core.symbols()[r.symbol];
      if (sym.shndx == SHN_UNDEF_INDEX && r.symbol != 0 &&
          (sym.info >> 4) == STB_GLOBAL_BIND)
        throw tool_error(core.what() + ": relocation at " + hex(r.offset) +
                         " (" + rname() + ") against " +
                         called("undefined symbol", r.symbol, sym.name) +
                         ": the link left it unresolved (only a weak "
                         "reference may stay undefined)");
      const bool fixed =
          sym.shndx == SHN_ABS_INDEX || sym.shndx == SHN_UNDEF_INDEX;
      if (pc_relative(r.type) || (fixed && got_slot_load(r.type))) continue;
      if (got_slot_load(r.type))
        throw tool_error(
            core.what() + ": " + elfread::relocation_kind(r.type).name +
            " at " + hex(r.offset) + " in " + rname() + " loads " +
            called("symbol", r.symbol, sym.name) +
            " through a GOT slot, which holds its link address and which "
            "the unpacker does not relocate: only a symbol that does not move "
            "(absolute, or a weak reference nothing defines) may be loaded "
            "so");
      unsigned width;
      std::vector<u32>* run;
      if (r.type == R_X86_64_64) {
        width = 8, run = &table.fields64;
      } else if (r.type == R_X86_64_32 || r.type == R_X86_64_32S) {
        width = 4, run = &table.fields32;
      } else {
        const char* kind = elfread::relocation_kind(r.type).name;
        throw tool_error(core.what() + ": unsupported relocation kind " +
                         std::to_string(r.type) + " (" + (kind ? kind : "?") +
                         ") at " + hex(r.offset) + " in " + rname());
      }
      if (fixed) continue;
      // The unpacker writes the field where the core's file bytes lie, and
      // takes none that starts past the start of the zero-initialised data,
      // which the core clears.
      auto field = [&] {
        return core.what() + ": relocated field at " + hex(r.offset) + " (" +
               rname();
      };
      if (r.offset < CORE_VIRT_BASE || !loaded_bytes.holds(r.offset, width))
        throw tool_error(field() +
                         ") lies outside the file bytes of the kernel "
                         "core's PT_LOAD segments: " +
                         elfread::relocation_kind(r.type).name + " writes " +
                         std::to_string(width) + " bytes at " + hex(r.offset));
      if (r.offset > upper)
        throw tool_error(
            field() +
            ") lies above the start of the zero-initialised data at " +
            hex(upper) + " (core_bss_offset " + hex(zero_data.offset) + ": " +
            zero_data.source +
            "), past which the unpacker takes no relocated field: the "
            "zero-filled sections go after every section with relocated "
            "fields");
      run->push_back(u32(r.offset));
    }
  }
  if (!any)
    throw tool_error(core.what() +
                     ": no relocation sections; link the kernel core with "
                     "--emit-relocs");
  std::sort(table.fields64.begin(), table.fields64.end());
  std::sort(table.fields32.begin(), table.fields32.end());
  refuse_overlaps(table, core.what());
  return table;
}

}  // namespace imagetool
