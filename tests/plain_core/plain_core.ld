/* The plain kernel core's layout, as docs/kernel-core.md asks: virtual
   0xffffffff81000000 at physical 0x1000000, each segment 2 MiB aligned,
   entered at the physical address of plain_entry. Read by GNU ld and by
   ld.lld alike. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

VIRT_BASE = 0xffffffff81000000;
PHYS_BASE = 0x1000000;
/* Absolute under both linkers (ld.lld would make the bare expression
   relative to the section of plain_entry). */
entry_phys = ABSOLUTE(plain_entry - VIRT_BASE + PHYS_BASE);
ENTRY(entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = VIRT_BASE;
  .text : AT(ADDR(.text) - VIRT_BASE + PHYS_BASE) {
    plain_text = .;
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - VIRT_BASE + PHYS_BASE) {
    *(.rodata .rodata.*)
  } :text

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - VIRT_BASE + PHYS_BASE) { *(.data .data.*) } :data

  . = ALIGN(4096);
  .bss : AT(ADDR(.bss) - VIRT_BASE + PHYS_BASE) {
    plain_bss_begin = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    plain_bss_end = .;
  } :data

  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
