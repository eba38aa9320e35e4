// The packer refuses kernel cores the unpacker could not place or relocate,
// each with its own message and a non-zero exit; a well-formed core of the
// same shape packs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

enum Linker { GNU_LD, LD_LLD };

struct Case {
  const char* name;
  const char* extra_source;  // appended to the core's assembly
  u64 data_gap;              // added to the data segment's 2 MiB slot
  const char* ld_flags;
  const char* message;            // nullptr: must pack
  const char* script_extra = "";  // appended inside SECTIONS
  // Packs to the first row's payload, byte for byte.
  bool packs_as_well_formed = false;
  const char* script_before_data = "";  // output sections placed before .data
  Linker linker = GNU_LD;
  // The segments named in PHDRS, as in tests/plain_core/plain_core.ld:
  // text, and data from the 2 MiB slot on.
  bool phdrs = false;
  // Where a core that packs starts its zero-initialised data
  // (core_bss_offset): at this section, or with nullptr at the end of the
  // data segment's file bytes (.data's 20 bytes).
  const char* zero_data = nullptr;
  // What follows .text in place of the move to the next 2 MiB slot.
  const char* after_text = nullptr;
  // The notes the linkers add (--build-id) are kept, not discarded.
  bool keep_notes = false;
};

const char* const BASE_SOURCE = R"(
  .text
  .globl start
start:
  movq $target, %rax
  jmp start
  .data
  .globl target
  .type target, @object
  .size target, 8
target:
  .quad start
  .long target - 0xffffffff80000000
  .quad abs_value
)";

std::string hex(u64 v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(v));
  return text;
}

std::string linker_script(const Case& c) {
  const bool phdrs = c.phdrs;
  std::string s = R"(
ENTRY(start_phys)
start_phys = start - 0xffffffff81000000 + 0x1000000;
)";
  if (phdrs) s += "PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }\n";
  s += "SECTIONS {\n  . = 0xffffffff81000000;\n"
       "  .text : AT(ADDR(.text) - 0xffffffff81000000 + 0x1000000) "
       "{ *(.text) } ";
  s += phdrs ? ":text\n" : "\n";
  s += c.after_text ? c.after_text
                    : "  . = ALIGN(0x200000) + " + hex(c.data_gap) + ";\n";
  s += c.script_before_data;
  s += "\n  .data : AT(ADDR(.data) - 0xffffffff81000000 + 0x1000000) "
       "{ *(.data) } ";
  s += phdrs ? ":data\n" : "\n";
  if (!c.keep_notes) s += "  /DISCARD/ : { *(.note.*) }\n";
  s += c.script_extra;
  s += "\n}\nabs_value = 0x1234;\n";
  return s;
}

// An output section of the input sections `name` at its physical address.
#define CORE_SECTION(name)                                                \
  name " : AT(ADDR(" name ") - 0xffffffff81000000 + 0x1000000) { *(" name \
       ") }\n"

// Zero-initialised data, .bss after .data, and before .data either a
// zero-filled section of its own or the TLS sections of unreferenced __thread
// variables, 4 KiB of .tbss and no .tdata, in the place GNU ld's default
// order gives them.
const char* const ZERO_SECTION_SOURCE =
    "  .section .bss.early, \"aw\", @nobits\n  .skip 64\n"
    "  .bss\n  .skip 0x2000\n";
const char* const TLS_SOURCE =
    "  .section .tbss, \"awT\", @nobits\n"
    "  .type unused_tls, @tls_object\n  .size unused_tls, 0x1000\n"
    "unused_tls:\n  .skip 0x1000\n"
    "  .bss\n  .skip 0x2000\n";
const char* const ZERO_SECTION_BEFORE_DATA =
    ".bss.early : AT(ADDR(.bss.early) - 0xffffffff81000000 + 0x1000000) "
    "{ *(.bss.early) } :data\n";
const char* const TLS_BEFORE_DATA =
    CORE_SECTION(".tdata") CORE_SECTION(".tbss");
const char* const BSS_AFTER_DATA = CORE_SECTION(".bss");
const char* const EMIT = "--emit-relocs -z max-page-size=0x200000";

