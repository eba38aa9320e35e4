/*
 * Placeholder entries of the protected-mode image, to be replaced when the
 * real entries are written. Every symbol here is weak, so a real definition
 * elsewhere takes over; the boot-protocol entries sit at their fixed places
 * (offsets 0 and 0x200 of .head.text, which the image's linker script puts
 * first). Until then the boot-protocol and handover entries halt, and the
 * PE entries give the firmware EFI_UNSUPPORTED back.
 */
	.section .head.text, "ax"
	.code32
	.weak image_entry32
	.type image_entry32, @function
image_entry32:
	cli
1:	hlt
	jmp 1b

	.code64
	.org 0x200
	.weak image_entry64
	.type image_entry64, @function
image_entry64:
	cli
2:	hlt
	jmp 2b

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
