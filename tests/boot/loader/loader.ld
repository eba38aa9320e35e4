/* The Multiboot test loader: a flat 32-bit program at 2 MiB, low enough
   for machines of a few MiB and above the image loaded at 1 MiB (QEMU puts
   the modules right after it). Its hand-off and identity tables run from
   low memory (loader_main.cpp), so the image may be copied over it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)

SECTIONS {
  . = 0x200000;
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