// The notes a compiler driver's link brings: the build-id note (the drivers
// pass --build-id) and the x86 feature note of objects built with
// -fcf-protection. Placed by the linker (GNU ld puts a lone build-id note,
// ld.lld every note, at the virtual base ahead of .text), they get no AT().
const char* const PROPERTY_NOTE_SOURCE =
    "  .section .note.gnu.property, \"a\", @note\n  .balign 8\n"
    "  .long 4, 16, 5\n  .asciz \"GNU\"\n  .long 0xc0000002, 4, 3\n"
    "  .balign 8\n";
const char* const BUILD_ID =
    "--emit-relocs -z max-page-size=0x200000 --build-id";
const char* const NOTES_IN_TEXT =
    "  .notes : AT(ADDR(.notes) - 0xffffffff81000000 + 0x1000000) "
    "{ KEEP(*(.note.*)) }\n  . = ALIGN(0x200000);\n";

// Writable data at the edge of the pages the UEFI stub makes read-only: the
// code's 9 bytes span one page. GNU ld puts .data into the code's segment
// unless PHDRS names two, as both lie in one 2 MiB page.
const char* const DATA_PAST_THE_TEXT_PAGE = "  . = ALIGN(0x1000);\n";
const char* const DATA_ON_THE_TEXT_PAGES_LAST_BYTE =
    "  . = ALIGN(0x1000) - 1;\n";
const char* const ZERO_SECTION_AFTER_TEXT =
    CORE_SECTION(".bss.early") "  . = ALIGN(0x200000);\n";
// The zero-initialised data said to start at .bss, above the relocated
// fields, as the zero-filled section in the code's pages would start it.
const char* const BSS_AFTER_DATA_FROM_BSS_START =
    CORE_SECTION(".bss") "  __bss_start = ADDR(.bss);\n";
// .init.text's page at 4 MiB (2 MiB past the code's page, so that GNU ld
// starts a segment of its own for it), and writable data after it.
const char* const INIT_SOURCE =
    "  .section .init.text, \"ax\", @progbits\n  ret\n"
    "  .section .init.data, \"aw\", @progbits\n  .quad 0\n";
std::string init_text_then(const char* place) {
  return std::string("  . = ALIGN(0x200000) + 0x200000;\n") +
         CORE_SECTION(".init.text") + "  " + place + ";\n" +
         CORE_SECTION(".init.data") + "  . = ALIGN(0x200000);\n";
}
const std::string INIT_DATA_PAST_THE_PAGE = init_text_then(". = ALIGN(0x1000)");
const std::string INIT_DATA_ON_THE_LAST_BYTE =
    init_text_then(". = ALIGN(0x1000) - 1");

// .tbss (SHF_TLS, writable) in the code's last page, right after .text: it
// takes no addresses of its own, so nothing of the core is written there.
const char* const TLS_AFTER_TEXT =
    CORE_SECTION(".tdata") CORE_SECTION(".tbss") "  . = ALIGN(0x200000);\n";
// An empty writable section right after .text: no byte of it lies in the
// code's pages.
const char* const EMPTY_DATA_SOURCE =
    "  .section .data.empty, \"aw\", @progbits\n";
const char* const EMPTY_DATA_AFTER_TEXT =
    CORE_SECTION(".data.empty") "  . = ALIGN(0x200000);\n";
// .data's 20 bytes end on the first byte of .init.text's page (4 MiB), which
// .init.text starts, or one byte into it, before .init.text; the
// zero-initialised data said to start at .data's end.
const char* const INIT_TEXT_SOURCE =
    "  .section .init.text, \"ax\", @progbits\n  ret\n";
const char* const DATA_TO_THE_INIT_TEXT_PAGE =
    "  . = ALIGN(0x200000) + 0x200000 - 0x14;\n";
const char* const DATA_INTO_THE_INIT_TEXT_PAGE =
    "  . = ALIGN(0x200000) + 0x200000 - 0x13;\n";
