// Fuzzes the image tools' reading of their ELF input: the file is read once
// and taken both as a kernel core (the packer's checks, relocation table
// and build constants) and as a linked stub (the builder's layout and the
// whole image). A refusal is a tool_error; anything else the file makes
// the tools do must hold together: the constants cover every segment and
// every relocated field, the layout lies inside its buffer, the image is as
// long as its headers say.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "elf64.h"
#include "file_io.h"
#include "image_layout.h"
#include "image_writer.h"
#include "kernel_core.h"

using namespace imagetool;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What the reader takes of any file: fewer sections than SHN_LORESERVE,
// and relocation entries only for sections with bytes in the file.
void as_read(const Elf64File& elf) {
  check(elf.sections().size() < 0xff00);
  for (const ElfSection& s : elf.sections())
    check(s.type != SHT_RELA_TYPE || elf.relocations(s).empty() ||
          elf.sections()[s.info].type != SHT_NOBITS_TYPE);
}

void as_kernel_core(const Elf64File& core) {
  check_kernel_core(core);
  // An executable's symbols are undefined, absolute or in its sections.
  for (const ElfSymbol& s : core.symbols())
    check(s.shndx == SHN_UNDEF_INDEX || s.shndx == SHN_ABS_INDEX ||
          s.shndx < core.sections().size());
  const RelocationTable table = extract_relocations(core);
  const u64 inflated = inflated_payload(core, table).size();
  check(inflated <= core.bytes().size() + table.bytes().size());
  const BuildConstants c = derive_constants(core, inflated, inflated);
  // The unpacker relocates no field above the zero-initialised data's
  // start.
  for (const std::vector<u32>* run : {&table.fields64, &table.fields32})
    for (u32 f : *run)
      check(f >= u32(CORE_VIRT_BASE) &&
            f - u32(CORE_VIRT_BASE) <= c.core_bss_offset);
  for (const ElfSegment& s : core.segments()) {
    if (s.type != PT_LOAD_TYPE || segment_holds_nothing(s)) continue;
    const u64 dest = s.paddr - CORE_LOAD_BASE;
    check(s.paddr >= CORE_LOAD_BASE && dest <= c.kernel_total_size &&
          s.memsz <= c.kernel_total_size - dest);
  }
  check(c.kernel_total_size <= CORE_VIRT_SPAN);
  check(c.core_bss_offset <= c.kernel_total_size);
  check(c.core_text_span <= CORE_VIRT_SPAN);
  check(c.core_init_text_start <= CORE_VIRT_SPAN &&
        c.core_init_text_span <= CORE_VIRT_SPAN - c.core_init_text_start);
  constants_assembly(c, "payload.gz");
  constants_header(c);
}

void as_stub(const Elf64File& stub) {
  ImageInputs in;
  in.stub = read_stub_layout(stub);
  const StubLayout& l = in.stub;
  check(l.image.size() == l.load_end && l.load_end <= stub.bytes().size());
  check(l.payload_offset <= l.text_start &&
        l.input_len <= l.text_start - l.payload_offset);
  check(l.kernel_info <= l.text_end && l.text_end - l.kernel_info >= 16);
  check(l.text_end <= l.load_end && l.memory_span < 0x100000000ull);
  in.setup.assign(SETUP_AREA_SIZE, 0);
  in.version_text = "fuzz";
  ImageFacts facts;
  const std::vector<u8> image = build_image(in, &facts);
  check(image.size() == facts.pm_offset + l.load_end);
  check(facts.init_size >= l.memory_span && facts.init_size < 0x100000000ull);
  check(facts.needed_size >= l.kernel_total_size &&
        facts.needed_size >= l.output_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const Elf64File elf(std::vector<u8>(data, data + size), "input");
    as_read(elf);
    try {
      as_kernel_core(elf);
    } catch (const tool_error&) {
    }
    try {
      as_stub(elf);
    } catch (const tool_error&) {
    }
  } catch (const tool_error&) {
  }
  return 0;
}
