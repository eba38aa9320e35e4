/* A plain kernel core, written from docs/kernel-core.md alone: code in one
   loadable segment, data and a large bss in another, no .init.text and no
   __bss_start, and megabytes of a section that is not loaded. Entered at
   its physical entry on the identity map, it takes a stack of its own,
   clears its bss, prints the virtual base it was relocated for, checks
   that its relocated pointers agree with where it runs, that its weak
   references to symbols nothing defines are still 0 and that its field of
   an absolute symbol still holds that symbol's value, prints one line on
   COM1 and leaves QEMU through isa-debug-exit: 0x10 (status 33) when all
   is well, 0x11 (status 35) otherwise. It runs from its physical addresses
   throughout, so it reaches memory only relative to RIP (its absolute
   pointers are compared, never followed).

   Built with PLAIN_CORE_HIDDEN_WEAK, its weak references are hidden as
   well: ld.lld writes those as local undefined symbols (STB_LOCAL,
   STV_HIDDEN, SHN_UNDEF), GNU ld as weak ones. */

#define COM1 0x3f8
#define DEBUG_EXIT 0xf4
#define PAGE_2M 0x200000
/* entry_phys, the linker script's physical entry: plain_entry is the
   first byte of the code, at the physical base. */
#define ENTRY_PHYS 0x1000000

  .section .text, "ax"
  .code64
  .globl plain_entry
plain_entry:
  lea plain_stack_top(%rip), %rsp  /* in the bss: usable once it is clear */

  /* The bss holds whatever the unpacker left there: clear it. */
  lea plain_bss_begin(%rip), %rdi
  lea plain_bss_end(%rip), %rcx
  sub %rdi, %rcx
  shr $3, %rcx
  xor %eax, %eax
  rep stosq

  /* The virtual base: the relocated link address of the first byte. */
  lea virt_base_text(%rip), %rsi
  call put_string
  mov plain_link_text(%rip), %rbx
  call put_hex
  mov $'\n', %cl
  call put_char

  /* The data segment came with its contents. */
  mov plain_magic(%rip), %rax
  movabs $0x6e69616c70, %rdx       /* "plain" */
  cmp %rdx, %rax
  jne fail

  /* Relocated pointers: each 64-bit pointer minus where its target really
     is gives the same distance (virtual base minus physical base), a
     multiple of 2 MiB; the sign-extended 32-bit immediate equals its
     64-bit twin. */
  mov plain_pointers(%rip), %rax          /* -> plain_entry */
  lea plain_entry(%rip), %rdx
  sub %rdx, %rax
  mov plain_pointers+8(%rip), %rbx        /* -> plain_magic */
  lea plain_magic(%rip), %rdx
  sub %rdx, %rbx
  cmp %rax, %rbx
  jne fail
  mov plain_pointers+16(%rip), %rbx       /* -> plain_bss_last */
  lea plain_bss_last(%rip), %rdx
  sub %rdx, %rbx
  cmp %rax, %rbx
  jne fail
  test $(PAGE_2M - 1), %eax
  jnz fail
  mov $plain_magic, %rbx                  /* R_X86_64_32S */
  cmp plain_pointers+8(%rip), %rbx
  jne fail

  /* Weak references to symbols nothing defines: the link left them 0, an
     absolute value that must not move with the core, in data and in
     code. */
  cmpq $0, plain_weak_pointer(%rip)       /* R_X86_64_64 */
  jne weak_moved
  mov $plain_absent_table, %rbx           /* R_X86_64_32S */
  test %rbx, %rbx
  jnz weak_moved

  /* A field of an absolute symbol keeps its value as well: entry_phys is
     one under both linkers only through ABSOLUTE() (ld.lld makes the bare
     expression relative to the code's section, and the field would move
     with the core). */
  cmpq $ENTRY_PHYS, plain_entry_phys(%rip)   /* R_X86_64_64 */
  jne absolute_moved

  /* The last word of the bss is mapped and writable. */
  movq $1, plain_bss_last(%rip)

  lea ok_text(%rip), %rsi
  mov $0x10, %bl
  jmp report
weak_moved:
  lea weak_text(%rip), %rsi
  jmp failed
absolute_moved:
  lea absolute_text(%rip), %rsi
  jmp failed
fail:
  lea fail_text(%rip), %rsi
failed:
  mov $0x11, %bl
report:
  call put_string
  mov %bl, %al
  outb %al, $DEBUG_EXIT
1:
  cli
  hlt
  jmp 1b

/* Writes the string at %rsi, up to its NUL, on COM1. Clobbers %rsi, %cl,
   %al and %dx. */
put_string:
  movb (%rsi), %cl
  test %cl, %cl
  jz 1f
  call put_char
  inc %rsi
  jmp put_string
1:
  ret

/* Writes the byte in %cl on COM1. Clobbers %al and %dx. */
put_char:
  mov $(COM1 + 5), %dx
1:
  inb %dx, %al
  test $0x20, %al                  /* transmitter holding register empty */
  jz 1b
  mov %cl, %al
  mov $COM1, %dx
  outb %al, %dx
  ret

/* Writes %rbx as 0x and 16 hex digits on COM1 (%rbx comes back whole).
   Clobbers %edi, %cl, %al and %dx. */
put_hex:
  mov $'0', %cl
  call put_char
  mov $'x', %cl
  call put_char
  mov $16, %edi
1:
  rol $4, %rbx
  mov %bl, %cl
  and $0xf, %cl
  add $'0', %cl
  cmp $'9', %cl
  jbe 2f
  add $('a' - '9' - 1), %cl
2:
  call put_char
  dec %edi
  jnz 1b
  ret

  .section .rodata, "a"
virt_base_text:
  .asciz "plain core: virt_base="
ok_text:
  .asciz "plain core: ok\n"
fail_text:
  .asciz "plain core: error\n"
weak_text:
  .asciz "plain core: error: a weak reference to an undefined symbol is not 0\n"
absolute_text:
  .asciz "plain core: error: the field of an absolute symbol moved\n"

  .section .data, "aw"
  .balign 8
plain_magic:
  .quad 0x6e69616c70
plain_pointers:
  .quad plain_entry                /* R_X86_64_64 */
  .quad plain_magic
  .quad plain_bss_last
plain_link_text:
  .quad plain_text                 /* the virtual base, once relocated */
plain_weak_pointer:
  .quad plain_absent_hook          /* 0: nothing defines it */
plain_entry_phys:
  .quad entry_phys                 /* absolute: ENTRY_PHYS */

  /* Referred to, never defined: the link resolves both to 0 and, under
     --emit-relocs, keeps their relocations. */
  .weak plain_absent_hook
  .weak plain_absent_table
#ifdef PLAIN_CORE_HIDDEN_WEAK
  .hidden plain_absent_hook
  .hidden plain_absent_table
#endif

  .section .bss, "aw", @nobits
  .balign 4096
plain_stack:
  .skip 16384
plain_stack_top:
  /* Far more than the file holds, so that the bss reaches past the
     inflated file's end. */
  .skip 0x800000
plain_bss_last:
  .skip 8

  /* 4 MiB that are not loaded, as a kernel's debugging information would
     be: they must stay out of the payload, which would otherwise inflate to
     4 MiB more (and compress little: the bytes are pseudo-random). */
  .section .debug_plain_filler, "", @progbits
  .set filler, 1
  .rept 0x100000
  .set filler, (filler * 1103515245 + 12345) & 0xffffffff
  .long filler
  .endr

  .section .note.GNU-stack, "", @progbits
