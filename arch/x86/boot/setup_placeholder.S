/*
 * Placeholder real-mode setup, to be replaced by the real one: the header's
 * jump lands here, and it halts.
 */
	.section .setup.entry, "ax"
	.code16
	.globl setup_start
setup_start:
	cli
1:	hlt
	jmp 1b
	.section .note.GNU-stack, "", @progbits
