/*
 * Builds the boot image in memory: checks that the linked setup area left room for the headers,
 * puts the protected-mode image on the next page, then writes the PE32+ and boot-protocol headers
 * into the front. StubLayout offsets count from the start of the protected-mode image, so pm is
 * added where a PE address or file position is needed. Each section's file offset equals its PE
 * address.
 */
#include "image_writer.h"

#include <cstring>

#include "boot/setup_header.h"
#include "file_io.h"
#include "init_size.h"
#include "pe_checksum.h"

namespace imagetool {
namespace {

constexpr u64 PE_HEADER_OFFSET = 0x40;
constexpr u64 COFF_OFFSET = PE_HEADER_OFFSET + 4;
constexpr u64 OPT_OFFSET = COFF_OFFSET + 20;  // 0x58
// 112 fixed bytes plus six 8-byte data directories, the count written at OPT_OFFSET + 108: 112 +
// 48 = 0xa0.
constexpr u64 OPT_SIZE = 0xa0;
constexpr u64 SECTIONS_OFFSET = OPT_OFFSET + OPT_SIZE;  // 0xf8
constexpr u64 SECTION_HEADER_SIZE = 40;
constexpr u64 SECTION_COUNT = 4;
// 0xf8 + 4 * 40 = 0x198; a further section would push this 40 bytes nearer the boot-protocol
// header.
constexpr u64 FILL_START =
    SECTIONS_OFFSET + SECTION_COUNT * SECTION_HEADER_SIZE;
constexpr u64 HEADER_CODE_START = 0x26c;
constexpr u32 KERNEL_PE_MAGIC = 0x818223cd;
constexpr u64 SETUP_SECTION_START = 0x1000;  // after SizeOfHeaders

constexpr u32 SCN_CODE_RX = 0x60000020;
constexpr u32 SCN_DATA_RO_DISCARD = 0x42000040;
constexpr u32 SCN_DATA_RW = 0xc0000040;

struct Writer {
  std::vector<u8>& b;
  void put(u64 at, unsigned w, u64 v) { put_le(b, at, w, v); }
};

void section_header(Writer& w, int index, const char* name, u64 vsize,
                    u64 vaddr, u64 raw_size, u64 raw_ptr, u32 flags) {
  u64 at = SECTIONS_OFFSET + u64(index) * SECTION_HEADER_SIZE;
  // A name shorter than 8 bytes relies on b being zero there, as do the relocation and line-number
  // fields at 24 to 35, which are not written.
  for (int i = 0; i < 8 && name[i]; ++i) w.b[at + i] = u8(name[i]);
  w.put(at + 8, 4, vsize);
  w.put(at + 12, 4, vaddr);
  w.put(at + 16, 4, raw_size);
  w.put(at + 20, 4, raw_ptr);
  w.put(at + 36, 4, flags);
}

void require_zero(const std::vector<u8>& b, u64 from, u64 to,
                  const char* what) {
  for (u64 i = from; i < to; ++i)
    if (b[i])
      throw tool_error(std::string("setup area: ") + what + " at " + hex(i) +
                       " is not free");
}

}  // namespace

std::vector<u8> build_image(const ImageInputs& in, ImageFacts* facts) {
  const StubLayout& s = in.stub;
  if (in.setup.size() != SETUP_AREA_SIZE)
    throw tool_error("setup area is " + hex(in.setup.size()) +
                     " bytes; it must end with the signature word at " +
                     hex(SETUP_SIGNATURE_OFFSET));
  // Header fields that build_image leaves unwritten must read as 0, and no linked code or data may
  // lie where the others go.
  require_zero(in.setup, 0, HEADER_CODE_START, "header room");
  require_zero(in.setup, COMPAT_TABLE_OFFSET, COMPAT_TABLE_OFFSET + 0x10,
               "compat entry table room");
  require_zero(in.setup, VERSION_TEXT_OFFSET, SETUP_AREA_SIZE,
               "version text and signature room");
  // One byte is kept for the terminating NUL, so the text can have up to 0x177 bytes.
  if (in.version_text.size() + 1 > SETUP_SIGNATURE_OFFSET - VERSION_TEXT_OFFSET)
    throw tool_error("version text is too long");

  // The setup area ends on a page so that .text starts on one.
  const u64 pm = (SETUP_AREA_SIZE + 0xfff) & ~0xfffull;
  // The count leaves out the first 512-byte sector: 0x467c rounds up to 0x5000, which is 40
  // sectors, so 39 is stored and a loader finds the protected-mode code at (39 + 1) * 512.
  const u64 setup_sects = pm / 512 - 1;
  if (setup_sects > 0xff) throw tool_error("setup area too large");
  const u64 file_size = pm + s.load_end;
  std::vector<u8> b(file_size, 0);
  Writer w{b};
  std::memcpy(b.data(), in.setup.data(), in.setup.size());
  std::memcpy(b.data() + pm, s.image.data(), s.image.size());

  // DOS header.
  b[0] = 'M', b[1] = 'Z';
  w.put(0x38, 4, KERNEL_PE_MAGIC);
  w.put(0x3c, 4, PE_HEADER_OFFSET);
  // PE signature and COFF header.
  w.put(PE_HEADER_OFFSET, 4, 0x00004550);
  w.put(COFF_OFFSET + 0, 2, 0x8664);
  w.put(COFF_OFFSET + 2, 2, SECTION_COUNT);
  w.put(COFF_OFFSET + 12, 4, 1);  // NumberOfSymbols
  w.put(COFF_OFFSET + 16, 2, OPT_SIZE);
  w.put(COFF_OFFSET + 18, 2, 0x206);

  // PE32+ optional header.
  const u64 text_size = s.text_end;
  // The file holds data only up to load_end; the PE loader zero-fills the rest up to memory_span.
  const u64 data_vsize = s.memory_span - s.data_start;
  const u64 data_raw = s.load_end - s.data_start;
  w.put(OPT_OFFSET + 0, 2, 0x20b);
  b[OPT_OFFSET + 2] = 0x02, b[OPT_OFFSET + 3] = 0x14;  // linker 2.20
  w.put(OPT_OFFSET + 4, 4, text_size);
  w.put(OPT_OFFSET + 8, 4, data_vsize);
  w.put(OPT_OFFSET + 16, 4, pm + s.pe_entry);
  w.put(OPT_OFFSET + 20, 4, pm);
  w.put(OPT_OFFSET + 32, 4, 0x1000);
  w.put(OPT_OFFSET + 36, 4, 0x200);
  w.put(OPT_OFFSET + 44, 2, 3);  // image version 3.0
  w.put(OPT_OFFSET + 56, 4, pm + s.memory_span);
  w.put(OPT_OFFSET + 60, 4, SETUP_SECTION_START);
  w.put(OPT_OFFSET + 68, 2, 10);  // EFI application
  w.put(OPT_OFFSET + 70, 2, 0x100);
  w.put(OPT_OFFSET + 108, 4, 6);

  section_header(w, 0, ".setup", COMPAT_TABLE_OFFSET - SETUP_SECTION_START,
                 SETUP_SECTION_START, COMPAT_TABLE_OFFSET - SETUP_SECTION_START,
                 SETUP_SECTION_START, SCN_DATA_RO_DISCARD);
  section_header(w, 1, ".compat", pm - COMPAT_TABLE_OFFSET, COMPAT_TABLE_OFFSET,
                 pm - COMPAT_TABLE_OFFSET, COMPAT_TABLE_OFFSET,
                 SCN_DATA_RO_DISCARD);
  section_header(w, 2, ".text", text_size, pm, text_size, pm, SCN_CODE_RX);
  section_header(w, 3, ".data", data_vsize, pm + s.data_start, data_raw,
                 pm + s.data_start, SCN_DATA_RW);

  for (u64 i = FILL_START; i < SETUP_HEADER_OFFSET; ++i) b[i] = 0xff;

  // Boot-protocol header.
  InitSize is = compute_init_size(s);
  auto hdr = [&](u64 record_offset, unsigned width, u64 v) {
    w.put(record_offset, width, v);
  };
  hdr(0x1f1, 1, setup_sects);
  hdr(0x1f2, 2, 1);  // root_flags
  hdr(0x1f4, 4, s.load_end / 16);
  hdr(0x1fa, 2, 0xffff);  // vid_mode
  hdr(0x1fe, 2, BOOT_FLAG_SIGNATURE);
  // A two-byte short jump whose distance counts from 0x202: 0x6a bytes further is 0x26c, past the
  // header fields.
  b[0x200] = 0xeb, b[0x201] = u8(HEADER_CODE_START - 0x202);
  hdr(0x202, 4, SETUP_HEADER_MAGIC);
  hdr(0x206, 2, BOOT_PROTOCOL_VERSION);
  hdr(0x20c, 2, 0x1000);  // start_sys_seg
  // The protocol counts this pointer from 0x200, so the text at 0x4500 is stored as 0x4300.
  hdr(0x20e, 2, VERSION_TEXT_OFFSET - 0x200);
  hdr(0x211, 1, LOADFLAG_HIGH);
  hdr(0x212, 2, 0x8000);      // setup_move_size
  hdr(0x214, 4, 0x100000);    // code32_start
  hdr(0x224, 2, 0x5c00);      // heap_end_ptr
  hdr(0x22c, 4, 0x7fffffff);  // initrd_addr_max
  hdr(0x230, 4, KERNEL_ALIGN_2M);
  hdr(0x234, 1, 1);     // relocatable_kernel
  hdr(0x235, 1, 0x15);  // min_alignment: 2^21
  hdr(0x236, 2,
      XLOAD_ENTRY64 | XLOAD_ABOVE_4G | XLOAD_HANDOVER32 | XLOAD_HANDOVER64 |
          XLOAD_5LEVEL | XLOAD_5LEVEL_ACTIVE);
  hdr(0x238, 4, COMMAND_LINE_LIMIT);
  // Unlike the PE fields, the payload and kernel_info offsets count from the protected-mode image,
  // so pm is not added.
  hdr(0x248, 4, s.payload_offset);
  hdr(0x24c, 4, s.input_len);
  hdr(0x258, 8, KERNEL_LOAD_BASE);
  hdr(0x260, 4, is.init_size);
  hdr(0x264, 4, s.handover32);
  hdr(0x268, 4, s.kernel_info);

  // compat_entry_table: one IA32 entry, then the end marker (type 0).
  b[COMPAT_TABLE_OFFSET] = 1;
  // The entry is 8 bytes long; the byte right after it, which require_zero found to be 0, is the
  // end marker.
  b[COMPAT_TABLE_OFFSET + 1] = 8;
  w.put(COMPAT_TABLE_OFFSET + 2, 2, 0x014c);
  w.put(COMPAT_TABLE_OFFSET + 4, 4, pm + s.ia32_pe_entry);

  std::memcpy(b.data() + VERSION_TEXT_OFFSET, in.version_text.data(),
              in.version_text.size());
  w.put(SETUP_SIGNATURE_OFFSET, 4, SETUP_SIGNATURE);

  // kernel_info.
  const u64 ki = pm + s.kernel_info;
  w.put(ki + 0, 4, KERNEL_INFO_MAGIC);
  w.put(ki + 4, 4, 0x10);
  w.put(ki + 8, 4, 0x10);
  w.put(ki + 12, 4, 0x80000000u | 10u);

  pe_update_checksum(b);
  // The values go in by position, so they must follow the field order of ImageFacts.
  if (facts)
    *facts = {pm,           setup_sects,    s.load_end / 16,
              is.init_size, is.needed_size, is.write_lead};
  return b;
}

}  // namespace imagetool
