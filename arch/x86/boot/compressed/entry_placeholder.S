/*
 * Placeholder entries of the protected-mode image, to be replaced when the
 * real entries are written. Every symbol here is weak, so a real definition
 * elsewhere takes over (the boot-protocol entries are image_entries.S).
 * Until then the handover entries halt, and the PE entries give the
 * firmware EFI_UNSUPPORTED back.
 */
	.text
	.code64
	.balign 16
	.weak pe_entry_point
	.type pe_entry_point, @function
pe_entry_point:
	movabs $0x8000000000000003, %rax
	ret

	.code32
	.balign 16
	.weak ia32_pe_entry_point
	.type ia32_pe_entry_point, @function
ia32_pe_entry_point:
	movl $0x80000003, %eax
	ret

	/* The 32-bit handover entry; the 64-bit one lies 512 bytes further. */
	.balign 16
	.weak handover32_entry
	.type handover32_entry, @function
handover32_entry:
	cli
3:	hlt
	jmp 3b
	.code64
	.org handover32_entry + 0x200
	.weak handover64_entry
	.type handover64_entry, @function
handover64_entry:
	cli
4:	hlt
	jmp 4b

	.section .note.GNU-stack, "", @progbits
