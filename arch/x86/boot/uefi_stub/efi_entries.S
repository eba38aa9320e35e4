/*
 * The UEFI entries of the image. All four end in efi_stub_entry(handle,
 * system table, boot_params or null) in 64-bit mode:
 *
 * pe_entry_point: the PE32+ entry, called by 64-bit firmware (RCX image
 *   handle, RDX system table).
 * handover64_entry / handover32_entry: called by a boot loader with its own
 *   boot_params, exactly 0x200 apart (handover_offset names the 32-bit
 *   one). The 64-bit one takes RDI handle, RSI system table, RDX
 *   boot_params; the 32-bit one the same three on the stack above its
 *   return address. Both clear the zero-initialised data first (the loader
 *   may have left anything there); the PE entries leave it as the PE loader
 *   provides it, zero.
 * ia32_pe_entry_point: named by the .compat table, called by 32-bit
 *   firmware with the image handle and the system table on the stack. It
 *   gives EFI_UNSUPPORTED (0x80000003) back at once on a processor without
 *   long mode.
 *
 * On the two 32-bit roads ia32_to_long_mode switches the processor to long
 * mode on the image's own 4 GiB identity map and marks the firmware as
 * 32-bit; from then on every firmware call drops back to 32-bit protected
 * mode through thunk_to_ia32_firmware (ia32_firmware_thunk.S).
 *
 * A firmware descriptor table of 0x10000 bytes (limit 0xffff) leaves no
 * selector for the 64-bit code descriptor appended to its copy: both 32-bit
 * entries refuse it up front with EFI_UNSUPPORTED, before they change
 * anything.
 */

#define EFI_UNSUPPORTED_32	0x80000003

#define CPUID_EXT_MAX_LEAF	0x80000000
#define CPUID_EXT_FEATURES	0x80000001
#define CPUID_LONG_MODE_BIT	29

#define CR0_PG_BIT		31

/* The 64-bit code descriptor appended to the copy of the firmware's table:
   present, ring 0, code, 64-bit, base 0, limit 0xfffff in 4 KiB units. */
#define CODE64_DESC_LO		0x0000ffff
#define CODE64_DESC_HI		0x00af9b00
#define GDT_LIMIT_REFUSED	0xffff

/* ia32_boot_page_tables: four page directories, one page-directory-pointer
   table, one top-level table. */
#define IA32_PD_ENTRIES		2048
#define IA32_PDPT_OFFSET	0x4000
#define IA32_TOP_OFFSET		0x5000
#define IA32_TABLES_SIZE	0x6000
#define IA32_LEAF_FLAGS		0x83		/* present, writable, 2 MiB */
#define IA32_TABLE_FLAGS	0x3		/* present, writable */
#define PAGE_2M			0x200000

/*
 * refuse_unusable_gdt: jumps to \refused when the firmware's descriptor
 * table has the limit 0xffff. Clobbers EAX; the stack is as before.
 */
.macro refuse_unusable_gdt refused
	subl	$8, %esp
	sgdt	(%esp)
	movzwl	(%esp), %eax
	addl	$8, %esp
	cmpl	$GDT_LIMIT_REFUSED, %eax
	je	\refused
.endm

	.text
/* ----------------------------------------------------------------------- */
	.code64
	.globl pe_entry_point
	.hidden pe_entry_point
	.type pe_entry_point, @function
pe_entry_point:
	cld
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	andq	$~15, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size pe_entry_point, . - pe_entry_point

/* ----------------------------------------------------------------------- */
	.section .text.efi_handover, "ax"
	.code32
	.balign 16
	.globl handover32_entry
	.hidden handover32_entry
	.type handover32_entry, @function
handover32_entry:
	/* [esp] return address, then handle, system table, boot_params. */
	cld
	refuse_unusable_gdt .Lhandover32_refused

	call	1f
1:	popl	%ebp
	leal	(stub_bss_start - 1b)(%ebp), %edi
	leal	(boot_pgt_area - 1b)(%ebp), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl

	movl	12(%esp), %esi		/* boot_params */
	addl	$4, %esp		/* never returns from here on */
	jmp	ia32_to_long_mode

.Lhandover32_refused:
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size handover32_entry, . - handover32_entry

	/* The assembler refuses to move .org backwards: the 32-bit entry's
	   code must fit in front of the 64-bit one. */
	.code64
	.org handover32_entry + 0x200
	.globl handover64_entry
	.hidden handover64_entry
	.type handover64_entry, @function
handover64_entry:
	jmp	handover64_body
	.size handover64_entry, . - handover64_entry


/* ----------------------------------------------------------------------- */
	.text
	.code64
	.type handover64_body, @function
handover64_body:
	cld
	movq	%rdi, %r8		/* handle */
	movq	%rdx, %r9		/* boot_params */
	leaq	stub_bss_start(%rip), %rdi
	leaq	boot_pgt_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	movq	%r8, %rdi
	movq	%r9, %rdx
	andq	$~15, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size handover64_body, . - handover64_body

/* ----------------------------------------------------------------------- */
	.code32
	.globl ia32_pe_entry_point
	.hidden ia32_pe_entry_point
	.type ia32_pe_entry_point, @function
