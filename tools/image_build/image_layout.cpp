/*
 * Turns a linked stub into a flat byte image plus the offsets that go with it. Symbol values are
 * collected first, then checked against each other, and only then is the image allocated and
 * filled from the sections. That order matters, because the later steps use the checked values as
 * sizes and indexes. A failed check throws tool_error, so the caller never receives a half-filled
 * layout.
 */
#include "image_layout.h"

#include <algorithm>

#include "file_io.h"
#include "shown_name.h"

namespace imagetool {

// Symbol values and section addresses are used directly as indexes into the image, which works
// only for a stub linked at address 0; the check that image_entry32 is 0 pins this down.
StubLayout read_stub_layout(const Elf64File& stub) {
  auto fail = [&](const std::string& why) {
    throw tool_error(stub.what() + ": " + why);
  };
  StubLayout l;
  auto sym = [&](const char* n) { return stub.require_symbol(n); };
  l.payload_offset = sym("input_data");
  l.move_code_end = sym("stub_move_code_end");
  u64 payload_end = sym("input_data_end");
  l.input_len = u32(stub.read_at_address(sym("input_len"), 4));
  l.output_len = u32(stub.read_at_address(sym("output_len"), 4));
  l.kernel_total_size = stub.read_at_address(sym("kernel_total_size"), 8);
  l.text_start = sym("stub_text_start");
  l.text_end = sym("stub_text_end");
  l.data_start = sym("stub_data_start");
  l.load_end = sym("stub_load_end");
  l.copy_span = sym("stub_copy_span");
  l.memory_span = sym("stub_memory_span");
  l.kernel_info = sym("kernel_info");
  l.pe_entry = sym("pe_entry_point");
  l.ia32_pe_entry = sym("ia32_pe_entry_point");
  l.handover32 = sym("handover32_entry");
  l.handover64 = sym("handover64_entry");

  if (sym("image_entry32") != 0) fail("image_entry32 is not at offset 0");
  if (sym("image_entry64") != 0x200) fail("image_entry64 is not at 0x200");
  // The stub's own record of the payload size must match its symbols: with input_data at 0x400 and
  // input_data_end at 0x1400, input_len has to be 0x1000.
  if (payload_end - l.payload_offset != l.input_len)
    fail("input_len " + hex(l.input_len) + " differs from the payload's size " +
         hex(payload_end - l.payload_offset));
  if (l.handover64 != l.handover32 + 0x200)
    fail("handover64_entry is not 0x200 after handover32_entry");
  if (l.text_end % 0x1000 || l.data_start % 0x1000 || l.memory_span % 0x1000)
    fail("section boundaries are not page-aligned");
  if (l.load_end % 512) fail("loaded bytes do not end on a 512-byte boundary");
  // The first comparison must stay ahead of the second, whose unsigned subtraction would wrap if
  // the payload began after text_start.
  if (!(l.payload_offset <= l.text_start &&
        l.input_len <= l.text_start - l.payload_offset &&
        l.text_start <= l.text_end && l.text_end <= l.data_start &&
        l.data_start <= l.load_end && l.load_end <= l.copy_span &&
        l.copy_span <= l.memory_span))
    fail("image regions are out of order");
  if (l.memory_span > 0xffffffffull - 0x100000)
    fail("image too large for the boot protocol");
  if (l.kernel_info % 16 || l.kernel_info > l.text_end ||
      l.text_end - l.kernel_info < 16)
    fail("kernel_info must be 16-byte aligned inside the read-only data");
  if (l.pe_entry >= l.text_end || l.ia32_pe_entry >= l.text_end ||
      l.handover64 >= l.text_end)
    fail("an entry lies outside the code");

  if (l.kernel_total_size > 0xffffffffull)
    fail("kernel_total_size " + hex(l.kernel_total_size) +
         " is too large for the boot protocol");
  // The loaded bytes come from the file: the bound keeps a damaged stub from
  // asking for more memory than it holds.
  if (l.load_end > stub.bytes().size())
    fail("the loaded bytes end at " + hex(l.load_end) +
         ", beyond the end of the file");

  // The loaded bytes: every allocated, file-backed section below load_end.
  l.image.assign(l.load_end, 0);
  std::vector<const ElfSection*> loaded;
  const std::vector<ElfSection>& sections = stub.sections();
  // Works by pointer difference, so it needs a reference to an element of sections itself, not to
  // a copy.
  auto index = [&](const ElfSection& s) { return u64(&s - sections.data()); };
  for (const ElfSection& s : sections) {
    if (!(s.flags & SHF_ALLOC_FLAG) || s.size == 0) continue;
    if (s.type == SHT_NOBITS_TYPE) {
      if (s.addr < l.load_end)
        fail(called("zero-initialised section", index(s), s.name) +
             " lies inside the loaded bytes");
      continue;
    }
    // Comparing the size with the room left avoids an addr + size that could wrap. With load_end
    // 0x3000, a section at 0x2000 may hold 0x1000 bytes but not 0x1001.
    if (s.addr > l.load_end || s.size > l.load_end - s.addr)
      fail(called("section", index(s), s.name) +
           " lies beyond the loaded bytes");
    loaded.push_back(&s);
  }
  // Sections that share loaded bytes would be copied over each other.
  std::sort(loaded.begin(), loaded.end(),
            [](auto* a, auto* b) { return a->addr < b->addr; });
  // After the sort, checking neighbours is enough. Sections at 0x1000 and 0x1800 fail if the first
  // holds 0x900 bytes, and two at the same address always fail, since empty ones were skipped.
  for (size_t i = 1; i < loaded.size(); ++i)
    if (loaded[i]->addr - loaded[i - 1]->addr < loaded[i - 1]->size)
      fail(
          "sections " +
          name_or_index("section", index(*loaded[i - 1]), loaded[i - 1]->name) +
          " and " +
          name_or_index("section", index(*loaded[i]), loaded[i]->name) +
          " overlap");
  // Gaps between sections keep the zeros from assign.
  for (const ElfSection* s : loaded)
    std::copy_n(stub.bytes().begin() + s->offset, s->size,
                l.image.begin() + s->addr);
  // Bytes are copied unchanged and no relocation is applied here, so a stub that needs them is
  // refused.
  if (const ElfSection* rela = stub.section(".rela.dyn"); rela && rela->size)
    fail("the stub has dynamic relocations (.rela.dyn)");
  // In bounds because kernel_info + 16 <= text_end <= load_end was checked above.
  for (u64 i = 0; i < 16; ++i)
    if (l.image[l.kernel_info + i])
      fail("the room for kernel_info is not empty");
  return l;
}

}  // namespace imagetool
