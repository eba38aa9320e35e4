/* A plain kernel core, written from docs/kernel-core.md alone: code in one
   loadable segment, data and a large bss in another, no .init.text and no
   __bss_start, and megabytes of a section that is not loaded. Entered at its physical entry on the identity map, it takes
   a stack of its own, clears its bss, checks that its relocated pointers
   agree with where it runs, prints one line on COM1 and leaves QEMU through
   isa-debug-exit: 0x10 (status 33) when all is well, 0x11 (status 35)
   otherwise. It runs from its physical addresses throughout, so it reaches
   memory only relative to RIP (its absolute pointers are compared, never
   followed). */

#define COM1 0x3f8
#define DEBUG_EXIT 0xf4
#define PAGE_2M 0x200000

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

  /* The last word of the bss is mapped and writable. */
  movq $1, plain_bss_last(%rip)

  lea ok_text(%rip), %rsi
  mov $0x10, %bl
  jmp report
fail:
  lea fail_text(%rip), %rsi
  mov $0x11, %bl
report:
  movb (%rsi), %al
  test %al, %al
  jz 3f
  mov $(COM1 + 5), %dx
2:
  inb %dx, %al
  test $0x20, %al                  /* transmitter holding register empty */
  jz 2b
  movb (%rsi), %al
  mov $COM1, %dx
  outb %al, %dx
  inc %rsi
  jmp report
3:
  mov %bl, %al
  outb %al, $DEBUG_EXIT
4:
  cli
  hlt
  jmp 4b

  .section .rodata, "a"
ok_text:
  .asciz "plain core: ok\n"
fail_text:
  .asciz "plain core: error\n"

  .section .data, "aw"
  .balign 8
plain_magic:
  .quad 0x6e69616c70
plain_pointers:
  .quad plain_entry                /* R_X86_64_64 */
  .quad plain_magic
  .quad plain_bss_last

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
