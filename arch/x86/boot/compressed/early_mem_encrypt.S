/*
 * Early memory-encryption bring-up for the 32-bit entry: the encryption-bit
 * (C-bit) position, a 32-bit interrupt table whose one gate is a #VC handler
 * answering CPUID over the GHCB MSR protocol, and the self-tests that write
 * a random word and read it back through new page tables (a wrong C-bit
 * makes the read return other bytes). The 64-bit self-test serves the boot
 * page tables built after the self-move.
 *
 * The 32-bit routines run wherever the image was loaded: each finds its data
 * relative to the return address of a call to the next instruction, never
 * through an absolute address. Calling convention of the 32-bit routines:
 * arguments on the stack, result in EAX; EBX, ESI, EDI and EBP survive.
 */

#define GHCB_MSR		0xc0010130
#define SEV_STATUS_MSR		0xc0010131

#define CPUID_EXT_MAX_LEAF	0x80000000
#define CPUID_SEV_LEAF		0x8000001f
#define CPUID_SEV_SUPPORTED_BIT	1		/* EAX of the SEV leaf */
#define CPUID_CBIT_MASK		0x3f		/* EBX of the SEV leaf */
#define SEV_ACTIVE_BIT		0		/* SEV status MSR */
/* The 32-bit entry sets the bit in the upper word of its page entries. */
#define LOWEST_CBIT		32

/* GHCB MSR protocol: CPUID request and reply, termination (0, 0). */
#define MSRP_CPUID_REQUEST	0x004
#define MSRP_CPUID_REPLY	0x005
#define MSRP_CPUID_REG_SHIFT	30
#define MSRP_CPUID_CHECK_MASK	0x3fffffff	/* bits 0-29 of the reply */
#define MSRP_TERMINATE_GENERAL	0x100

#define VC_VECTOR		29
#define NAE_CPUID		0x72
#define CPUID_INSN_LENGTH	2		/* 0f a2 */

#define IDT32_GATES		32
#define IDT32_LIMIT		(IDT32_GATES * 8 - 1)
#define SEL_CODE32		0x08
#define GATE32_INTERRUPT	0x8e00		/* present, DPL 0, 32-bit */

#define CR0_PE_PG		0x80000001
#define CR4_PGE			0x80
#define HALT_STACK		0xfffffffffffff000

	.text
	.code32

/*
 * query_cbit_position: EAX = the C-bit position (32-63) of an active SEV
 * guest, else 0. A position below 32 cannot be carried by the 32-bit
 * entry's tables and ends the guest.
 */
	.globl query_cbit_position
	.hidden query_cbit_position
	.type query_cbit_position, @function
query_cbit_position:
	pushl	%ebx
	movl	$CPUID_EXT_MAX_LEAF, %eax
	xorl	%ecx, %ecx
	cpuid
	cmpl	$CPUID_SEV_LEAF, %eax
	jb	.Lno_cbit
	movl	$CPUID_SEV_LEAF, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$CPUID_SEV_SUPPORTED_BIT, %eax
	jnc	.Lno_cbit
	movl	$SEV_STATUS_MSR, %ecx
	rdmsr
	btl	$SEV_ACTIVE_BIT, %eax
	jnc	.Lno_cbit
	movl	$CPUID_SEV_LEAF, %eax
	xorl	%ecx, %ecx
	cpuid
	movl	%ebx, %eax
	andl	$CPUID_CBIT_MASK, %eax
	cmpl	$LOWEST_CBIT, %eax
	jb	sev_terminate32
	popl	%ebx
	ret
.Lno_cbit:
	xorl	%eax, %eax
	popl	%ebx
	ret
	.size query_cbit_position, . - query_cbit_position

/* install_idt32: the #VC gate, then LIDT of the table, all at run time. */
	.globl install_idt32
	.hidden install_idt32
	.type install_idt32, @function
install_idt32:
	pushl	%ebx
	call	1f