ia32_pe_entry_point:
	/* [esp] return address, then handle, system table. Up to the jump
	   into ia32_to_long_mode, EBX, ESI, EDI and EBP keep the firmware's
	   values and nothing in memory changes. */
	pushl	%ebx
	movl	$CPUID_EXT_MAX_LEAF, %eax
	cpuid
	cmpl	$CPUID_EXT_FEATURES, %eax
	jb	.Lno_long_mode
	movl	$CPUID_EXT_FEATURES, %eax
	cpuid
	btl	$CPUID_LONG_MODE_BIT, %edx
	jnc	.Lno_long_mode
	popl	%ebx
	refuse_unusable_gdt .Lia32_refused

	addl	$4, %esp		/* never returns from here on */
	xorl	%esi, %esi		/* no boot_params */
	jmp	ia32_to_long_mode

.Lno_long_mode:
	popl	%ebx
.Lia32_refused:
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size ia32_pe_entry_point, . - ia32_pe_entry_point

/*
 * ia32_to_long_mode: 32-bit protected mode, [esp] image handle, [esp + 4]
 * system table, ESI boot_params or 0. Never returns: ends in
 * efi_stub_entry in 64-bit mode with interrupts disabled.
 */
	.type ia32_to_long_mode, @function
ia32_to_long_mode:
	cld
	movl	%esp, %ebx		/* EBX = the entry arguments */
	call	1f
1:	popl	%ebp			/* EBP = run-time address of 1b */

	/* The firmware's table: ECX = (limit + 1) rounded down to 8 bytes,
	   EDX = its base. */
	subl	$8, %esp
	sgdt	(%esp)
	movzwl	(%esp), %ecx
	movl	2(%esp), %edx
	addl	$8, %esp
	incl	%ecx
	andl	$~7, %ecx

	/* EDI = the copy: below the arguments, room for the copy and the new
	   descriptor, 16-byte aligned. Below it the register image for LGDT
	   (new limit, copy) and the new selector (the copy's size). */
	movl	%ebx, %edi
	subl	%ecx, %edi
	subl	$8, %edi
	andl	$~15, %edi
	movl	%edi, %esp
	pushw	%cx
	pushl	%edi
	leal	7(%ecx), %eax
	pushw	%ax

	movl	$CODE64_DESC_LO, (%edi, %ecx)
	movl	$CODE64_DESC_HI, 4(%edi, %ecx)
	pushl	%esi
	movl	%edx, %esi
	rep movsb
	popl	%esi
	lgdt	(%esp)

	movb	$0, (firmware_is_64bit - 1b)(%ebp)

	/* The gate pointer holds its distance to the gate: make it absolute
	   and give it the firmware's code selector. */
	leal	(ia32_gate_pointer - 1b)(%ebp), %eax
	addl	%eax, (%eax)
	movw	%cs, 4(%eax)

	/* Paging off, if the firmware had it on. */
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0

	/* The 4 GiB identity map of 2 MiB pages. Only the low halves of the
	   entries are written: the area is zero-initialised. */
	leal	(ia32_boot_page_tables - 1b)(%ebp), %edi
	movl	$IA32_LEAF_FLAGS, %eax
	xorl	%ecx, %ecx
2:	movl	%eax, (%edi, %ecx, 8)
	addl	$PAGE_2M, %eax
	incl	%ecx
	cmpl	$IA32_PD_ENTRIES, %ecx
	jb	2b
	leal	IA32_TABLE_FLAGS(%edi), %eax
	xorl	%ecx, %ecx
3:	movl	%eax, IA32_PDPT_OFFSET(%edi, %ecx, 8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	3b
	leal	(IA32_PDPT_OFFSET + IA32_TABLE_FLAGS)(%edi), %eax
	movl	%eax, IA32_TOP_OFFSET(%edi)
	leal	IA32_TOP_OFFSET(%edi), %eax
	movl	%eax, %cr3

	call	reenter_long_mode	/* compatibility mode, interrupts off */

	/* efi_stub_entry(handle, system table, boot_params): the far jump
	   takes its offset from the base slot of the register image (no
	   longer needed) and the new selector after it. ESP is now 8 bytes
	   below a 16-byte boundary, as after a call. */
	movl	%esi, %edx
	movl	4(%ebx), %esi
	movl	(%ebx), %edi
	leal	(efi_entry_from_ia32 - 1b)(%ebp), %eax
	movl	%eax, 2(%esp)
	ljmpl	*2(%esp)
	.size ia32_to_long_mode, . - ia32_to_long_mode

/* 64-bit mode: the upper halves of the registers are not defined after the
   switch. Everything lies below 4 GiB on this road. */
	.code64
	.type efi_entry_from_ia32, @function
efi_entry_from_ia32:
	movl	%esp, %esp
	movl	%edi, %edi
	movl	%esi, %esi
	movl	%edx, %edx
	jmp	efi_stub_entry
	.size efi_entry_from_ia32, . - efi_entry_from_ia32

/* ----------------------------------------------------------------------- */
/* The 32-bit roads' page tables: the last 24 KiB of the zero-initialised
   data, right in front of the page-table area (the linker script places
   this section and checks where it ends). */
	.section .bss_ia32_page_tables, "aw", @nobits
	.balign 4096
	.globl ia32_boot_page_tables
	.hidden ia32_boot_page_tables
	.type ia32_boot_page_tables, @object
ia32_boot_page_tables:
	.skip	IA32_TABLES_SIZE
	.size ia32_boot_page_tables, IA32_TABLES_SIZE

	.section .note.GNU-stack, "", @progbits