const char* const INIT_TEXT_AFTER_DATA =
    CORE_SECTION(".init.text") "  __bss_start = ADDR(.data) + SIZEOF(.data);\n";
// .bss in a segment of its own below .data's: the zero-initialised data
// starts at .bss, below .data's relocated fields.
const char* const BSS_SOURCE = "  .bss\n  .skip 0x2000\n";
const char* const BSS_SEGMENT_BEFORE_DATA =
    CORE_SECTION(".bss") "  . = ALIGN(0x200000);\n";
const char* const BSS_BELOW_THE_FIELDS =
    "relocated field at 0xffffffff81400000 (.rela.data) lies above the start "
    "of the zero-initialised data at 0xffffffff81200000 (core_bss_offset "
    "0x200000: section ";

// A weak reference nothing defines, reached through a GOT slot as C built
// with -fpie tests it (`if (hook)`), or as an offset from the GOT.
const char* const GOT_LOAD_SOURCE =
    "  .weak hook\n  .text\n  cmpq $0, hook@GOTPCREL(%rip)\n";
const char* const GOT_OFFSET_SOURCE = "  .weak hook\n  .quad hook@GOTOFF\n";
const char* const GOT_BEFORE_DATA =
    CORE_SECTION(".got") CORE_SECTION(".got.plt");
// The same load of a symbol of the core's, which moves with it: its slot
// holds the link address.
const char* const GOT_LOAD_OF_DATA_SOURCE =
    "  .text\n  cmpq $0, target@GOTPCREL(%rip)\n";
const char* const GOT_LOAD_OF_DATA =
    "R_X86_64_GOTPCREL at 0xffffffff8100000c in .rela.text loads symbol "
    "target through a GOT slot";

