/*
 * The 16-bit setup, linked as a flat binary from file offset 0 (= offset in
 * the setup's segment). The image builder writes the PE headers, the
 * boot-protocol header, the compat entry table, the version text and the
 * setup signature into the places kept free (zero) here; the header's jump
 * lands on setup_start at 0x26c. The zero-initialised data follows the
 * signature word in memory only, up to the setup's end at 0x5a00, where
 * the heap begins.
 */
OUTPUT_FORMAT("binary")
OUTPUT_ARCH(i386)
ENTRY(setup_start)

SECTIONS {
  . = 0;
  .headers : { BYTE(0) . = 0x26c; }
  .entry : { KEEP(*(.setup.entry)) }
  .text16 : {
    *(.text .text.*)
    *(.rodata .rodata.[!s]* .data .data.*)
  }
  .ctors_check : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT(. <= 0x4000, "the setup code overruns the compat entry table")
  . = 0x4000;
  .compat : { BYTE(0) . = 0x10; }
  /* Strings in the room between the compat entry table and the version
     text. */
  .strings : { *(.rodata.str*) }
  ASSERT(. <= 0x4500, "the setup's strings overrun the version text")
  . = 0x4500;
  .version : { BYTE(0) . = 0x178; }
  .signature : { setup_signature = .; LONG(0) }

  . = 0x4680;
  .bss (NOLOAD) : {
    setup_bss_start = .;
    *(.bss .bss.* COMMON)
  }
  ASSERT(. <= 0x5a00, "the setup's zero-initialised data overruns its end")
  setup_end = 0x5a00;
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) }
}
ASSERT(setup_start == 0x26c, "the setup code must start at 0x26c")
ASSERT(ADDR(.compat) == 0x4000, "the compat entry table must lie at 0x4000")
ASSERT(ADDR(.version) == 0x4500, "the version text must lie at 0x4500")
ASSERT(setup_signature == 0x4678, "setup_signature must lie at 0x4678")
ASSERT(setup_bss_start == 0x4680, "zero-initialised data must start at 0x4680")
ASSERT(SIZEOF(.ctors_check) == 0, "the setup has no global constructors")
