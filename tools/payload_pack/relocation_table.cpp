#include <algorithm>
#include <utility>

#include "file_io.h"
#include "kernel_core.h"

namespace imagetool {
namespace {

const char* kind_name(u32 type) {
  switch (type) {
    case 3:
      return "GOT32";
    case 5:
      return "COPY";
    case 6:
      return "GLOB_DAT";
    case 7:
      return "JUMP_SLOT";
    case R_X86_64_RELATIVE:
      return "RELATIVE";
    case 9:
      return "GOTPCREL";
    case 12:
      return "16";
    case 14:
      return "8";
    case 25:
      return "GOTOFF64";
    case 26:
      return "GOTPC32";
    case 41:
      return "GOTPCRELX";
    case 42:
      return "REX_GOTPCRELX";
    default:
      return "?";
  }
}

bool pc_relative(u32 type) {
  return type == R_X86_64_NONE || type == R_X86_64_PC32 ||
         type == R_X86_64_PLT32 || type == R_X86_64_PC16 ||
         type == R_X86_64_PC8 || type == R_X86_64_PC64;
}

// Every relocated field lies at or above CORE_VIRT_BASE, whose high 32 bits
// are all ones: the table keeps the low 32 bits of the field's address.
constexpr u64 FIELD_HIGH_BITS = CORE_VIRT_BASE & ~0xffffffffull;

void sort_unique(std::vector<u32>& v, const std::string& what) {
  std::sort(v.begin(), v.end());
  auto dup = std::adjacent_find(v.begin(), v.end());
  if (dup != v.end())
    throw tool_error(what + ": two relocations for the field at " +
                     hex(FIELD_HIGH_BITS | *dup));
}

// The file-backed bytes of the PT_LOAD segments by virtual address, to ask
// in log n steps whether a field lies whole inside one of them. Segments
// may overlap: for the segments that start at or below a field, the one
// that reaches furthest is the one to hold it, if any does.
class LoadedBytes {
 public:
  explicit LoadedBytes(const std::vector<ElfSegment>& segments) {
    for (const ElfSegment& s : segments)
      if (s.type == PT_LOAD_TYPE) by_start_.push_back(&s);
    std::sort(by_start_.begin(), by_start_.end(),
              [](auto* a, auto* b) { return a->vaddr < b->vaddr; });
    furthest_.reserve(by_start_.size());
    for (size_t i = 0; i < by_start_.size(); ++i)
      furthest_.push_back(
          i && !(end_of(*furthest_[i - 1]) < end_of(*by_start_[i]))
              ? furthest_[i - 1]
              : by_start_[i]);
  }

  bool holds(u64 address, unsigned width) const {
    auto after = std::upper_bound(
        by_start_.begin(), by_start_.end(), address,
        [](u64 a, const ElfSegment* s) { return a < s->vaddr; });
    if (after == by_start_.begin()) return false;
    const ElfSegment& s = *furthest_[size_t(after - by_start_.begin()) - 1];
    return address - s.vaddr <= s.filesz &&
           width <= s.filesz - (address - s.vaddr);
  }

 private:
  // vaddr + filesz without wrapping: (carry, low 64 bits).
  static std::pair<bool, u64> end_of(const ElfSegment& s) {
    const u64 low = s.vaddr + s.filesz;
    return {low < s.vaddr, low};
  }

  std::vector<const ElfSegment*> by_start_;
  std::vector<const ElfSegment*> furthest_;  // prefix maxima of the ends
};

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
  const u64 upper = CORE_VIRT_BASE + core_bss_offset_of(core);
  const LoadedBytes loaded_bytes(core.segments());
  RelocationTable table;
  bool any = false;
  for (const ElfSection& rs : secs) {
    if (rs.type == SHT_REL_TYPE)
      throw tool_error(core.what() + ": " + std::string(rs.name) +
                       ": REL relocation sections are not supported");
    if (rs.type != SHT_RELA_TYPE) continue;
    // The reader has refused an sh_info that names no section, the
    // relocation section itself or one of symbols, names or relocations.
    // Skipped: dynamic relocations (sh_info 0, the empty first section) and
    // those of debug or other unloaded sections.
    if (rs.info >= secs.size())
      throw tool_error(core.what() + ": " + std::string(rs.name) +
                       " applies to a missing section");
    if (!(secs[rs.info].flags & SHF_ALLOC_FLAG)) continue;
    any = true;
    for (const ElfReloc& r : core.relocations(rs)) {
      if (pc_relative(r.type)) continue;
      if (r.symbol >= core.symbols().size())
        throw tool_error(core.what() + ": " + std::string(rs.name) +
                         ": relocation names symbol " +
                         std::to_string(r.symbol) + " beyond the table");
      if (core.symbols()[r.symbol].shndx == SHN_ABS_INDEX) continue;
      unsigned width;
      std::vector<u32>* run;
      if (r.type == R_X86_64_64) {
        width = 8, run = &table.fields64;
      } else if (r.type == R_X86_64_32 || r.type == R_X86_64_32S) {
        width = 4, run = &table.fields32;
      } else {
        throw tool_error(core.what() + ": unsupported relocation kind " +
                         std::to_string(r.type) + " (" + kind_name(r.type) +
                         ") at " + hex(r.offset) + " in " +
                         std::string(rs.name));
      }
      const bool inside = r.offset >= CORE_VIRT_BASE && r.offset <= upper;
      if (!inside || !loaded_bytes.holds(r.offset, width))
        throw tool_error(core.what() + ": relocated field at " + hex(r.offset) +
                         " (" + std::string(rs.name) +
                         ") lies outside the kernel core image");
      run->push_back(u32(r.offset));
    }
  }
  if (!any)
    throw tool_error(core.what() +
                     ": no relocation sections; link the kernel core with "
                     "--emit-relocs");
  sort_unique(table.fields64, core.what());
  sort_unique(table.fields32, core.what());
  return table;
}

}  // namespace imagetool