1:	popl	%ebx				/* EBX = run-time 1b */
	leal	(idt32_table - 1b)(%ebx), %eax
	pushl	%eax
	pushl	$VC_VECTOR
	leal	(vc_cpuid32_handler - 1b)(%ebx), %eax
	pushl	%eax
	call	put_idt32_gate
	addl	$12, %esp
	leal	(idt32_table - 1b)(%ebx), %eax
	movl	%eax, (idt32_pointer + 2 - 1b)(%ebx)
	lidt	(idt32_pointer - 1b)(%ebx)
	popl	%ebx
	ret
	.size install_idt32, . - install_idt32

/* put_idt32_gate(handler, vector, table): one 32-bit interrupt gate. */
	.globl put_idt32_gate
	.hidden put_idt32_gate
	.type put_idt32_gate, @function
put_idt32_gate:
	movl	4(%esp), %eax			/* handler */
	movl	8(%esp), %ecx			/* vector */
	movl	12(%esp), %edx			/* table */
	leal	(%edx, %ecx, 8), %edx
	movl	%eax, %ecx
	andl	$0xffff, %ecx
	orl	$(SEL_CODE32 << 16), %ecx
	movl	%ecx, (%edx)
	andl	$0xffff0000, %eax
	orl	$GATE32_INTERRUPT, %eax
	movl	%eax, 4(%edx)
	ret
	.size put_idt32_gate, . - put_idt32_gate

/*
 * msr_cpuid_request32(index, leaf): one CPUID request for register index
 * (0 EAX, 1 EBX, 2 ECX, 3 EDX). EAX = 0 with the value in EDX, or -1 when
 * the reply is not a clean CPUID reply.
 */
	.globl msr_cpuid_request32
	.hidden msr_cpuid_request32
	.type msr_cpuid_request32, @function
msr_cpuid_request32:
	movl	4(%esp), %eax
	shll	$MSRP_CPUID_REG_SHIFT, %eax
	orl	$MSRP_CPUID_REQUEST, %eax
	movl	8(%esp), %edx
	movl	$GHCB_MSR, %ecx
	wrmsr
	vmgexit
	rdmsr
	andl	$MSRP_CPUID_CHECK_MASK, %eax
	cmpl	$MSRP_CPUID_REPLY, %eax
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$-1, %eax
	ret
	.size msr_cpuid_request32, . - msr_cpuid_request32

/*
 * vc_cpuid32_handler: #VC, entered by the processor with the exit code as
 * the error code. Answers CPUID over the MSR protocol (no subleaf is sent)
 * and resumes after the instruction; anything else ends the guest.
 */
#define VC_EDX	0
#define VC_ECX	4
#define VC_EBX	8
#define VC_EAX	12
#define VC_ERROR 16
	.globl vc_cpuid32_handler
	.hidden vc_cpuid32_handler
	.type vc_cpuid32_handler, @function
vc_cpuid32_handler:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	cmpl	$NAE_CPUID, VC_ERROR(%esp)
	jne	sev_terminate32

	/* The four registers in order, each over its saved value; the leaf
	   is the saved EAX until the EAX answer replaces it. */
	movl	VC_EAX(%esp), %ebx		/* EBX = leaf */
	pushl	%esi
	xorl	%esi, %esi			/* ESI = register index */
1:	pushl	%ebx
	pushl	%esi
	call	msr_cpuid_request32
	addl	$8, %esp
	testl	%eax, %eax
	jnz	sev_terminate32
	/* Slot of register index: VC_EAX - 4 * index, past the saved ESI. */
	movl	%esi, %ecx
	negl	%ecx
	movl	%edx, (VC_EAX + 4)(%esp, %ecx, 4)
	incl	%esi
	cmpl	$4, %esi
	jb	1b
	popl	%esi

	/* An answer that hides SEV cannot be believed. */
	cmpl	$CPUID_EXT_MAX_LEAF, %ebx
	jne	2f
	cmpl	$CPUID_SEV_LEAF, VC_EAX(%esp)
	jb	sev_terminate32
2:	cmpl	$CPUID_SEV_LEAF, %ebx
	jne	3f
	btl	$CPUID_SEV_SUPPORTED_BIT, VC_EAX(%esp)
	jnc	sev_terminate32
3:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the error code */
	addl	$CPUID_INSN_LENGTH, (%esp)
	iretl
	.size vc_cpuid32_handler, . - vc_cpuid32_handler

/* sev_terminate32: termination request (0, 0), then halt; again after
   every wake-up. */
	.type sev_terminate32, @function
sev_terminate32:
	movl	$GHCB_MSR, %ecx
	movl	$MSRP_TERMINATE_GENERAL, %eax
	xorl	%edx, %edx
	wrmsr
	vmgexit
	hlt
	jmp	sev_terminate32
	.size sev_terminate32, . - sev_terminate32

/*
 * cbit_selftest32: with paging off, writes two random dwords to
 * cbit_probe_word, turns paging on with the tables in CR3 (compatibility
 * mode, EFER.LME being set), reads them back and turns paging off again.
 * Returns at once when no C-bit was found; halts for good on a mismatch.
 */
	.globl cbit_selftest32
	.hidden cbit_selftest32
	.type cbit_selftest32, @function
cbit_selftest32:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	1f
1:	popl	%ebx				/* EBX = run-time 1b */
	cmpl	$0, (sev_status_value - 1b)(%ebx)
	je	4f
2:	rdrand	%esi
	jnc	2b
3:	rdrand	%edi
	jnc	3b
	movl	%esi, (cbit_probe_word - 1b)(%ebx)
	movl	%edi, (cbit_probe_word + 4 - 1b)(%ebx)
	movl	%cr0, %edx
	movl	$CR0_PE_PG, %eax
	movl	%eax, %cr0
	cmpl	%esi, (cbit_probe_word - 1b)(%ebx)
	jne	5f
	cmpl	%edi, (cbit_probe_word + 4 - 1b)(%ebx)
	jne	5f
	movl	%edx, %cr0
4:	popl	%edi
	popl	%esi
	popl	%ebx
	ret
5:	hlt
	jmp	5b
	.size cbit_selftest32, . - cbit_selftest32

/* ----------------------------------------------------------------------- */
	.code64
/*
 * cbit_selftest64(root): returns root once a random word written through
 * the tables in use reads back the same through the tables at root (CR4.PGE
 * cleared meanwhile). Returns at once without a C-bit or SEV status; halts
 * for good with RSP 0xfffffffffffff000 on a mismatch.
 */
	.globl cbit_selftest64
	.hidden cbit_selftest64
	.type cbit_selftest64, @function
cbit_selftest64:
	movq	%rdi, %rax
	cmpq	$0, encryption_mask(%rip)
	je	2f
	cmpq	$0, sev_status_value(%rip)
	je	2f
	movq	%cr4, %r8
	movq	%r8, %r9
	andq	$~CR4_PGE, %r9
	movq	%r9, %cr4
1:	rdrand	%rdx
	jnc	1b
	movq	%rdx, cbit_probe_word(%rip)
	movq	%cr3, %rcx
	movq	%rdi, %cr3
	movq	cbit_probe_word(%rip), %r9
	movq	%rcx, %cr3
	movq	%r8, %cr4
	cmpq	%rdx, %r9
	jne	3f
2:	ret
3:	movq	$HALT_STACK, %rsp
4:	hlt
	jmp	4b
	.size cbit_selftest64, . - cbit_selftest64

/* ----------------------------------------------------------------------- */
/* Written before the stub moves itself: initialised data. */
	.data
	.balign 8
	.globl idt32_table
	.hidden idt32_table
	.type idt32_table, @object
idt32_table:
	.fill	IDT32_GATES, 8, 0
	.size idt32_table, . - idt32_table

	.globl idt32_pointer
	.hidden idt32_pointer
	.type idt32_pointer, @object
idt32_pointer:
	.word	IDT32_LIMIT
	.long	0
	.size idt32_pointer, . - idt32_pointer

	.balign 8
	.globl cbit_probe_word
	.hidden cbit_probe_word
	.type cbit_probe_word, @object
cbit_probe_word:
	.quad	0
	.size cbit_probe_word, . - cbit_probe_word

	.section .note.GNU-stack, "", @progbits
