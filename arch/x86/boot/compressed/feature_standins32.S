/*
 * Stand-ins for the 32-bit confidential-guest routines of the 32-bit entry,
 * answering as a machine without memory encryption would: no #VC table is
 * needed, there is no encryption bit, and so nothing to self-test. Each
 * moves out of this file when its real implementation arrives.
 *
 * Calling convention (the 32-bit entry's): result in EAX; EBX, ESI, EDI,
 * EBP and ESP preserved.
 */
	.text
	.code32

/* install_idt32: no #VC can occur without SEV-ES; the loader's table stays. */
	.globl install_idt32
	.hidden install_idt32
	.type install_idt32, @function
install_idt32:
	ret
	.size install_idt32, . - install_idt32

/* query_cbit_position: 0, not an SEV guest. */
	.globl query_cbit_position
	.hidden query_cbit_position
	.type query_cbit_position, @function
query_cbit_position:
	xorl	%eax, %eax
	ret
	.size query_cbit_position, . - query_cbit_position

/* cbit_selftest32: nothing to test without an encryption bit. */
	.globl cbit_selftest32
	.hidden cbit_selftest32
	.type cbit_selftest32, @function
cbit_selftest32:
	ret
	.size cbit_selftest32, . - cbit_selftest32

	.section .note.GNU-stack, "", @progbits
