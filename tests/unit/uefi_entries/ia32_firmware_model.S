/*
 * Code run inside the CPU emulator around the image's UEFI entries (never
 * on the host: it lies in read-only data and is copied into the emulated
 * machine at FW_CODE). Absolute addresses below are the emulated machine's
 * layout (uefi_entries_emu_test.cpp).
 *
 * fw_bootstrap (64-bit, the emulator's start): turns on paging with the
 *   identity tables at FW_BOOT_TABLES, loads the firmware's descriptor
 *   table from the register image at FW_GDTR, drops to its 32-bit code
 *   segment (selector 8) and leaves long mode for plain 32-bit protected
 *   mode without paging, as 32-bit firmware runs. Then, with the data
 *   segments, stack, callee-saved registers and interrupt flag of the
 *   firmware state at FW_STATE, it jumps to the entry named there (the
 *   entry's arguments and return address are on that stack already).
 * fw_return (32-bit): where an entry returns to.
 * fw_function (32-bit, UEFI IA32 convention): a firmware function. It
 *   records its eight arguments, CR0, EFER and its stack pointer at
 *   FW_RECORD, overwrites EBX, ESI and EDI (whose upper halves 32-bit code
 *   does not keep) before restoring them, turns interrupts on, and returns
 *   the status found at FW_RECORD + 0x2c.
 * fw_thunk_return (64-bit): where the thunk returns to.
 */
#define FW_CODE		0x8000
#define FW_BOOT_TABLES	0x3000
#define FW_GDTR		0x7f00
#define FW_STATE	0x7f10
#define FW_RECORD	0x7000

	.section .rodata.ia32_firmware_model, "a"
	.globl fw_model_start
fw_model_start:

	.code64
	.globl fw_bootstrap
fw_bootstrap:
	movl	$0x20, %eax
	movq	%rax, %cr4
	movl	$FW_BOOT_TABLES, %eax
	movq	%rax, %cr3
	movq	%cr0, %rax
	btsl	$31, %eax
	movq	%rax, %cr0
	lgdt	FW_GDTR
	pushq	$0x08
	pushq	$(FW_CODE + (1f - fw_model_start))
	lretq
	.code32
1:	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	$0xc0000080, %ecx
	rdmsr
	btrl	$8, %eax
	wrmsr
	movl	%cr4, %eax
	btrl	$5, %eax
	movl	%eax, %cr4
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	movl	FW_STATE + 0, %esp
	movl	FW_STATE + 4, %ebx
	movl	FW_STATE + 8, %esi
	movl	FW_STATE + 12, %edi
	movl	FW_STATE + 16, %ebp
	sti
	jmp	*FW_STATE + 20

	.globl fw_return
fw_return:
	hlt

	.globl fw_function
fw_function:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	8(%ebp), %eax
	movl	%eax, FW_RECORD + 0
	movl	12(%ebp), %eax
	movl	%eax, FW_RECORD + 4
	movl	16(%ebp), %eax
	movl	%eax, FW_RECORD + 8
	movl	20(%ebp), %eax
	movl	%eax, FW_RECORD + 12
	movl	24(%ebp), %eax
	movl	%eax, FW_RECORD + 16
	movl	28(%ebp), %eax
	movl	%eax, FW_RECORD + 20
	movl	32(%ebp), %eax
	movl	%eax, FW_RECORD + 24
	movl	36(%ebp), %eax
	movl	%eax, FW_RECORD + 28
	movl	%cr0, %eax
	movl	%eax, FW_RECORD + 32
	movl	$0xc0000080, %ecx
	rdmsr
	movl	%eax, FW_RECORD + 36
	leal	4(%ebp), %eax		/* the stack pointer at the call */
	movl	%eax, FW_RECORD + 40
	movl	$0xdeadbeef, %ebx
	movl	$0xdeadbeef, %esi
	movl	$0xdeadbeef, %edi
	sti
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	movl	FW_RECORD + 44, %eax
	ret

	.code64
	.globl fw_thunk_return
fw_thunk_return:
	hlt

	.globl fw_model_end
fw_model_end:

	.section .note.GNU-stack, "", @progbits
