/*
 * intcall(int_no, in, out): one BIOS interrupt with a full register image.
 * regparm(3): AL = interrupt number, EDX = in, ECX = out (may be 0).
 * The record is popped into the registers, the interrupt runs, and every
 * register is pushed back into *out. The interrupt flag stays the
 * caller's: it replaces the record's IF for the call, and the caller's
 * EFLAGS are restored on return. DS = ES = SS on entry and on return.
 */
	.code16
	.section .text.intcall, "ax"
	.globl intcall
	.type intcall, @function
intcall:
	/* Patch the interrupt number; the jump flushes the prefetch queue. */
	cmpb %al, .Lint_no
	je 1f
	movb %al, .Lint_no
	jmp 1f
1:
	pushfl
	pushal
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	/* Copy the 44-byte record onto the stack. */
	subw $44, %sp
	movw %dx, %si
	movw %sp, %di
	movw $11, %cx
	rep movsl
	/* The caller's IF (saved EFLAGS at 84) replaces the record's. */
	movl 84(%esp), %eax
	andl $0x200, %eax
	andl $0xfffffdff, 40(%esp)
	orl %eax, 40(%esp)
	popal
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popfl
	.byte 0xcd		/* int $imm8 */
.Lint_no:
	.byte 0
	/* The results, in the record's order. */
	pushfl
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	pushal
	movw %ss, %ax
	movw %ax, %ds
	movw %ax, %es
	cld
	/* out: the caller's ECX in the saved registers. */
	movl 76(%esp), %edi
	testw %di, %di
	jz 2f
	movw %sp, %si
	movw $11, %cx
	rep movsl
2:
	addw $44, %sp
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popal
	popfl
	retl
	.size intcall, . - intcall

	.section .note.GNU-stack, "", @progbits
