#include <algorithm>

#include "file_io.h"
#include "kernel_core.h"
#include "shown_name.h"
#include "unpack_core.h"

namespace imagetool {
namespace {

// For each PT_LOAD, in table order, whether moving it to its destination
// overwrites the source bytes of a later one, by the same test as pair by
// pair, in n log n steps: going from the last segment to the first, the
// later ones' sources are kept by file offset in a tree of prefix maxima of
// their ends, and a destination meets one of them when a source that
// starts below its end reaches past its start. A segment without file
// bytes moves nothing: it neither overwrites nor is overwritten.
std::vector<bool> overwrites_a_later_source(
    const std::vector<const ElfSegment*>& loads) {
  const size_t n = loads.size();
  std::vector<u64> starts;
  starts.reserve(n);
  for (const ElfSegment* s : loads) starts.push_back(s->offset);
  std::sort(starts.begin(), starts.end());
  auto rank = [&](u64 offset) {  // sources that start below offset
    return size_t(std::lower_bound(starts.begin(), starts.end(), offset) -
                  starts.begin());
  };
  std::vector<u64> reach(n + 1, 0);  // Fenwick tree, 1-based
  std::vector<bool> out(n);
  for (size_t i = n; i-- > 0;) {
    const ElfSegment& s = *loads[i];
    if (!s.filesz) continue;
    // A segment whose sums wrap here is refused before this is asked.
    const u64 dest = s.paddr - CORE_LOAD_BASE;
    const u64 dest_end = s.filesz > ~0ull - dest ? ~0ull : dest + s.filesz;
    u64 furthest = 0;
    for (size_t k = rank(dest_end); k; k &= k - 1)
      furthest = std::max(furthest, reach[k]);
    out[i] = furthest > dest;
    // The reader keeps every PT_LOAD inside the file: the end cannot wrap.
    const u64 end = s.offset + s.filesz;
    for (size_t k = rank(s.offset) + 1; k <= n; k += k & (0 - k))
      reach[k] = std::max(reach[k], end);
  }
  return out;
}

// The allocated sections whose memory lies in a segment's, by name (a
// nameless one by its index), for a message about the segment: at most a
// few, then how many more; empty when there is none.
std::string sections_in(const Elf64File& core, const ElfSegment& s) {
  constexpr size_t kNamed = 6;
  std::string names;
  size_t count = 0;
  for (size_t i = 0; i < core.sections().size(); ++i) {
    const ElfSection& sec = core.sections()[i];
    if (!(sec.flags & SHF_ALLOC_FLAG) || !sec.size || sec.addr < s.vaddr ||
        sec.addr - s.vaddr >= s.memsz ||
        sec.size > s.memsz - (sec.addr - s.vaddr))
      continue;
    if (count++ < kNamed)
      names += (names.empty() ? "" : ", ") +
               (sec.name.empty() ? std::to_string(i) + " (no name)"
                                 : printable(sec.name));
  }
  if (!count) return "";
  if (count > kNamed)
    names += " and " + std::to_string(count - kNamed) + " more";
  return (count == 1 ? "section " : "sections ") + names;
}

}  // namespace

LoadedBytes::LoadedBytes(const std::vector<ElfSegment>& segments) {
  for (const ElfSegment& s : segments)
    if (s.type == PT_LOAD_TYPE && s.filesz) by_start_.push_back(&s);
  std::sort(by_start_.begin(), by_start_.end(),
            [](auto* a, auto* b) { return a->vaddr < b->vaddr; });
}

bool LoadedBytes::holds(u64 address, u64 size) const {
  auto after =
      std::upper_bound(by_start_.begin(), by_start_.end(), address,
                       [](u64 a, const ElfSegment* s) { return a < s->vaddr; });
  if (after == by_start_.begin()) return false;
  const ElfSegment& s = **(after - 1);
  return address - s.vaddr <= s.filesz &&
         size <= s.filesz - (address - s.vaddr);
}

void check_kernel_core(const Elf64File& core) {
  auto fail = [&](const std::string& why) {
    throw tool_error(core.what() + ": " + why);
  };
  if (core.type() != ET_EXEC_TYPE) fail("not an executable (ET_EXEC) ELF file");
  std::vector<const ElfSegment*> loads;
  for (const ElfSegment& s : core.segments())
    if (s.type == PT_LOAD_TYPE) loads.push_back(&s);
  if (loads.empty()) fail("no PT_LOAD segment");
  // The unpacker copies the program-header table into the stub's heap.
  if (core.segments().size() > UNPACK_MAX_PROGRAM_HEADERS)
    fail(std::to_string(core.segments().size()) +
         " program headers, but the image unpacks at most " +
         std::to_string(UNPACK_MAX_PROGRAM_HEADERS) + " (the " +
         std::to_string(UNPACK_PROGRAM_HEADER_SIZE) +
         "-byte headers are copied into the stub's heap of " +
         std::to_string(STUB_HEAP_SIZE >> 10) + " KiB)");

  const u64 file_size = core.bytes().size();
  const std::vector<bool> overwrites = overwrites_a_later_source(loads);
  for (size_t i = 0; i < loads.size(); ++i) {
    const ElfSegment& s = *loads[i];
    std::string seg = "PT_LOAD segment " + std::to_string(i) + ": ";
    if (s.align == 0 || s.align % CORE_SEGMENT_ALIGN != 0)
      fail(seg + "alignment " + hex(s.align) + " is not a multiple of 2 MiB");
    // A segment without bytes, as GNU ld writes for a PHDRS line that no
    // section uses (at address 0): nothing of it is moved or kept, so its
    // addresses name nothing. The unpacker checks only its alignment.
    if (segment_holds_nothing(s)) continue;
    // A section the linker script places without AT(), such as the build-id
    // note the compiler drivers ask for, gets a physical address equal to
    // its virtual one: the messages name the sections the segment holds.
    const u64 dest = s.paddr - CORE_LOAD_BASE;
    if (s.paddr < CORE_LOAD_BASE || s.vaddr < CORE_VIRT_BASE ||
        s.vaddr - CORE_VIRT_BASE != dest) {
      const std::string held = sections_in(core, s);
      const std::string where = "PT_LOAD segment " + std::to_string(i) +
                                (held.empty() ? "" : " (" + held + ")") + ": ";
      if (s.paddr < CORE_LOAD_BASE)
        fail(where + "physical address " + hex(s.paddr) +
             " lies below the load base " + hex(CORE_LOAD_BASE));
      if (s.vaddr < CORE_VIRT_BASE)
        fail(where + "virtual address " + hex(s.vaddr) +
             " lies below the virtual base " + hex(CORE_VIRT_BASE));
      fail(where + "physical address " + hex(s.paddr) + " should be " +
           hex(s.vaddr - CORE_VIRT_BASE + CORE_LOAD_BASE) +
           ", its virtual address " + hex(s.vaddr) + " - " +
           hex(CORE_VIRT_BASE) + " + " + hex(CORE_LOAD_BASE) +
           ": give its sections AT() in the linker script, or discard them");
    }
    // The kernel core runs in the top CORE_VIRT_SPAN bytes of the address
    // space: its end must not wrap past the top, so no sum of its addresses
    // and sizes below wraps either.
    if (dest > CORE_VIRT_SPAN || s.memsz > CORE_VIRT_SPAN - dest)
      fail(seg + "memory from " + hex(s.vaddr) + " of size " + hex(s.memsz) +
           " runs past the top of the address space");
    if (s.memsz < s.filesz) fail(seg + "memory size below file size");
    // The move: only file bytes are moved.
    if (!s.filesz) continue;
    if (dest > s.offset)
      fail(seg + "destination " + hex(dest) + " lies above its source " +
           hex(s.offset));
    if (s.filesz > file_size || dest > file_size - s.filesz)
      fail(seg + "destination ends beyond the ELF file");
    for (size_t j = i + 1; overwrites[i] && j < loads.size(); ++j) {
      const ElfSegment& later = *loads[j];
      if (later.filesz && dest < later.offset + later.filesz &&
          later.offset < dest + s.filesz)
        fail(seg + "moving it overwrites the source of PT_LOAD segment " +
             std::to_string(j));
    }
  }
  bool entry_ok = false;
  for (const ElfSegment* s : loads)
    if ((s->flags & PF_EXEC) && core.entry() >= s->paddr &&
        core.entry() < s->paddr + s->filesz)
      entry_ok = true;
  if (!entry_ok)
    fail("entry " + hex(core.entry()) +
         " is not a physical address inside an executable PT_LOAD segment");
}

u64 core_image_span(const Elf64File& core) {
  u64 span = 0;
  for (const ElfSegment& s : core.segments()) {
    if (s.type != PT_LOAD_TYPE || segment_holds_nothing(s)) continue;
    const u64 dest = s.paddr - CORE_LOAD_BASE;
    if (s.paddr < CORE_LOAD_BASE || dest > CORE_VIRT_SPAN ||
        s.memsz > CORE_VIRT_SPAN - dest)
      throw tool_error(core.what() + ": PT_LOAD segment at " + hex(s.paddr) +
                       " of size " + hex(s.memsz) +
                       " lies outside the kernel core's address range");
    span = std::max(span, dest + s.memsz);
  }
  return span;
}

ZeroDataStart core_zero_data_start(const Elf64File& core) {
  const u64 span = core_image_span(core);
  // Offset of a virtual address inside the image, or of an end of it.
  auto offset_of = [&](u64 address, u64 size, const std::string& what) {
    const u64 off = address - CORE_VIRT_BASE;
    if (address < CORE_VIRT_BASE || off > span || size > span - off)
      throw tool_error(core.what() + ": " + what + " at " + hex(address) +
                       " lies outside the kernel core's image");
    return off + size;
  };
  if (auto v = core.symbol_value("__bss_start"))
    return {offset_of(*v, 0, "__bss_start"), "__bss_start"};
  // Not every SHT_NOBITS section starts the zero-initialised data: one
  // that lies inside its segment's file bytes (a .bss.* section a linker
  // script places before .data) has its zeros written into the file, and
  // a TLS section (.tbss) only sizes each thread's copy, which the core
  // makes elsewhere: it takes no address space of its own, and the linker
  // lays what follows it, .data too, over its addresses.
  const LoadedBytes loaded_bytes(core.segments());
  const std::vector<ElfSection>& sections = core.sections();
  size_t lowest = sections.size();
  for (size_t i = 0; i < sections.size(); ++i) {
    const ElfSection& s = sections[i];
    if (s.type == SHT_NOBITS_TYPE && (s.flags & SHF_ALLOC_FLAG) && s.size &&
        !(s.flags & SHF_TLS_FLAG) && !loaded_bytes.holds(s.addr, s.size) &&
        s.addr < (lowest == sections.size() ? ~0ull : sections[lowest].addr))
      lowest = i;
  }
  if (lowest != sections.size())
    return {offset_of(sections[lowest].addr, 0,
                      "the first zero-initialised section"),
            indexed("section", lowest, sections[lowest].name)};
  u64 end = 0;
  for (const ElfSegment& s : core.segments())
    if (s.type == PT_LOAD_TYPE && !segment_holds_nothing(s))
      end = std::max(end, offset_of(s.vaddr, s.filesz, "a PT_LOAD segment"));
  return {end, "the end of the PT_LOAD segments' file bytes"};
}

u64 core_bss_offset_of(const Elf64File& core) {
  return core_zero_data_start(core).offset;
}

}  // namespace imagetool
