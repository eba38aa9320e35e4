/*
 * Turns a parsed kernel core into the uncompressed payload, the numbers that describe it, and two
 * text forms of those numbers. inflated_payload cuts the ELF file after the last byte it needs and
 * appends the relocation table. derive_constants takes the payload's plain and compressed lengths
 * as arguments, so both must be known before it runs; it measures the image, then finds the code
 * ranges, then refuses a core whose entry or writable sections conflict with them.
 * constants_assembly and constants_header only format the filled struct. The functions share no
 * state, and a refusal is thrown as tool_error.
 */
#include <algorithm>
#include <sstream>

#include "file_io.h"
#include "kernel_core.h"
#include "kernel_virtual_offset.h"
#include "shown_name.h"

namespace imagetool {
namespace {

constexpr u64 PAGE = 0x1000;
// Clears the low 12 bits: 0x1234 becomes 0x1000. page_up turns 0x1234 into 0x2000 and leaves
// 0x1000 as it is.
u64 page_down(u64 v) { return v & ~(PAGE - 1); }
u64 page_up(u64 v) { return (v + PAGE - 1) & ~(PAGE - 1); }

u32 fit32(u64 v, const std::string& what) {
  // The test is made in 64 bits, before the cast could drop the high half.
  if (v > 0xffffffffull)
    throw tool_error(what + " " + hex(v) + " does not fit in 32 bits");
  return u32(v);
}

// Where the firmware has the memory attribute protocol, the UEFI stub makes
// the pages of both spans read-only (and executable): the core's first write
// to a section there would fault. A TLS section without file bytes (.tbss)
// takes no address space of its own: the linker lays what follows it over
// its addresses.
void refuse_writable_sections_in_code_pages(const Elf64File& core,
                                            const BuildConstants& c) {
  // start is an offset from the core's base, not an address; what is the wording for the error
  // message.
  struct Span {
    u64 start, size;
    std::string what;
  };
  const Span spans[] = {
      {0, c.core_text_span,
       "the executable PT_LOAD at " + hex(CORE_LOAD_BASE) +
           " rounded up to 4 KiB (core_text_span " + hex(c.core_text_span) +
           ")"},
      {c.core_init_text_start, c.core_init_text_span,
       "the pages of .init.text (core_init_text_start " +
           hex(c.core_init_text_start) + ", core_init_text_span " +
           hex(c.core_init_text_span) + ")"},
  };
  for (size_t i = 0; i < core.sections().size(); ++i) {
    const ElfSection& s = core.sections()[i];
    // Read-only, unallocated and empty sections cannot be written to in these pages. A TLS section
    // with file bytes (.tdata) is still checked.
    if (!(s.flags & SHF_ALLOC_FLAG) || !(s.flags & SHF_WRITE_FLAG) || !s.size ||
        (s.type == SHT_NOBITS_TYPE && (s.flags & SHF_TLS_FLAG)))
      continue;
    // A sum that would wrap is held at the top of the address space, so the overlap test below
    // still sees a large end.
    const u64 end = s.size > ~0ull - s.addr ? ~0ull : s.addr + s.size;
    for (const Span& span : spans) {
      // Both spans lie inside the core's span, below CORE_VIRT_SPAN.
      const u64 first = CORE_VIRT_BASE + span.start;
      // Ranges are half open: a section that starts exactly at the span's end is accepted. The
      // size test skips a span that was left at 0, which a section lying across its start would
      // otherwise match.
      if (!span.size || s.addr >= first + span.size || end <= first) continue;
      // Names the first page the two share: when the section starts before the span, that is the
      // span's first page.
      const u64 page = page_down(std::max(s.addr, first));
      throw tool_error(
          core.what() + ": " + called("writable section", i, s.name) + " at " +
          hex(s.addr) + " (size " + hex(s.size) + ") lies in the page at " +
          hex(page) + ", which the UEFI stub makes read-only: " + span.what +
          "; place it in a segment of its own from a later 4 KiB page on");
    }
  }
}

}  // namespace

std::vector<u8> inflated_payload(const Elf64File& core,
                                 const RelocationTable& table) {
  // The reader keeps the program-header table and every PT_LOAD's file
  // bytes inside the file: no end below passes its size.
  u64 end = std::max(elfread::kEhdrSize, core.phoff() + core.segments().size() *
                                                            elfread::kPhdrSize);
  // Segments without file bytes are skipped, since their offset marks nothing that has to be
  // carried.
  for (const ElfSegment& s : core.segments())
    if (s.type == PT_LOAD_TYPE && s.filesz)
      end = std::max(end, s.offset + s.filesz);
  const std::vector<u8>& file = core.bytes();
  std::vector<u8> out(file.begin(), file.begin() + end);
  // The section-header table is not carried: the header names none.
  put_le(out, 0x28, 8, 0);  // e_shoff
  put_le(out, 0x3c, 2, 0);  // e_shnum
  put_le(out, 0x3e, 2, 0);  // e_shstrndx
  // The table follows with no padding: if the last PT_LOAD has offset 0x200000 and file size
  // 0x1500, and the headers end earlier, it starts at 0x201500.
  const std::vector<u8> tail = table.bytes();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

BuildConstants derive_constants(const Elf64File& core, u64 inflated_len,
                                u64 gzip_len) {
  BuildConstants c;
  c.input_len = fit32(gzip_len, "input_len");
  c.output_len = fit32(inflated_len, "output_len");
  // Every segment ends inside CORE_VIRT_SPAN, so no sum below wraps.
  c.kernel_total_size = core_image_span(core);
  if (!kernel_span_fits_virtual_room(c.kernel_total_size))
    throw tool_error(
        core.what() + ": the kernel core spans " + hex(c.kernel_total_size) +
        " bytes (kernel_total_size), but the image takes only a "
        "span below " +
        hex(VIRT_OFFSET_ROOM) + " (" + std::to_string(VIRT_OFFSET_ROOM >> 20) +
        " MiB), the room of the UEFI stub's virtual offsets");
  // Picks the lowest physical address, whatever the table order. Empty segments must be skipped:
  // one at address 0 would win and leave core_text_span at 0.
  const ElfSegment* first = nullptr;
  for (const ElfSegment& s : core.segments()) {
    if (s.type != PT_LOAD_TYPE || segment_holds_nothing(s)) continue;
    if (!first || s.paddr < first->paddr) first = &s;
  }
  // The span is counted from the load base, so only a segment that starts there can set it. It
  // uses the memory size, not the file size.
  if (first && first->paddr == CORE_LOAD_BASE && (first->flags & PF_EXEC))
    c.core_text_span = page_up(first->memsz);
  c.core_bss_offset = core_bss_offset_of(core);
  if (const ElfSection* init = core.section(".init.text"); init && init->size) {
    // This may wrap, but the address test in the next condition then refuses it. The size is
    // compared with what remains after off, so that no sum can overflow.
    const u64 off = init->addr - CORE_VIRT_BASE;
    if (init->addr < CORE_VIRT_BASE || off > c.kernel_total_size ||
        init->size > c.kernel_total_size - off)
      throw tool_error(core.what() + ": .init.text at " + hex(init->addr) +
                       " of size " + hex(init->size) +
                       " lies outside the kernel core's image");
    // Both ends widen to whole pages: offset 0x201234 with size 0x1000 gives start 0x201000 and
    // span 0x2000.
    u64 start = page_down(off);
    c.core_init_text_start = start;
    c.core_init_text_span = page_up(off + init->size) - start;
  }
  // The UEFI stub makes only these two ranges executable where the
  // firmware can keep the rest non-executable. An entry below the load
  // base wraps to an offset beyond both.
  const u64 entry = core.entry() - CORE_LOAD_BASE;
  // One unsigned comparison tests both ends: with start 0x201000 and span 0x2000, 0x202fff passes,
  // 0x203000 fails, and an offset below the start wraps to a huge value and fails. A span of 0
  // accepts nothing.
  if (entry >= c.core_text_span &&
      entry - c.core_init_text_start >= c.core_init_text_span)
    throw tool_error(core.what() + ": entry " + hex(core.entry()) +
                     " lies outside the code the UEFI stub makes executable: "
                     "the executable PT_LOAD at " +
                     hex(CORE_LOAD_BASE) + " (core_text_span " +
                     hex(c.core_text_span) +
                     ") and the pages of .init.text (core_init_text_span " +
                     hex(c.core_init_text_span) + ")");
  // Must run after both code spans are set, since it reads them from c.
  refuse_writable_sections_in_code_pages(core, c);
  return c;
}

std::string constants_assembly(const BuildConstants& c,
                               const std::string& payload_path) {
  // The path is written unchanged into a quoted assembler string, where these characters would end
  // the string or alter it.
  for (char ch : payload_path)
    if (ch == '"' || ch == '\\' || ch == '\n')
      throw tool_error("--out " + printable(payload_path) +
                       ": --asm's .incbin cannot name a path that holds a \", "
                       "a \\ or a newline");
  std::ostringstream s;
  // The symbol size follows from the directive's second character: .quad gives 8, and anything
  // else gives 4.
  auto sym = [&](const char* name, const char* dir, u64 v) {
    s << "  .globl " << name << "\n  .hidden " << name << "\n  .type " << name
      << ", @object\n  .size " << name << ", " << (dir[1] == 'q' ? 8 : 4)
      << "\n"
      << name << ":\n  " << dir << " " << hex(v) << "\n";
  };
  s << "/* Written by payload_pack: the payload and the build constants of\n"
       "   the kernel core it packs. */\n"
       "  .section .rodata.build_constants, \"a\"\n  .balign 8\n";
  sym("kernel_total_size", ".quad", c.kernel_total_size);
  sym("core_init_text_span", ".quad", c.core_init_text_span);
  sym("core_init_text_start", ".quad", c.core_init_text_start);
  sym("core_text_span", ".quad", c.core_text_span);
  // The two .long values stay together so that the .quad after them is aligned: four quads and two
  // longs take 40 bytes, a multiple of 8.
  sym("input_len", ".long", c.input_len);
  sym("output_len", ".long", c.output_len);
  sym("core_bss_offset", ".quad", c.core_bss_offset);
  // input_data_end labels the first byte after the payload, so the difference of the two labels is
  // its length. The .note.GNU-stack section tells the linker that this object needs no executable
  // stack.
  s << "\n  .section .payload, \"a\"\n"
       "  .globl input_data\n  .hidden input_data\ninput_data:\n"
       "  .incbin \""
    << payload_path
    << "\"\n  .globl input_data_end\n  .hidden input_data_end\n"
       "input_data_end:\n"
       "  .section .note.GNU-stack, \"\", @progbits\n";
  return s.str();
}

// The u and ull suffixes match the 32-bit and 64-bit fields of BuildConstants.
std::string constants_header(const BuildConstants& c) {
  std::ostringstream s;
  s << "// Written by payload_pack: build constants of the packed kernel "
       "core.\n#pragma once\n"
    << "#define CORE_INPUT_LEN " << hex(c.input_len) << "u\n"
    << "#define CORE_OUTPUT_LEN " << hex(c.output_len) << "u\n"
    << "#define CORE_KERNEL_TOTAL_SIZE " << hex(c.kernel_total_size) << "ull\n"
    << "#define CORE_BSS_OFFSET " << hex(c.core_bss_offset) << "ull\n"
    << "#define CORE_TEXT_SPAN " << hex(c.core_text_span) << "ull\n"
    << "#define CORE_INIT_TEXT_START " << hex(c.core_init_text_start) << "ull\n"
    << "#define CORE_INIT_TEXT_SPAN " << hex(c.core_init_text_span) << "ull\n";
  return s.str();
}

}  // namespace imagetool
