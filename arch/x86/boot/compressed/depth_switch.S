/*
 * Paging-depth switch template. Never run in place: a copy is made in
 * identity-mapped memory below 4 GiB, the 32-bit target of the final far
 * jump is increased by the copy's address, and the copy is called with the
 * new root table in RDI. It drops to 32-bit compatibility mode (selector 8),
 * turns paging off, loads the new root, makes sure long mode stays enabled,
 * toggles CR4.LA57, turns paging on again and returns to 64-bit code
 * (selector 0x10) in the copy, restoring the callee-saved registers.
 */
#include "depth_switch_layout.h"

	.section .rodata.depth_switch, "a"
	.balign 16
	.globl depth_switch_stub
	.hidden depth_switch_stub
	.type depth_switch_stub, @object
depth_switch_stub:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* 32-bit code keeps only the low half of the stack pointer. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$DEPTH_SWITCH_CODE32_SELECTOR
	leaq	.Lcompat(%rip), %rax
	pushq	%rax
	lretq

.Llong_again:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
.Lcompat:
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax
	.byte	0x72, .Lefer_done - .Lefer_write	/* jc: LME already set */
.Lefer_write:
	wrmsr
.Lefer_done:
	movl	%cr4, %eax
	btcl	$12, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0
	/* ljmpl $0x10, $(.Llong_again - depth_switch_stub), patched by the copier */
	.byte	0xea
.Ljump_field:
	.long	.Llong_again - depth_switch_stub
	.word	DEPTH_SWITCH_CODE64_SELECTOR
.Lcode_end:
	.code64

	.globl depth_switch_jump_slot
	.hidden depth_switch_jump_slot
	.type depth_switch_jump_slot, @object
depth_switch_jump_slot:
	.word	.Ljump_field - depth_switch_stub
	.size depth_switch_jump_slot, 2
	/* Zero bytes up to the size a copy takes. */
	.fill	DEPTH_SWITCH_COPY_BYTES - (. - depth_switch_stub), 1, 0
	.size depth_switch_stub, DEPTH_SWITCH_COPY_BYTES

/* The copiers rely on these offsets. */
.if (.Lcode_end - depth_switch_stub) != DEPTH_SWITCH_CODE_BYTES
	.error "depth switch template: code size changed"
.endif
.if (.Ljump_field - depth_switch_stub) != DEPTH_SWITCH_JUMP_FIELD_OFFSET
	.error "depth switch template: jump field moved"
.endif
.if (.Llong_again - depth_switch_stub) != DEPTH_SWITCH_RETURN_OFFSET_BYTES
	.error "depth switch template: 64-bit return point moved"
.endif
.if (.Lcompat - depth_switch_stub) != DEPTH_SWITCH_COMPAT_OFFSET_BYTES
	.error "depth switch template: 32-bit entry moved"
.endif

	.section .note.GNU-stack, "", @progbits
