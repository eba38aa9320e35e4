/* Multiboot entry of the probe shim: 32-bit protected mode, EBX = the
   Multiboot information. shim_main prepares the probe (or a boot image) and
   returns the page table root, the entry and boot_params; this code enters
   long mode and jumps there, or jumps at once to a 32-bit entry. */
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003   /* page-aligned modules, memory information */

	.section .multiboot, "a"
	.balign 4
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

	.text
	.code32
	.globl shim_entry
shim_entry:
	cli
	cld
	mov $shim_stack_top, %esp
	push %ebx
	push %eax
	call shim_main                  /* returns the struct shim_handoff * */
	mov %eax, %ebx
	cmpl $0, 16(%ebx)               /* a 32-bit entry: go as we are */
	je 1f
	mov 8(%ebx), %esi
	jmp *4(%ebx)
1:

	lgdt shim_gdt_pointer
	mov 12(%ebx), %eax              /* cr4 bits: PAE and maybe LA57 */
	mov %eax, %cr4
	mov 0(%ebx), %eax               /* root table */
	mov %eax, %cr3
	mov $0xc0000080, %ecx
	rdmsr
	or $0x100, %eax                 /* LME */
	wrmsr
	mov %cr0, %eax
	or $0x80000001, %eax            /* PG, PE */
	mov %eax, %cr0
	ljmp $0x08, $long_mode

	.code64
long_mode:
	mov $0x10, %ax
	mov %ax, %ds
	mov %ax, %es
	mov %ax, %ss
	mov %ebx, %ebx
	mov 4(%rbx), %rax               /* entry: 32 bits are enough here */
	mov %eax, %eax
	mov 8(%rbx), %esi               /* boot_params */
	mov $shim_stack_top, %esp
	jmp *%rax

	.section .rodata
	.balign 8
shim_gdt:
	.quad 0
	.quad 0x00af9a000000ffff        /* 0x08: 64-bit code */
	.quad 0x00cf92000000ffff        /* 0x10: data */
shim_gdt_pointer:
	.word 23
	.long shim_gdt

	.bss
	.balign 16
	.skip 16384
shim_stack_top:

	.section .note.GNU-stack, "", @progbits
