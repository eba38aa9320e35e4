/* The probe kernel core: linked at virtual 0xffffffff81000000, physical
   0x1000000 (the boot protocol's load base), every loadable segment aligned
   to 2 MiB, entered at the physical address of probe_entry. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

PROBE_VIRT_BASE = 0xffffffff81000000;
PROBE_PHYS_BASE = 0x1000000;
probe_entry_phys = probe_entry - PROBE_VIRT_BASE + PROBE_PHYS_BASE;
ENTRY(probe_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  init PT_LOAD FLAGS(7);
}

SECTIONS {
  . = PROBE_VIRT_BASE;
  _text = .;
  .text : AT(ADDR(.text) - PROBE_VIRT_BASE + PROBE_PHYS_BASE) {
    KEEP(*(.head.text))
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - PROBE_VIRT_BASE + PROBE_PHYS_BASE) {
    *(.rodata .rodata.*)
    . = ALIGN(16);
    KEEP(*(.probe_blob))
  } :text
  _etext = .;

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - PROBE_VIRT_BASE + PROBE_PHYS_BASE) {
    *(.data .data.*)
  } :data

  . = ALIGN(0x200000);
  .init.text : AT(ADDR(.init.text) - PROBE_VIRT_BASE + PROBE_PHYS_BASE) {
    *(.init.text .init.text.*)
  } :init
  . = ALIGN(4096);
  /* Page tables for a placement that is not 2 MiB aligned (probe_entry.S
     maps the probe with 4 KiB pages then): one for each 2 MiB region the
     image may touch, with the zero-initialised data (at most 2 MiB more,
     as checked below). */
  PROBE_SMALL_PT_BYTES = ABSOLUTE(((. - PROBE_VIRT_BASE) / 0x200000 + 4) * 4096);
  .bss : AT(ADDR(.bss) - PROBE_VIRT_BASE + PROBE_PHYS_BASE) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    probe_small_pt = .;
    . += PROBE_SMALL_PT_BYTES;
    probe_small_pt_end = .;
    __bss_stop = .;
  } :init
  _end = .;

  /DISCARD/ : {
    *(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment) *(.interp)
    *(.dynamic) *(.dynsym) *(.dynstr) *(.gnu.hash) *(.hash)
  }
}

ASSERT(_text == PROBE_VIRT_BASE, "the probe must start at its virtual base")
ASSERT(probe_entry == _text, "probe_entry must be the first instruction")
ASSERT(PROBE_SMALL_PT_BYTES / 4096 >= (_end - _text) / 0x200000 + 3,
       "too few page tables for a placement that is not 2 MiB aligned")
