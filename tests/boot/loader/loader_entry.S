/*
 * Entry of the Multiboot test loader and its jumps into the image: the
 * 32-bit entry with paging off, or the 64-bit entry in long mode on the
 * loader's identity tables (4-level or 5-level).
 */
#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003	/* page-aligned modules, memory map */

	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl loader_entry
loader_entry:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx			/* Multiboot information */
	pushl	%eax			/* Multiboot magic */
	call	loader_main
1:	hlt
	jmp	1b

/* [[noreturn]] void enter_entry32(u32 entry, u32 boot_params) */
	.globl enter_entry32
enter_entry32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	lgdt	loader_gdt_pointer
	movl	$0x18, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	ljmp	$0x08, $2f
2:	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	jmp	*%eax

/* [[noreturn]] void enter_entry64(u32 entry, u32 boot_params, u32 root,
                                   u32 five_level) */
	.globl enter_entry64
enter_entry64:
	movl	4(%esp), %ebx		/* entry */
	movl	8(%esp), %esi		/* boot_params */
	movl	12(%esp), %edx		/* root */
	movl	16(%esp), %edi		/* five_level */
	lgdt	loader_gdt_pointer
	movl	$0x18, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %ss

	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	testl	%edi, %edi
	jz	3f
	orl	$0x1000, %eax		/* LA57 */
3:	movl	%eax, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x10, $4f
	.code64
4:	movl	%ebx, %eax
	movl	%esi, %esi
	xorl	%ebx, %ebx
	jmp	*%rax

	.data
	.balign 16
loader_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08 flat 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18 flat data */
loader_gdt_end:
loader_gdt_pointer:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.bss
	.balign 16
	.skip	0x8000
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
