/*
 * The boot-protocol entries of the protected-mode image, its self-move and
 * the moved stub's start.
 *
 * image_entry32 (offset 0): flat 32-bit protected mode, paging off,
 *   ESI = boot_params. Checks the processor, builds a 4 GiB identity map in
 *   the destination's page-table area, enables long mode and continues at
 *   image_entry64 in 64-bit mode.
 * image_entry64 (offset 0x200): long mode on identity-mapped paging,
 *   RSI = boot_params. Loads the stub's descriptor and interrupt tables,
 *   settles the paging depth and copies the image backwards to the top of
 *   the output buffer, then continues in the copy at moved_stub_main. All
 *   of it lies in the bytes before the payload, which the copy cannot
 *   overwrite while it runs (the move distance is at least init_size -
 *   stub_memory_span, which the image builder keeps at or above
 *   stub_move_code_end).
 * moved_stub_main: clears the zero-initialised area (up to the page tables),
 *   installs the full interrupt table and the identity map, runs
 *   extract_kernel and jumps into the kernel core with RSI = boot_params.
 *
 * Everything here is position-independent: the image runs wherever it was
 * loaded, and again wherever it moved itself. Before the move, only the
 * image's initialised data may be relied on (its zero-initialised area at
 * the load address is never cleared).
 */

/* boot_params offsets (the record's layout is fixed). */
#define BP_SCRATCH		0x1e4
#define BP_KERNEL_ALIGNMENT	0x230
#define BP_INIT_SIZE		0x260

#define KERNEL_LOAD_BASE	0x1000000

/* The stub's descriptor table: selectors. */
#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA32		0x18
#define SEL_TSS			0x20
#define STUB_GDT_LIMIT		0x2f

#define CR0_LONG_MODE_PAGING	0x80050033	/* PE MP ET NE WP AM PG */
#define CR4_PAE			0x20
#define CR4_KEEP_MASK		0x1060		/* PAE, MCE, LA57 */
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define MSR_MISC_ENABLE		0x1a0
#define MISC_ENABLE_XD_DISABLE_HI 0x4		/* bit 34: bit 2 of EDX */

/* The 4 GiB identity map of the 32-bit entry. */
#define IDMAP_PAGES		6
#define IDMAP_TABLE_FLAGS	0x7		/* present, writable, user */
#define IDMAP_LEAF_FLAGS	0x183		/* present, writable, 2M, global */
#define IDMAP_LEAVES		2048
#define PAGE_2M			0x200000

/* CPU baseline: CPUID 1 EDX (FPU MSR PAE CX8 CMOV FXSR SSE SSE2) and long
   mode in CPUID 0x80000001 EDX. */
#define BASELINE_EDX1		0x07008161
#define EXT_LONG_MODE_BIT	29

#define STUB_STACK_SIZE		0x4000

/* Offset of a symbol from the image's first byte, as a link-time constant
   (the assembler turns it into a PC-relative relocation). */
#define rva(sym) ((sym) - image_entry32)

	.section .head.text, "ax"

/* ----------------------------------------------------------------------- */
	.code32
	.globl _head
	.hidden _head
	.globl image_entry32
	.type image_entry32, @function
