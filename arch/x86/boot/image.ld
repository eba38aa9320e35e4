/*
 * The protected-mode image, linked at address 0 as a position-independent
 * executable without dynamic relocations. Offsets are from the image's
 * first byte:
 *   0x0      32-bit entry (image_entry32), 0x200 64-bit entry
 *   0x2cc    the payload (input_data, input_len bytes)
 *            stub code (moved_stub_main first) and read-only data
 *   page     initialised data (stub_gdt_pointer first)
 *            end of the loaded bytes, rounded to 512 (stub_load_end)
 *   page     stub_copy_span: start of the zero-initialised area (stack
 *            first), then the page-table area and the root page
 *            stub_memory_span: end of the image's memory
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(image_entry32)
/* Every entry is a root of the section garbage collection. */
EXTERN(image_entry32 image_entry64 pe_entry_point ia32_pe_entry_point
       handover32_entry handover64_entry)

PAYLOAD_OFFSET = 0x2cc;

SECTIONS {
  . = 0;
  .head.text : { KEEP(*(.head.text)) }
  ASSERT(. <= PAYLOAD_OFFSET, "the entries overrun the payload's place")
  . = PAYLOAD_OFFSET;
  .payload : { KEEP(*(.payload)) }

  . = ALIGN(64);
  .text : {
    stub_text_start = .;
    KEEP(*(.text.moved_stub_main))
    *(.text .text.*)
  }
  /* An input section goes to the first line that matches it, so the named
     sections come before the wildcard: their place must not follow the order
     in which the objects reach the link. */
  .rodata : {
    KEEP(*(.rodata.build_constants))
    KEEP(*(.rodata.kernel_info))
    *(.rodata .rodata.* .srodata .srodata.*)
  }
  /* Tables a position-independent link makes; kept out of the way and
     checked to hold no relocation below. */
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rela.dyn : { *(.rela.*) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) *(.got.plt) *(.igot.plt) }

  . = ALIGN(4096);
  stub_text_end = .;
  .data : {
    stub_data_start = .;
    KEEP(*(.data.stub_gdt))
    *(.data .data.*)
    . = MAX(., stub_data_start + 1);  /* never an empty section */
    . = ALIGN(512);
    stub_load_end = .;
  }

  . = ALIGN(4096);
  stub_copy_span = .;
  .bss (NOLOAD) : {
    stub_bss_start = .;
    KEEP(*(.bss.stub_stack))
    *(.bss .bss.*)
    *(COMMON)
    /* The 32-bit UEFI roads' page tables end where the page-table area
       begins. */
    . = ALIGN(4096);
    KEEP(*(.bss_ia32_page_tables))
    stub_bss_end = .;
  }
  .pgtable (NOLOAD) : {
    . = ALIGN(4096);
    KEEP(*(.pgtable))
  }
  . = ALIGN(4096);
  stub_memory_span = .;

  /DISCARD/ : {
    *(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment) *(.interp)
  }
}

ASSERT(image_entry32 == 0, "image_entry32 must be the image's first byte")
ASSERT(image_entry64 == 0x200, "image_entry64 must lie at offset 0x200")
ASSERT(input_data == PAYLOAD_OFFSET, "the payload must start at 0x2cc")
ASSERT(handover64_entry == handover32_entry + 0x200,
       "the 64-bit handover entry must lie 0x200 after the 32-bit one")
ASSERT(SIZEOF(.rela.dyn) == 0, "the stub needs dynamic relocations")
ASSERT(stub_data_start % 4096 == 0, "initialised data must be page-aligned")
ASSERT(stub_bss_start == stub_copy_span,
       "the zero-initialised area must start at stub_copy_span")
ASSERT(ia32_boot_page_tables + 0x6000 == boot_pgt_area,
       "ia32_boot_page_tables must end where the page-table area begins")
ASSERT(kernel_info % 16 == 0, "kernel_info must be 16-byte aligned")
