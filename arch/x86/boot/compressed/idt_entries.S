/*
 * Exception entry stubs of the stub's interrupt table. Each saves the
 * general registers as a pt_regs frame on the interrupted stack, calls its
 * handler with (frame, error code), restores the registers from the frame
 * (so a handler's changes take effect), drops the error code and returns
 * with IRETQ. The processor pushes an error code for #PF and #VC; the NMI
 * stub pushes a zero one so every frame looks alike.
 */

	.text
	.code64

.macro EXCEPTION_ENTRY name, handler, push_error_code
	.globl \name
	.hidden \name
	.type \name, @function
	.balign 16
\name:
	.if \push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi
	call	\handler
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

EXCEPTION_ENTRY pf_entry_stub, on_boot_page_fault, 0
EXCEPTION_ENTRY nmi_entry_stub, count_early_nmi, 1
EXCEPTION_ENTRY vc_entry_stub_first, first_vc_cpuid_handler, 0
EXCEPTION_ENTRY vc_entry_stub_full, stub_vc_handler, 0

	.section .note.GNU-stack, "", @progbits