TEST(PackerRefusal, BadKernelCoresAreRefusedWithTheirMessage) {
  const Case cases[] = {
      {"well_formed", "", 0, "--emit-relocs -z max-page-size=0x200000",
       nullptr},
      {"align_4k", "", 0,
       "--emit-relocs -z max-page-size=0x1000 -z common-page-size=0x1000",
       "alignment 0x1000 is not a multiple of 2 MiB"},
      {"dest_above_source", "", 0x800000,
       "--emit-relocs -z max-page-size=0x200000", "lies above its source"},
      {"size_relocation", "  .long target@SIZE\n", 0,
       "--emit-relocs -z max-page-size=0x200000",
       "unsupported relocation kind 32"},
      {"no_emit_relocs", "", 0, "-z max-page-size=0x200000",
       "link the kernel core with --emit-relocs"},
      // A second relocation for the data segment's first field, named by
      // its address.
      {"two_relocations_for_a_field", "  .reloc target, R_X86_64_64, start\n",
       0, "--emit-relocs -z max-page-size=0x200000",
       "two relocations for the field at 0xffffffff81200000"},
      // Zero-initialised data said to start before the relocated fields.
      {"field_above_bss_start", "", 0,
       "--emit-relocs -z max-page-size=0x200000",
       "relocated field at 0xffffffff81200000 (.rela.data) lies above the "
       "start "
       "of the zero-initialised data at 0xffffffff81000004 (core_bss_offset "
       "0x4: __bss_start), past which the unpacker takes no relocated field",
       "__bss_start = ADDR(.text) + 4;"},
      // A megabyte that is not loaded, as debugging information would be,
      // stays out of the payload.
      {"non_loaded_section",
       "  .section .debug_filler, \"\", @progbits\n  .fill 0x100000, 1, 0x5a\n",
       0, "--emit-relocs -z max-page-size=0x200000", nullptr, "", true},
      // Without __bss_start the zero-initialised data starts at the lowest
      // SHT_NOBITS section that is zero in memory only: .bss here, after
      // .data, in each linker's layout. A zero-filled section that the
      // script places before .data in the data segment (PHDRS) stays
      // SHT_NOBITS, but lies inside the segment's file bytes, which hold
      // its zeros.
      {"zero_section_before_data", ZERO_SECTION_SOURCE, 0, EMIT, nullptr,
       BSS_AFTER_DATA, false, ZERO_SECTION_BEFORE_DATA, GNU_LD, true, ".bss"},
      {"zero_section_before_data_by_ld_lld", ZERO_SECTION_SOURCE, 0, EMIT,
       nullptr, BSS_AFTER_DATA, false, ZERO_SECTION_BEFORE_DATA, LD_LLD, true,
       ".bss"},
      // .tbss (SHF_TLS) takes no address space of its own: .data starts at
      // its address, and its 4 KiB reach past the segment's file bytes.
      {"tls_section_before_data", TLS_SOURCE, 0, EMIT, nullptr, BSS_AFTER_DATA,
       false, TLS_BEFORE_DATA, GNU_LD, false, ".bss"},
      {"tls_section_before_data_by_ld_lld", TLS_SOURCE, 0, EMIT, nullptr,
       BSS_AFTER_DATA, false, TLS_BEFORE_DATA, LD_LLD, false, ".bss"},
      // A segment whose physical address is its virtual one is refused,
      // naming the address it must have and the sections it holds.
      {"notes_without_at", "", 0, BUILD_ID,
       "PT_LOAD segment 2 (section .note.gnu.build-id): physical address "
       "0xffffffff81000000 should be 0x1000000, its virtual address "
       "0xffffffff81000000 - 0xffffffff81000000 + 0x1000000",
       "", false, "", GNU_LD, false, nullptr, nullptr, true},
      {"notes_without_at_by_ld_lld", PROPERTY_NOTE_SOURCE, 0, BUILD_ID,
       "PT_LOAD segment 0 (sections .note.gnu.build-id, .note.gnu.property): "
       "physical address 0xffffffff81000000 should be 0x1000000",
       "", false, "", LD_LLD, false, nullptr, nullptr, true},
      {"notes_placed_with_at", PROPERTY_NOTE_SOURCE, 0, BUILD_ID, nullptr, "",
       false, "", GNU_LD, false, nullptr, NOTES_IN_TEXT, true},
      {"notes_placed_with_at_by_ld_lld", PROPERTY_NOTE_SOURCE, 0, BUILD_ID,
       nullptr, "", false, "", LD_LLD, false, nullptr, NOTES_IN_TEXT, true},
      // No writable section, zero-filled ones included, in the code's pages
      // or .init.text's: from the first byte past their last page on.
      {"data_past_the_text_page", "", 0, EMIT, nullptr, "", false, "", GNU_LD,
       true, nullptr, DATA_PAST_THE_TEXT_PAGE},
      {"data_on_the_text_pages_last_byte", "", 0, EMIT,
       "writable section .data at 0xffffffff81000fff (size 0x14) lies in the "
       "page at 0xffffffff81000000, which the UEFI stub makes read-only",
       "", false, "", GNU_LD, true, nullptr, DATA_ON_THE_TEXT_PAGES_LAST_BYTE},
      {"data_past_the_text_page_by_ld_lld", "", 0, EMIT, nullptr, "", false, "",
       LD_LLD, false, nullptr, DATA_PAST_THE_TEXT_PAGE},
      {"data_on_the_text_pages_last_byte_by_ld_lld", "", 0, EMIT,
       "writable section .data at 0xffffffff81000fff (size 0x14) lies in the "
       "page at 0xffffffff81000000",
       "", false, "", LD_LLD, false, nullptr, DATA_ON_THE_TEXT_PAGES_LAST_BYTE},
      {"data_in_the_text_segment", "", 0, EMIT,
       "writable section .data at 0xffffffff81001000 (size 0x14) lies in the "
       "page at 0xffffffff81001000",
       "", false, "", GNU_LD, false, nullptr, DATA_PAST_THE_TEXT_PAGE},
      {"zero_section_in_the_text_pages", ZERO_SECTION_SOURCE, 0, EMIT,
       "writable section .bss.early at 0xffffffff81000009 (size 0x40) lies in "
       "the page at 0xffffffff81000000",
       BSS_AFTER_DATA_FROM_BSS_START, false, "", GNU_LD, false, nullptr,
       ZERO_SECTION_AFTER_TEXT},
      {"zero_section_in_the_text_pages_by_ld_lld", ZERO_SECTION_SOURCE, 0, EMIT,
       "writable section .bss.early at 0xffffffff81000009 (size 0x40) lies in "
       "the page at 0xffffffff81000000",
       BSS_AFTER_DATA_FROM_BSS_START, false, "", LD_LLD, false, nullptr,
       ZERO_SECTION_AFTER_TEXT},
      {"tls_section_in_the_text_pages", TLS_SOURCE, 0, EMIT, nullptr,
       BSS_AFTER_DATA, false, "", GNU_LD, false, ".bss", TLS_AFTER_TEXT},
      {"tls_section_in_the_text_pages_by_ld_lld", TLS_SOURCE, 0, EMIT, nullptr,
       BSS_AFTER_DATA, false, "", LD_LLD, false, ".bss", TLS_AFTER_TEXT},
      {"empty_writable_section_after_the_text", EMPTY_DATA_SOURCE, 0, EMIT,
       nullptr, "", false, "", GNU_LD, false, nullptr, EMPTY_DATA_AFTER_TEXT},
      {"empty_writable_section_after_the_text_by_ld_lld", EMPTY_DATA_SOURCE, 0,
       EMIT, nullptr, "", false, "", LD_LLD, false, nullptr,
       EMPTY_DATA_AFTER_TEXT},
      {"data_to_the_init_text_page", INIT_TEXT_SOURCE, 0, EMIT, nullptr,
       INIT_TEXT_AFTER_DATA, false, "", GNU_LD, false, nullptr,
       DATA_TO_THE_INIT_TEXT_PAGE},
      {"data_to_the_init_text_page_by_ld_lld", INIT_TEXT_SOURCE, 0, EMIT,
       nullptr, INIT_TEXT_AFTER_DATA, false, "", LD_LLD, false, nullptr,
       DATA_TO_THE_INIT_TEXT_PAGE},
      {"data_into_the_init_text_page", INIT_TEXT_SOURCE, 0, EMIT,
       "writable section .data at 0xffffffff813fffed (size 0x14) lies in the "
       "page at 0xffffffff81400000, which the UEFI stub makes read-only: the "
       "pages of .init.text",
       INIT_TEXT_AFTER_DATA, false, "", GNU_LD, false, nullptr,
       DATA_INTO_THE_INIT_TEXT_PAGE},
      // Zero-initialised data below a relocated field: the field breaks the
      // rule of core_bss_offset, not that of the loaded bytes.
      {"bss_segment_before_data", BSS_SOURCE, 0, EMIT, BSS_BELOW_THE_FIELDS, "",
       false, BSS_SEGMENT_BEFORE_DATA},
      {"bss_segment_before_data_by_ld_lld", BSS_SOURCE, 0, EMIT,
       BSS_BELOW_THE_FIELDS, "", false, BSS_SEGMENT_BEFORE_DATA, LD_LLD},
      {"data_past_the_init_text_page", INIT_SOURCE, 0, EMIT, nullptr, "", false,
       "", GNU_LD, false, nullptr, INIT_DATA_PAST_THE_PAGE.c_str()},
      {"data_on_the_init_text_pages_last_byte", INIT_SOURCE, 0, EMIT,
       "writable section .init.data at 0xffffffff81400fff (size 0x8) lies in "
       "the page at 0xffffffff81400000, which the UEFI stub makes read-only: "
       "the pages of .init.text",
       "", false, "", GNU_LD, false, nullptr,
       INIT_DATA_ON_THE_LAST_BYTE.c_str()},
      {"data_past_the_init_text_page_by_ld_lld", INIT_SOURCE, 0, EMIT, nullptr,
       "", false, "", LD_LLD, false, nullptr, INIT_DATA_PAST_THE_PAGE.c_str()},
      {"data_on_the_init_text_pages_last_byte_by_ld_lld", INIT_SOURCE, 0, EMIT,
       "writable section .init.data at 0xffffffff81400fff (size 0x8) lies in "
       "the page at 0xffffffff81400000",
       "", false, "", LD_LLD, false, nullptr,
       INIT_DATA_ON_THE_LAST_BYTE.c_str()},
      // Against a weak reference nothing defines, a load through its GOT
      // slot (which holds 0 wherever the core runs) is taken; an offset
      // from the GOT, which moves with the core, is not.
      {"got_load_of_a_weak_undefined_symbol", GOT_LOAD_SOURCE, 0, EMIT, nullptr,
       "", false, GOT_BEFORE_DATA},
      {"got_load_of_a_weak_undefined_symbol_by_ld_lld", GOT_LOAD_SOURCE, 0,
       EMIT, nullptr, "", false, GOT_BEFORE_DATA, LD_LLD},
      {"got_load_of_a_data_symbol", GOT_LOAD_OF_DATA_SOURCE, 0, EMIT,
       GOT_LOAD_OF_DATA, "", false, GOT_BEFORE_DATA},
      {"got_load_of_a_data_symbol_by_ld_lld", GOT_LOAD_OF_DATA_SOURCE, 0, EMIT,
       GOT_LOAD_OF_DATA, "", false, GOT_BEFORE_DATA, LD_LLD},
      {"got_offset_of_a_weak_undefined_symbol", GOT_OFFSET_SOURCE, 0, EMIT,
       "unsupported relocation kind 25 (R_X86_64_GOTOFF64)", "", false,
       GOT_BEFORE_DATA},
  };
  const ScratchDir scratch(temp_dir("packer"));
  const std::string& dir = scratch.path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir + "/" + c.name;
    std::string src = std::string(BASE_SOURCE) + c.extra_source;
    write_bytes(base + ".S", std::vector<u8>(src.begin(), src.end()));
    std::string script = linker_script(c);
    write_bytes(base + ".ld", std::vector<u8>(script.begin(), script.end()));
    CommandResult r =
        run(TEST_PROGRAM_AS " --64 -o " + base + ".o " + base + ".S");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string linker = c.linker == GNU_LD ? TEST_PROGRAM_LD
                                   " --no-warn-rwx-segments"
                                                  : TEST_PROGRAM_LD_LLD;
    r = run(linker + " -static -no-pie " + c.ld_flags + " -T " + base +
            ".ld -o " + base + ".elf " + base + ".o");
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(std::string(PAYLOAD_PACK) + " --core " + base + ".elf --out " +
            base + ".gz --inflated " + base + ".raw --header " + base + ".h");
    if (!c.message) {
      EXPECT_EQ(r.status, 0) << r.output;
      if (r.status != 0) continue;
      const std::string elf_path = base + ".elf";
      const u64 zero_data =
          c.zero_data ? readelf_section_address(elf_path, c.zero_data)
                      : readelf_section_address(elf_path, ".data") + 20;
      const std::vector<u8> h = read_bytes(base + ".h");
      EXPECT_NE(std::string(h.begin(), h.end())
                    .find("#define CORE_BSS_OFFSET " +
                          hex(zero_data - 0xffffffff81000000ull) + "ull\n"),
                std::string::npos)
          << std::string(h.begin(), h.end());
      std::vector<u8> raw = read_bytes(base + ".raw");
      std::vector<u8> elf = payload_elf(read_bytes(base + ".elf"));
      // The ELF file to its last loaded byte, then 0, one 64-bit field, 0,
      // two 32-bit fields (.long and the sign-extended immediate); the
      // absolute symbol's field is left alone.
      ASSERT_EQ(raw.size(), elf.size() + 5 * 4);
      EXPECT_TRUE(std::equal(elf.begin(), elf.end(), raw.begin()));
      EXPECT_EQ(le(raw, elf.size(), 4), 0u);
      EXPECT_EQ(le(raw, elf.size() + 8, 4), 0u);
      if (c.packs_as_well_formed) {
        EXPECT_EQ(read_bytes(base + ".gz"),
                  read_bytes(dir + "/" + cases[0].name + ".gz"));
      }
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("payload_pack: "), std::string::npos);
  }
}

