/*
 * The real-mode setup area, linked as a flat binary from file offset 0.
 * The image builder writes the PE headers, the boot-protocol header, the
 * compat entry table, the version text and the setup signature into the
 * places kept free here; the code starts at 0x26c, where the header's jump
 * lands.
 */
OUTPUT_FORMAT("binary")
OUTPUT_ARCH(i386)

SECTIONS {
  . = 0;
  .headers : { BYTE(0) . = 0x26c; }
  .text16 : { KEEP(*(.setup.entry)) *(.text .text.* .rodata .rodata.* .data .data.*) }
  ASSERT(. <= 0x4000, "the setup code overruns the compat entry table")
  . = 0x4000;
  .compat : { BYTE(0) . = 0x10; }
  . = 0x4500;
  .version : { BYTE(0) . = 0x178; }
  .signature : { LONG(0) }
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.bss .bss.*) }
}
ASSERT(ADDR(.signature) == 0x4678, "setup_signature must lie at 0x4678")