_head:
image_entry32:
	cld
	cli

	/* A one-word stack in boot_params.scratch yields where we run. */
	leal	(BP_SCRATCH + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$rva(1b), %ebp		/* EBP = run-time address of the image */

	/* The null slot of stub_gdt doubles as the pointer LGDT loads. */
	leal	rva(stub_gdt)(%ebp), %eax
	movl	%eax, rva(stub_gdt + 2)(%ebp)
	lgdt	rva(stub_gdt)(%ebp)

	movl	$SEL_DATA32, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss

	/* The stack of the image as loaded. */
	leal	rva(stub_stack_top)(%ebp), %esp

	pushl	$SEL_CODE32
	leal	rva(2f)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	install_idt32

	call	cpu_meets_baseline
	testl	%eax, %eax
	jnz	unsupported_cpu_halt

	/* EBX = destination of the move (as image_entry64 computes it). */
	call	destination32

	/* PAE on, paging still off. */
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* EDI = encryption bit for the upper word of every entry, or 0. */
	xorl	%edi, %edi
	call	query_cbit_position
	testl	%eax, %eax
	jz	3f
	leal	-32(%eax), %ecx
	movl	$1, %edi
	shll	%cl, %edi
	movl	$1, rva(sev_status_value)(%ebp)
3:
	call	build_identity_map_4g	/* EAX = top page */
	movl	%eax, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	call	cbit_selftest32

	/* Paging on enters long mode; the far return reaches 64-bit code. */
	pushl	$SEL_CODE64
	leal	rva(image_entry64)(%ebp), %eax
	pushl	%eax
	movl	$CR0_LONG_MODE_PAGING, %eax
	movl	%eax, %cr0
	lret
	.size image_entry32, . - image_entry32

/*
 * destination32: EBP = image start, ESI = boot_params. Returns the output
 * in EDX and the destination in EBX; clobbers EAX and ECX.
 */
	.type destination32, @function
destination32:
	movl	BP_KERNEL_ALIGNMENT(%esi), %ecx
	decl	%ecx
	leal	(%ebp, %ecx), %edx
	notl	%ecx
	andl	%ecx, %edx
	cmpl	$KERNEL_LOAD_BASE, %edx
	jae	1f
	movl	$KERNEL_LOAD_BASE, %edx
1:	leal	rva(stub_memory_span)(%ebp), %eax
	subl	%ebp, %eax		/* EAX = stub_memory_span */
	movl	BP_INIT_SIZE(%esi), %ebx
	subl	%eax, %ebx
	addl	%edx, %ebx
	ret
	.size destination32, . - destination32

/*
 * build_identity_map_4g: EBX = destination, EDI = upper-word encryption
 * bit. Writes the six pages at the destination's page-table area and
 * returns the top page's address in EAX. Clobbers ECX and EDX.
 */
	.type build_identity_map_4g, @function
build_identity_map_4g:
	pushl	%edi
	leal	rva(boot_pgt_area)(%ebx), %edx	/* EDX = page 0 */

	/* Zero the six pages. */
	pushl	%edi
	movl	%edx, %edi
	xorl	%eax, %eax
	movl	$(IDMAP_PAGES * 4096 / 4), %ecx
	rep stosl
	popl	%edi

	/* Page 0, entry 0 -> page 1. */
	leal	(0x1000 + IDMAP_TABLE_FLAGS)(%edx), %eax
	movl	%eax, 0(%edx)
	movl	%edi, 4(%edx)

	/* Page 1, entries 0-3 -> pages 2-5. */
	leal	(0x2000 + IDMAP_TABLE_FLAGS)(%edx), %eax
	xorl	%ecx, %ecx
1:	movl	%eax, 0x1000(%edx, %ecx, 8)
	movl	%edi, 0x1004(%edx, %ecx, 8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	1b

	/* Pages 2-5: entry j maps j * 2 MiB. */
	movl	$IDMAP_LEAF_FLAGS, %eax
	xorl	%ecx, %ecx
2:	movl	%eax, 0x2000(%edx, %ecx, 8)
	movl	%edi, 0x2004(%edx, %ecx, 8)
	addl	$PAGE_2M, %eax
	incl	%ecx
	cmpl	$IDMAP_LEAVES, %ecx
	jb	2b

	movl	%edx, %eax
	popl	%edi
	ret
	.size build_identity_map_4g, . - build_identity_map_4g

/* ----------------------------------------------------------------------- */
	.code64
	.org 0x200
	.globl image_entry64
	.type image_entry64, @function
image_entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	movq	%rsi, %r15		/* R15 = boot_params */
	leaq	image_entry32(%rip), %rbp	/* RBP = image start */

	/* R14 = output: the start aligned up to kernel_alignment, at least
	   the load base. */
	movl	BP_KERNEL_ALIGNMENT(%rsi), %eax
	decq	%rax
	leaq	(%rbp, %rax), %r14
	notq	%rax
	andq	%rax, %r14
	movl	$KERNEL_LOAD_BASE, %eax
	cmpq	%rax, %r14
	cmovbq	%rax, %r14

	/* R13 = destination = output + (init_size - stub_memory_span), the
	   difference taken in 32 bits. */
	movl	BP_INIT_SIZE(%rsi), %ebx
	subl	$rva(stub_memory_span), %ebx
	leaq	(%r14, %rbx), %r13

	/* The destination's stack lies above the span the copy overwrites. */
	leaq	rva(stub_stack_top)(%r13), %rsp

	/* The descriptor table, with an absolute base. */
	leaq	stub_gdt_pointer(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SEL_CODE64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	install_first_idt
	movq	%r15, %rdi
	call	sev_guest_setup

	movq	%cr4, %rax
	andl	$CR4_KEEP_MASK, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	rva(boot_root_page)(%r13), %rsi
	call	settle_paging_depth

	pushq	$0
	popfq

	/* Copy the image backwards: the destination overlaps it from above
	   (see the top of this file for why this code survives the copy). */
	movl	$rva(stub_copy_span), %ecx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r13, %rcx), %rdi
	shrl	$3, %ecx
	std
	rep movsq
	cld

	/* The moved pointer names the moved table. */
	leaq	rva(stub_gdt_pointer)(%r13), %rax
	leaq	rva(stub_gdt)(%r13), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	rva(moved_stub_main)(%r13), %rax
	jmp	*%rax
	.globl stub_move_code_end
	.hidden stub_move_code_end
stub_move_code_end:
	.size image_entry64, . - image_entry64

/* ----------------------------------------------------------------------- */
/*
 * cpu_meets_baseline: EAX = 0 when the processor can run the image, 1 when
 * it cannot. RFLAGS is cleared during the check and restored after it.
 * Preserves EBX, ESI, EDI and EBP.
 */
	.text
	.code32
	.globl cpu_meets_baseline
	.hidden cpu_meets_baseline
	.type cpu_meets_baseline, @function
cpu_meets_baseline:
	pushfl
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lunsupported

	/* Intel family 6 from model 0xd on, and later families, may come
	   with the no-execute bit hidden: unhide it. */
	cmpl	$0x756e6547, %ebx	/* "Genu" */
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx	/* "ineI" */
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx	/* "ntel" */
	jne	.Lfeatures
	movl	$1, %eax
	cpuid
	movl	%eax, %esi
	shrl	$8, %esi
	andl	$0xf, %esi		/* family */
	movl	%eax, %ecx
	shrl	$20, %ecx
	andl	$0xff, %ecx		/* extended family */
	shll	$12, %ecx
	addl	%ecx, %esi
	cmpl	$6, %esi
	ja	.Lunhide_xd
	jb	.Lfeatures
	movl	%eax, %edi
	shrl	$4, %edi
	andl	$0xf, %edi		/* model */
	movl	%eax, %ecx
	shrl	$16, %ecx
	andl	$0xf, %ecx		/* extended model */
	shll	$12, %ecx
	addl	%ecx, %edi
	cmpl	$0xd, %edi
	jb	.Lfeatures
.Lunhide_xd:
	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
	testl	$MISC_ENABLE_XD_DISABLE_HI, %edx
	jz	.Lfeatures
	andl	$~MISC_ENABLE_XD_DISABLE_HI, %edx
	wrmsr

.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$BASELINE_EDX1, %edx
	cmpl	$BASELINE_EDX1, %edx
	jne	.Lunsupported

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lunsupported
	movl	$0x80000001, %eax
	cpuid
	btl	$EXT_LONG_MODE_BIT, %edx
	jnc	.Lunsupported

	xorl	%eax, %eax
	jmp	.Ldone
.Lunsupported:
	movl	$1, %eax
.Ldone:
	popl	%edi
	popl	%esi
	popl	%ebx
	popfl
	ret
	.size cpu_meets_baseline, . - cpu_meets_baseline

/* unsupported_cpu_halt: the processor cannot run the image; nothing can be
   said yet (no console), so it stops here for good. */
	.globl unsupported_cpu_halt
	.hidden unsupported_cpu_halt
	.type unsupported_cpu_halt, @function
unsupported_cpu_halt:
	hlt
	jmp	unsupported_cpu_halt
	.size unsupported_cpu_halt, . - unsupported_cpu_halt

/* ----------------------------------------------------------------------- */
/*
 * moved_stub_main: entered by a jump in the moved copy with R15 =
 * boot_params and R14 = output.
 */
	.section .text.moved_stub_main, "ax"
	.code64
	.globl moved_stub_main
	.hidden moved_stub_main
	.type moved_stub_main, @function
moved_stub_main:
	/* Clear the zero-initialised area up to the page tables in use (the
	   stack is empty here, so it may be cleared too). */
	leaq	stub_bss_start(%rip), %rdi
	leaq	boot_pgt_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	leaq	stub_stack_top(%rip), %rsp

	call	install_full_idt
	movq	%r15, %rdi
	call	setup_identity_tables
	movq	%r15, %rdi
	movq	%r14, %rsi
	call	extract_kernel

	/* The kernel core: CS 0x10, RSI = boot_params, interrupts off, no
	   interrupt table. */
	cli
	movq	%r15, %rsi
	jmp	*%rax
	.size moved_stub_main, . - moved_stub_main

/* ----------------------------------------------------------------------- */
/*
 * The descriptor table and its 64-bit pointer, first in the initialised
 * data: the pointer's base holds the table's distance from the pointer and
 * is made absolute at run time.
 */
	.section .data.stub_gdt, "aw"
	.balign 16
	.globl stub_gdt_pointer
	.hidden stub_gdt_pointer
	.type stub_gdt_pointer, @object
stub_gdt_pointer:
	.word	STUB_GDT_LIMIT
	.quad	stub_gdt - stub_gdt_pointer
	.size stub_gdt_pointer, . - stub_gdt_pointer
	.balign 16
	.globl stub_gdt
	.hidden stub_gdt
	.type stub_gdt, @object
stub_gdt:
	.word	STUB_GDT_LIMIT		/* null slot: limit, base at run time */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff	/* 0x08: flat 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: flat 32-bit data */
	.quad	0x0080890000000000	/* 0x20: task state, base 0, limit 0 */
	.quad	0
	.size stub_gdt, . - stub_gdt

/* The stub's stack, first in the zero-initialised area. */
	.section .bss.stub_stack, "aw", @nobits
	.balign 4096
stub_stack:
	.skip	STUB_STACK_SIZE
	.globl stub_stack_top
	.hidden stub_stack_top
stub_stack_top:

	.section .note.GNU-stack, "", @progbits
