// What the packer knows about a kernel core: where it is linked, and the
// checks and derived values the image relies on.
#pragma once

#include <string>
#include <vector>

#include "elf64.h"
#include "hw/types.h"

namespace imagetool {

inline constexpr u64 CORE_LOAD_BASE = 0x1000000;  // physical link base
inline constexpr u64 CORE_VIRT_BASE = 0xffffffff81000000ull;
inline constexpr u64 CORE_SEGMENT_ALIGN = 0x200000;
// The kernel core's virtual addresses run from CORE_VIRT_BASE to the top of
// the address space, so its image spans at most this many bytes.
inline constexpr u64 CORE_VIRT_SPAN = 0 - CORE_VIRT_BASE;

// A PT_LOAD without file or memory bytes: it moves nothing and takes no
// memory, so only its alignment, which the unpacker checks, counts.
inline bool segment_holds_nothing(const ElfSegment& s) {
  return s.filesz == 0 && s.memsz == 0;
}

// The file-backed bytes of the PT_LOAD segments by virtual address, to ask
// in log n steps whether a range lies whole inside one of them. The reader
// has refused segments that overlap in memory, so of the segments with
// file-backed bytes, only the last to start at or below an address can
// hold it.
class LoadedBytes {
 public:
  explicit LoadedBytes(const std::vector<ElfSegment>& segments);
  // Whether [address, address + size) lies inside one segment's file bytes.
  bool holds(u64 address, u64 size) const;

 private:
  std::vector<const ElfSegment*> by_start_;
};

// Refuses a kernel core the unpacker could not place: not ET_EXEC, no
// PT_LOAD, more program headers than the stub's heap holds, a PT_LOAD not
// aligned to 2 MiB, physical and virtual addresses that disagree, a
// destination above its source, a move that would overwrite a later
// segment's source, an entry outside the executable segments.
void check_kernel_core(const Elf64File& core);

// End of the PT_LOAD segments' memory, from the physical link base: the
// kernel core's memory span. Throws when a segment lies below the base or
// runs past CORE_VIRT_SPAN.
u64 core_image_span(const Elf64File& core);

// Where the zero-initialised data starts: its offset from the kernel core's
// start (core_bss_offset) and, for messages, what gives it ("__bss_start",
// "section 12 (.bss)", "the end of the PT_LOAD segments' file bytes").
struct ZeroDataStart {
  u64 offset;
  std::string source;
};

// The first zero-initialised byte: __bss_start; without it, the lowest
// allocated, non-empty SHT_NOBITS section that starts the zero-initialised
// data (not a TLS section, nor one that lies inside its segment's file
// bytes); without one, the end of the file-backed segment data. Throws when
// it lies outside the image.
ZeroDataStart core_zero_data_start(const Elf64File& core);
// Its offset alone.
u64 core_bss_offset_of(const Elf64File& core);

struct RelocationTable {
  std::vector<u32> fields64;  // low 32 bits of each field's virtual address
  std::vector<u32> fields32;
  // The table as the unpacker reads it: 0, 64-bit run, 0, 32-bit run.
  std::vector<u8> bytes() const;
};

// Collects the absolute relocations of the kernel core's loadable sections
// from its --emit-relocs relocation sections, leaving out the fields against
// absolute symbols, no symbol or weak undefined ones, which do not move.
// Throws on a kind the unpacker cannot apply (a load through a GOT slot of
// a symbol that moves among them), a field outside the PT_LOAD segments'
// file bytes or past the start of the zero-initialised data ([image start,
// image start + bss offset], as the unpacker takes them), each named by the
// rule it breaks, or a symbol the link left undefined that is not weak.
RelocationTable extract_relocations(const Elf64File& core);

struct BuildConstants {
  u32 input_len = 0;
  u32 output_len = 0;
  u64 kernel_total_size = 0;
  u64 core_bss_offset = 0;
  u64 core_text_span = 0;
  u64 core_init_text_start = 0;
  u64 core_init_text_span = 0;
};

// What the payload inflates to: the kernel core's ELF file up to its last
// loaded byte (the largest p_offset + p_filesz over the PT_LOADs that hold
// file bytes), or further where its ELF header or program-header table ends
// later, with the header's section fields (e_shoff, e_shnum, e_shstrndx)
// zeroed; then the relocation table. The unpacker reads nothing else, so
// the sections that are not loaded (symbols, debugging information, the
// relocation sections) stay out of the image and of the memory it needs.
std::vector<u8> inflated_payload(const Elf64File& core,
                                 const RelocationTable& table);

// The build constants of a kernel core that check_kernel_core accepted.
// Throws on a core the image could not place or run: a span
// (kernel_total_size) at or above the UEFI stub's room for virtual offsets,
// an entry outside the code the UEFI stub makes executable, [0,
// core_text_span) and [core_init_text_start, + core_init_text_span) from the
// load base, or an allocated writable section (zero-filled ones included,
// not .tbss) with a byte in either range, which the stub makes read-only.
BuildConstants derive_constants(const Elf64File& core, u64 inflated_len,
                                u64 gzip_len);
// Assembler source with the constants as data in .rodata.build_constants
// and the payload as .incbin in section .payload (symbols input_data and
// input_data_end).
std::string constants_assembly(const BuildConstants& c,
                               const std::string& payload_path);
std::string constants_header(const BuildConstants& c);

// One gzip member: header flags 0, modification time 0, maximum compression.
std::vector<u8> gzip_member(const std::vector<u8>& data);

}  // namespace imagetool
