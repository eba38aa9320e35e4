/*
 * Entry of the Multiboot test loader and its hand-off into the image: the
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

/*
 * The hand-off: copied into the loader's low-memory page (HANDOFF_BASE)
 * and run from there, where nothing of the image lands. It moves the
 * protected-mode image from its module to its load address, a copy that
 * may run over the loader and over the module itself, so nothing above
 * 1 MiB is used after it, and enters the image (or a placed kernel core).
 * Position-independent; entered by a jump with %ebx = its parameter block
 * (struct handoff_params in loader_main.cpp), interrupts off.
 */
#define HO_DST		0
#define HO_SRC		4
#define HO_COUNT	8
#define HO_ENTRY	12
#define HO_BOOT_PARAMS	16
#define HO_ROOT		20
#define HO_FIVE_LEVEL	24
#define HO_LONG_MODE	28
#define HO_STACK_TOP	32
#define HO_GDT_POINTER	36	/* u16 limit, u32 base */
#define HO_GDT		48	/* the loader's four descriptors */

	.globl handoff_code, handoff_code_end
handoff_code:
	movl	HO_STACK_TOP(%ebx), %esp
	lgdt	HO_GDT_POINTER(%ebx)
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	call	1f
1:	popl	%eax
	addl	$(2f - 1b), %eax
	pushl	$0x08
	pushl	%eax
	lret
2:	movl	HO_DST(%ebx), %edi
	movl	HO_SRC(%ebx), %esi
	movl	HO_COUNT(%ebx), %ecx
	cmpl	%esi, %edi
	jbe	3f
	leal	-1(%esi,%ecx), %esi	/* a move up runs from the last byte */
	leal	-1(%edi,%ecx), %edi
	std
3:	rep movsb
	cld
	movl	HO_ENTRY(%ebx), %eax
	movl	HO_BOOT_PARAMS(%ebx), %esi
	cmpl	$0, HO_LONG_MODE(%ebx)
	jne	4f
	xorl	%ebx, %ebx		/* the 32-bit entry, paging off */
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	jmp	*%eax

4:	movl	%eax, %ebp		/* entry */
	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	cmpl	$0, HO_FIVE_LEVEL(%ebx)
	je	5f
	orl	$0x1000, %eax		/* LA57 */
5:	movl	%eax, %cr4
	movl	HO_ROOT(%ebx), %eax
	movl	%eax, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	call	6f
6:	popl	%eax
	addl	$(7f - 6b), %eax
	pushl	$0x10
	pushl	%eax
	lret
	.code64
7:	movl	%ebp, %eax
	movl	%esi, %esi
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	jmp	*%rax
	.code32
handoff_code_end:

/* [[noreturn]] void enter_handoff(u32 code, u32 params) */
	.globl enter_handoff
enter_handoff:
	movl	8(%esp), %ebx
	movl	4(%esp), %eax
	jmp	*%eax

	.data
	.balign 16
	.globl loader_gdt
loader_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08 flat 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18 flat data */

	.bss
	.balign 16
	.skip	0x8000
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
