/*
 * The setup's entry: the header's jump lands here (offset 0x26c) with DS
 * set to the segment of the image's first byte. Normalise the segments and
 * the stack, check that the whole setup was loaded, clear the
 * zero-initialised data and run the main flow.
 */
	.code16
	.section .setup.entry, "ax"
	.globl setup_start
	.type setup_start, @function
setup_start:
	movw %ds, %ax
	movw %ax, %es
	cld

	/* Stack: the loader's when SS = DS, else above the heap end. */
	movw %ss, %dx
	cmpw %ax, %dx
	movw %sp, %dx
	je 2f
	movw $setup_end, %dx
	testb $0x80, 0x211		/* loadflags: LOADFLAG_HEAP_VALID */
	jz 1f
	movw 0x224, %dx			/* heap_end_ptr */
1:	addw $0x400, %dx		/* the stack's size */
	jnc 2f
	xorw %dx, %dx			/* past 0xffff */
2:	andw $~3, %dx
	jnz 3f
	movw $0xfffc, %dx
3:	movw %ax, %ss
	movzwl %dx, %esp
	sti

	/* CS = DS from here on. */
	pushw %ds
	pushw $4f
	lretw
4:
	cmpl $0x5a5aaa55, setup_signature
	jne setup_bad

	movw $setup_bss_start, %di
	movw $setup_end, %cx
	subw %di, %cx
	shrw $2, %cx
	xorl %eax, %eax
	rep stosl
	calll realmode_setup_main
5:	hlt
	jmp 5b

	/*
	 * The setup was not loaded whole: print with the BIOS teletype from
	 * here, the only code known to be present, and halt.
	 */
setup_bad:
	movw $setup_bad_message, %si
6:	lodsb
	testb %al, %al
	jz 5b
	movb $0x0e, %ah
	movw $0x0007, %bx
	movw $1, %cx
	int $0x10
	jmp 6b

setup_bad_message:
	.asciz "No setup signature found...\r\n"
	.size setup_start, . - setup_start

	.section .note.GNU-stack, "", @progbits
