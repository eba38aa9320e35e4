/* Entry of the probe kernel core. Entered in 64-bit mode on an identity map
   at the physical load address with RSI = boot_params. Records the entry
   state, clears the bss, maps the probe at its (relocated) virtual base on
   page tables of its own and continues at probe_main in C++. */

#define PTE_PRESENT_RW 0x3
#define PDE_LARGE_RW 0x83
#define PAGE_2M 0x200000
#define ADDR_MASK_LO12 0xfff

  .section .head.text, "ax"
  .code64
  .globl probe_entry
probe_entry:
  mov %rsi, %r15
  mov %rsp, %r13
  pushfq                          /* on the caller's stack: one word */
  pop %r14
  cld                             /* recorded; the string moves need it clear */
  lea probe_stack_top(%rip), %rsp /* physical for now */

  lea probe_entry_state(%rip), %rbx
  mov %cr0, %rax
  mov %rax, 0(%rbx)
  mov %cr3, %rax
  mov %rax, 8(%rbx)
  mov %cr4, %rax
  mov %rax, 16(%rbx)
  mov $0xc0000080, %ecx
  rdmsr
  shl $32, %rdx
  or %rdx, %rax
  mov %rax, 24(%rbx)
  mov %r14, 32(%rbx)
  mov %r15, 40(%rbx)
  lea _text(%rip), %rax
  mov %rax, 48(%rbx)
  sidt 56(%rbx)
  mov %cs, %ax
  mov %ax, 66(%rbx)
  mov %ds, %ax
  mov %ax, 68(%rbx)
  mov %es, %ax
  mov %ax, 70(%rbx)
  mov %ss, %ax
  mov %ax, 72(%rbx)
  mov %fs, %ax
  mov %ax, 74(%rbx)
  mov %gs, %ax
  mov %ax, 76(%rbx)
  sgdt 78(%rbx)
  mov %r13, 88(%rbx)

  /* Clear the bss (it holds the stack, which is still empty). */
  lea __bss_start(%rip), %rdi
  lea __bss_stop(%rip), %rcx
  sub %rdi, %rcx
  shr $3, %rcx
  xor %eax, %eax
  rep stosq

  /* The relocated pointers must agree before they are trusted for the
     mapping: the virtual base lies in the top 2 GiB, and a second pointer
     lies where the link placed it. */
  mov probe_link_text(%rip), %r8          /* relocated _text */
  mov $0xffffffff80000000, %rax
  cmp %rax, %r8
  jb early_fail
  mov probe_link_virtual(%rip), %rax      /* relocated probe_virtual_entry */
  sub %r8, %rax
  lea probe_virtual_entry(%rip), %rdx
  lea _text(%rip), %rcx
  sub %rcx, %rdx
  cmp %rdx, %rax
  jne early_fail
  lea _text(%rip), %r9                     /* physical load address */
  /* Only a virtual base and a load address in the same place of a 4 KiB
     page can be mapped one onto the other. */
  mov %r8, %rax
  xor %r9, %rax
  test $ADDR_MASK_LO12, %rax
  jnz early_fail_page

  /* New root: a copy of the caller's root table. */
  mov 8(%rbx), %rsi
  mov $0x000ffffffffff000, %rax
  and %rax, %rsi
  lea probe_root(%rip), %rdi
  mov $512, %ecx
  rep movsq

  /* Map [virtual base, virtual base + image size) to the load address in
     two page directories (slots 510 and 511 of the top 1 GiB pair): with
     2 MiB pages when both are 2 MiB aligned, as the hand-off contract
     says, and otherwise with 4 KiB pages, so that the probe still runs and
     reports the misplacement. */
  lea _end(%rip), %r10
  sub %r9, %r10                            /* image size */
  mov %r8, %rax
  or %r9, %rax
  test $(PAGE_2M - 1), %rax
  jnz map_small_pages
  xor %r11, %r11                           /* offset */
1:
  lea (%r8,%r11), %rax                     /* virtual address */
  call probe_pd_entry
  lea (%r9,%r11), %rdx
  or $PDE_LARGE_RW, %rdx
  mov %rdx, (%rdi,%rax,8)
  add $PAGE_2M, %r11
  cmp %r10, %r11
  jb 1b
  jmp map_top

map_small_pages:
  and $~ADDR_MASK_LO12, %r8                /* from the first page on */
  and $~ADDR_MASK_LO12, %r9
  mov %r8, %r12
  and $~(PAGE_2M - 1), %r12                /* page table k maps r12 + k * 2 MiB */
  add $ADDR_MASK_LO12, %r10                /* pages up to the image's end */
  xor %r11, %r11