// The minimal linker script docs/kernel-core.md gives, as it stands there
// (the indented block that starts with its comment), links a core of code,
// read-only data, a feature note, data, a GOT slot and bss with GNU ld and
// with ld.lld, each adding its build-id note as the compiler drivers ask,
// and the core packs: code, rodata and notes in the first page, data from
// 2 MiB, its zero-initialised data starting at .bss, whose bounds
// __bss_start and __bss_stop give for the core to clear it.
TEST(PackerRefusal, TheDocumentedLinkerScriptPacksFromBothLinkers) {
  const std::vector<u8> doc = read_bytes(KERNEL_CORE_DOC);
  std::istringstream lines(std::string(doc.begin(), doc.end()));
  std::string script, line;
  bool in_script = false;
  while (std::getline(lines, line)) {
    if (!in_script && !line.starts_with("    /* A kernel core's linker script"))
      continue;
    if (!line.empty() && !line.starts_with("    ")) break;
    in_script = true;
    script += (line.empty() ? "" : line.substr(4)) + "\n";
  }
  ASSERT_NE(script.find("SECTIONS"), std::string::npos)
      << "no linker script in " << KERNEL_CORE_DOC;
  const char* const source = R"(
  .text
  .globl entry
entry:
  movq $counter, %rax
  cmpq $0, hook@GOTPCREL(%rip)
  leaq message(%rip), %rdi
  jmp entry
  .weak hook
  .section .rodata
message:
  .asciz "core"
  .section .note.gnu.property, "a", @note
  .balign 8
  .long 4, 16, 5
  .asciz "GNU"
  .long 0xc0000002, 4, 3
  .balign 8
  .data
counter:
  .quad entry
  .bss
  .skip 0x3000
)";
  const ScratchDir scratch(temp_dir("packer_doc"));
  const std::string base = scratch.path + "/core";
  write_bytes(base + ".ld", std::vector<u8>(script.begin(), script.end()));
  write_bytes(base + ".S", std::vector<u8>(source, source + strlen(source)));
  CommandResult r =
      run(TEST_PROGRAM_AS " --64 -o " + base + ".o " + base + ".S");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const std::string linker :
       {TEST_PROGRAM_LD " --no-warn-rwx-segments -static -no-pie",
        TEST_PROGRAM_LD_LLD " -static"}) {
    SCOPED_TRACE(linker);
    r = run(linker + " --emit-relocs -z max-page-size=0x200000 --build-id -T " +
            base + ".ld -o " + base + ".elf " + base + ".o");
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(std::string(PAYLOAD_PACK) + " --core " + base + ".elf --out " +
            base + ".gz --header " + base + ".h");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<u8> h = read_bytes(base + ".h");
    const std::string header(h.begin(), h.end());
    const u64 bss = readelf_section_address(base + ".elf", ".bss");
    EXPECT_NE(header.find("#define CORE_TEXT_SPAN 0x1000ull\n"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("#define CORE_BSS_OFFSET " +
                          hex(bss - 0xffffffff81000000ull) + "ull\n"),
              std::string::npos)
        << header;
    EXPECT_GE(readelf_section_address(base + ".elf", ".data"),
              0xffffffff81200000ull);
    EXPECT_EQ(readelf_symbol(base + ".elf", "__bss_start").value, bss);
    EXPECT_EQ(readelf_symbol(base + ".elf", "__bss_stop").value, bss + 0x3000);
  }
}

TEST(PackerRefusal, UnreadableOrNonElfInputFails) {
  const ScratchDir scratch(temp_dir("packer_input"));
  const std::string& dir = scratch.path;
  write_bytes(dir + "/text.elf", {'n', 'o', 't', ' ', 'e', 'l', 'f'});
  struct {
    std::string args, message;
  } cases[] = {
      {"--core " + dir + "/missing.elf --out " + dir + "/o.gz", "No such file"},
      {"--core " + dir + "/text.elf --out " + dir + "/o.gz", "not an ELF file"},
      {"--core " + dir + "/text.elf", "usage:"},
  };
  for (const auto& c : cases) {
    CommandResult r = run(std::string(PAYLOAD_PACK) + " " + c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
