/*
 * A minimal BIOS boot loader for the boot tests: loads the image that
 * follows it on the disk (setup at 0x8000:0, protected-mode image at
 * 0x100000), poisons the setup segment above the setup's end, fills in the
 * header, and enters the setup with SS different from DS. The test sets
 * the parameter block at offset 0x1c0: loadflags to add, the old
 * command-line protocol instead of cmd_line_ptr, heap_end_ptr, and whether
 * to close the A20 gate before entering the setup. At 0x1c8 it holds a
 * code32_start hook for a test that points the image's field at it.
 */
	.code16
	.section .text
	.globl start
start:
	cli
	xorw %ax, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	movw $0x7c00, %sp
	sti
	ljmp $0, $1f
1:	movb %dl, drive

	/* The setup: 40 sectors from LBA 1 to 0x8000:0. */
	movw $dap, %si
	movb $0x42, %ah
	movb drive, %dl
	int $0x13
	jc fail

	/* The protected-mode image, 64 sectors at a time through 0x2000:0. */
	movw $0x8000, %ax
	movw %ax, %fs
	movl %fs:0x1f4, %eax		/* syssize, 16-byte units */
	addl $31, %eax
	shrl $5, %eax			/* sectors */
	movl %eax, remaining
	movl $41, dap_lba
	movw $0x2000, dap_seg
	movw $64, dap_count
2:	cmpl $0, remaining
	je 3f
	movw $dap, %si
	movb $0x42, %ah
	movb drive, %dl
	int $0x13
	jc fail
	/* Copy 32 KiB to the destination with INT 15h AH=87h. */
	movl dest, %eax
	movw %ax, gdt_dst + 2
	shrl $16, %eax
	movb %al, gdt_dst + 4
	movb %ah, gdt_dst + 7
	pushw %ds
	popw %es
	movw $gdt, %si
	movw $0x4000, %cx
	movb $0x87, %ah
	int $0x15
	jc fail
	addl $0x8000, dest
	addl $64, dap_lba
	subl $64, remaining
	jg 2b
3:
	/* Poison the setup segment from the setup's end up. */
	movw $0x8000, %ax
	movw %ax, %es
	movw $0x5a00, %di
	movw $(0x10000 - 0x5a00) / 2, %cx
	movw $0xaaaa, %ax
	cld
	rep stosw

	/* The header. */
	movb $0xff, %es:0x210		/* type_of_loader */
	movb params_loadflags, %al
	orb %al, %es:0x211
	movw params_heap_end_ptr, %ax
	movw %ax, %es:0x224
	cmpb $0, params_old_protocol
	jne 5f
	movl $0x60000, %es:0x228	/* cmd_line_ptr */
	/* The command line at 0x6000:0. */
	movw $0x6000, %ax
	xorw %di, %di
	jmp 6f
	/* The old protocol: magic and offset at 0x20, the line at 0x9000:0x8000
	   (an offset at or above setup_move_size). */
5:	movw $0xa33f, %es:0x20
	movw $0x8000, %es:0x22
	movl $0, %es:0x228
	movw $0x9000, %ax
	movw $0x8000, %di
6:	movw %ax, %es
	movw $cmdline, %si
4:	lodsb
	stosb
	testb %al, %al
	jnz 4b

	/* Close the A20 gate (system control port A) when asked. */
	cmpb $0, %cs:params_close_a20
	je 7f
	inb $0x92, %al
	andb $0xfc, %al
	outb %al, $0x92
7:
	cli
	movw $0x8000, %ax
	movw %ax, %ds
	movw %ax, %es
	movw $0x7000, %ax
	movw %ax, %ss
	movw $0xfff0, %sp
	sti
	ljmp $0x8020, $0

fail:
	hlt
	jmp fail

	.balign 4
dap:	.byte 16, 0
dap_count:
	.word 40
	.word 0
dap_seg:
	.word 0x8000
dap_lba:
	.long 1, 0
remaining:
	.long 0
dest:	.long 0x100000
drive:	.byte 0

	.balign 8
gdt:	.quad 0, 0
gdt_src:
	.word 0xffff, 0x0000
	.byte 0x02, 0x93, 0x00, 0x00	/* 0x20000 */
gdt_dst:
	.word 0xffff, 0x0000
	.byte 0x10, 0x93, 0x00, 0x00
	.quad 0, 0

cmdline:
	.asciz "earlyprintk=serial,ttyS0,115200 edd=on"

	.org 0x1c0
params_loadflags:
	.byte 0x80
params_old_protocol:
	.byte 0
params_heap_end_ptr:
	.word 0x7e00
params_close_a20:
	.byte 0

/* A loader's hook for code32_start (the test points the field at it, at
   0x7dc8): in flat 32-bit protected mode it goes on to the image at
   0x100000, ESI (boot_params) untouched. */
	.org 0x1c8
	.code32
	movl $0x100000, %eax
	jmp *%eax
	.code16
	.org 0x1fe
	.byte 0x55, 0xaa