1:
  lea (%r8,%r11), %rax
  mov %rax, %rcx
  sub %r12, %rcx
  shr $21, %rcx
  shl $12, %rcx
  lea probe_small_pt(%rip), %r13
  add %rcx, %r13                           /* its page table */
  lea probe_small_pt_end(%rip), %rdx
  cmp %rdx, %r13
  jae early_fail_page
  call probe_pd_entry
  mov %r13, %rdx
  or $PTE_PRESENT_RW, %rdx
  mov %rdx, (%rdi,%rax,8)
  lea (%r8,%r11), %rax
  shr $12, %rax
  and $511, %rax
  lea (%r9,%r11), %rdx
  or $PTE_PRESENT_RW, %rdx
  mov %rdx, (%r13,%rax,8)
  add $4096, %r11
  cmp %r10, %r11
  jb 1b

map_top:
  lea probe_pdpt(%rip), %rdi
  lea probe_pd(%rip), %rax
  or $PTE_PRESENT_RW, %rax
  mov %rax, 510*8(%rdi)
  add $4096, %rax
  mov %rax, 511*8(%rdi)

  lea probe_pdpt(%rip), %rax
  or $PTE_PRESENT_RW, %rax
  mov 16(%rbx), %rdx
  bt $12, %rdx                             /* CR4.LA57: the root is level 5 */
  jnc 2f
  lea probe_p4d(%rip), %rdi
  mov %rax, 511*8(%rdi)
  lea probe_p4d(%rip), %rax
  or $PTE_PRESENT_RW, %rax
2:
  lea probe_root(%rip), %rdi
  mov %rax, 511*8(%rdi)
  mov %rdi, %cr3

  movabs $probe_virtual_entry, %rax
  jmp *%rax

probe_virtual_entry:
  lea probe_stack_top(%rip), %rsp
  xor %ebp, %ebp
  call probe_main
3:
  cli
  hlt
  jmp 3b

/* RAX = a virtual address of the top 2 GiB: RDI = the page directory that
   maps it, RAX = its index there. Fails early outside the two. */
probe_pd_entry:
  mov %rax, %rdx
  shr $30, %rdx
  and $511, %rdx
  sub $510, %rdx                           /* 0 or 1 */
  cmp $1, %rdx
  ja early_fail
  shl $12, %rdx
  lea probe_pd(%rip), %rdi
  add %rdx, %rdi
  shr $21, %rax
  and $511, %rax
  ret

/* Something is badly wrong before C++ can run: say so on COM1 and leave
   through the debug-exit port. */
early_fail_page:
  lea early_fail_page_text(%rip), %rsi
  jmp 4f
early_fail:
  lea early_fail_text(%rip), %rsi
4:
  movb (%rsi), %al
  test %al, %al
  jz 6f
  mov $0x3fd, %dx
5:
  inb %dx, %al
  test $0x20, %al
  jz 5b
  movb (%rsi), %al
  mov $0x3f8, %dx
  outb %al, %dx
  inc %rsi
  jmp 4b
6:
  mov $0x11, %al
  outb %al, $0xf4
  jmp 3b

  .section .rodata
early_fail_text:
  .asciz "probe: error=early relocated pointers or load address wrong\r\nprobe: done\r\n"
early_fail_page_text:
  .asciz "probe: error=early the virtual base cannot be mapped onto the load address\r\nprobe: done\r\n"

  .section .data
  .balign 8
  .globl probe_entry_state
probe_entry_state:
  .skip 96                        /* probe::EntryState */
probe_link_text:
  .quad _text
probe_link_virtual:
  .quad probe_virtual_entry

/* Relocated pointers that C++ checks against RIP-relative addresses: two
   64-bit ones, a zero-extended 32-bit one (an offset from the top 2 GiB, as
   fits 32 bits) and a sign-extended 32-bit one. */
  .balign 8
  .globl probe_reloc_ptr64
probe_reloc_ptr64:
  .quad probe_marker_text
  .quad probe_marker_data
  .globl probe_reloc_ptr32
probe_reloc_ptr32:
  .long probe_marker_data - 0xffffffff80000000   /* R_X86_64_32 */
  .reloc ., R_X86_64_32S, probe_marker_text
  .long 0

  .globl probe_marker_data
probe_marker_data:
  .quad 0x5a5a5a5a5a5a5a5a

  .section .text
  .globl probe_marker_text
probe_marker_text:
  ret

  .section .bss
  .balign 4096
probe_root:
  .skip 4096
probe_p4d:
  .skip 4096
probe_pdpt:
  .skip 4096
probe_pd:
  .skip 8192
  .balign 16
probe_stack:
  .skip 16384
  .globl probe_stack_top
probe_stack_top:

  .section .note.GNU-stack, "", @progbits
