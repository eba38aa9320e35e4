/*
 * Enters an exception entry stub the way the processor does: an interrupt
 * frame (SS, RSP, RFLAGS, CS, RIP) on a 16-byte aligned stack, optionally
 * an error code, the general registers loaded from a table, then a jump to
 * the stub. When the stub's IRETQ comes back, the registers are stored
 * into the same table.
 *
 * void fake_exception(void (*stub)(), u64 error_code, int push_error_code,
 *                     u64 registers[15]);   // pt_regs order, r15 first
 */
	.text
	.globl fake_exception
	.type fake_exception, @function
fake_exception:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, saved_rsp(%rip)
	movq	%rcx, saved_table(%rip)
	movq	%rdi, stub_target(%rip)

	andq	$-16, %rsp
	movq	%rsp, %rax
	xorl	%r8d, %r8d
	movw	%ss, %r8w
	pushq	%r8		/* SS */
	pushq	%rax		/* RSP */
	pushfq			/* RFLAGS */
	xorl	%r8d, %r8d
	movw	%cs, %r8w
	pushq	%r8		/* CS */
	leaq	.Lback(%rip), %r8
	pushq	%r8		/* RIP */
	testl	%edx, %edx
	jz	1f
	pushq	%rsi		/* error code */
1:
	movq	saved_table(%rip), %rax
	movq	0(%rax), %r15
	movq	8(%rax), %r14
	movq	16(%rax), %r13
	movq	24(%rax), %r12
	movq	32(%rax), %rbp
	movq	40(%rax), %rbx
	movq	48(%rax), %r11
	movq	56(%rax), %r10
	movq	64(%rax), %r9
	movq	72(%rax), %r8
	movq	88(%rax), %rcx
	movq	96(%rax), %rdx
	movq	104(%rax), %rsi
	movq	112(%rax), %rdi
	movq	80(%rax), %rax
	jmp	*stub_target(%rip)

.Lback:
	pushq	%rax
	movq	saved_table(%rip), %rax
	movq	%r15, 0(%rax)
	movq	%r14, 8(%rax)
	movq	%r13, 16(%rax)
	movq	%r12, 24(%rax)
	movq	%rbp, 32(%rax)
	movq	%rbx, 40(%rax)
	movq	%r11, 48(%rax)
	movq	%r10, 56(%rax)
	movq	%r9, 64(%rax)
	movq	%r8, 72(%rax)
	movq	%rcx, 88(%rax)
	movq	%rdx, 96(%rax)
	movq	%rsi, 104(%rax)
	movq	%rdi, 112(%rax)
	popq	%rcx
	movq	%rcx, 80(%rax)
	movq	saved_rsp(%rip), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	retq
	.size fake_exception, . - fake_exception

	.bss
	.balign 8
saved_rsp:	.quad 0
saved_table:	.quad 0
stub_target:	.quad 0

	.section .note.GNU-stack, "", @progbits
