/* The Multiboot test loader: a flat 32-bit program high enough in memory
   that the image, its output buffer and the loader's own tables never meet
   (the modules follow it). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)

SECTIONS {
  . = 0x4000000;
  loader_start = .;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : {
    *(.bss .bss.*)
    *(COMMON)
  }
  . = ALIGN(4096);
  loader_end = .;
  /DISCARD/ : {
    *(.eh_frame) *(.note.*) *(.comment)
  }
}
