/*
 * Calls into 32-bit firmware from long mode, and the way back.
 *
 * thunk_to_ia32_firmware(u32 function, u32 a1, ..., u32 a8) (System V:
 *   EDI, ESI, EDX, ECX, R8D, R9D, then the low halves of three stack
 *   slots): far call, with 32-bit operand size, through ia32_gate_pointer
 *   into ia32_call_gate, which runs in the firmware's 32-bit code segment.
 *   Returns the firmware's 32-bit result in EAX.
 * ia32_call_gate: pushes the eight arguments for the UEFI IA32 convention,
 *   leaves long mode (paging off, EFER.LME off), calls the function, turns
 *   long mode back on with interrupts disabled and returns to 64-bit code.
 * reenter_long_mode: 32-bit routine; PAE, EFER.LME, interrupts off, paging
 *   on. The processor is then in compatibility mode on the page tables in
 *   CR3. Clobbers EAX, ECX and EDX.
 *
 * 32-bit code neither sees nor keeps the upper halves of the registers, and
 * R8 to R15 do not survive the trip either: the thunk saves RBX, RBP and
 * R12 to R15 whole on its stack and restores them from there.
 */

#define CR0_PG_BIT		31
#define CR4_PAE_BIT		5
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8

	.text
	.code64
	.globl thunk_to_ia32_firmware
	.hidden thunk_to_ia32_firmware
	.type thunk_to_ia32_firmware, @function
thunk_to_ia32_firmware:
	pushq	%rbp
	movq	%rsp, %rbp		/* 16(%rbp): arguments 6 to 8 */
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%r8d, %eax		/* argument 4 */
	movl	%r9d, %ebx		/* argument 5 */
	lcall	*ia32_gate_pointer(%rip)
	/* Back in 64-bit mode: the stack lies below 4 GiB. */
	movl	%esp, %esp
	movl	%eax, %eax
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size thunk_to_ia32_firmware, . - thunk_to_ia32_firmware

	.code32
	.globl ia32_call_gate
	.hidden ia32_call_gate
	.type ia32_call_gate, @function
ia32_call_gate:
	/* EDI function, ESI, EDX, ECX, EAX, EBX arguments 1 to 5, EBP the
	   thunk's frame; [esp] return offset, [esp + 4] 64-bit selector. */
	pushl	32(%ebp)
	pushl	24(%ebp)
	pushl	16(%ebp)
	pushl	%ebx
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%esi

	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	call	*%edi
	movl	%eax, %esi		/* the firmware keeps ESI for us */
	call	reenter_long_mode
	addl	$32, %esp
	movl	%esi, %eax
	lret
	.size ia32_call_gate, . - ia32_call_gate

	.globl reenter_long_mode
	.hidden reenter_long_mode
	.type reenter_long_mode, @function
reenter_long_mode:
	movl	%cr4, %eax
	btsl	$CR4_PAE_BIT, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	ret
	.size reenter_long_mode, . - reenter_long_mode

/*
 * The far pointer to the gate: u32 offset, u16 code selector. In the file
 * the offset is the gate's distance from this pointer; ia32_to_long_mode
 * adds the pointer's run-time address and stores the firmware's selector.
 */
	.data
	.balign 8
	.globl ia32_gate_pointer
	.hidden ia32_gate_pointer
	.type ia32_gate_pointer, @object
ia32_gate_pointer:
	.long	ia32_call_gate - ia32_gate_pointer
	.word	0
	.size ia32_gate_pointer, . - ia32_gate_pointer

	.section .note.GNU-stack, "", @progbits
