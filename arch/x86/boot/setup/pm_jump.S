/*
 * The last steps into protected mode, and the far call of a loader's hook.
 */
	.code16

/*
 * protected_mode_jump(entry, boot_params_linear): regparm(3), EAX = entry,
 * EDX = linear address of boot_params. The descriptor tables are loaded.
 */
	.section .text.protected_mode_jump, "ax"
	.globl protected_mode_jump
	.type protected_mode_jump, @function
protected_mode_jump:
	movl %edx, %esi
	xorl %ebx, %ebx
	movw %cs, %bx
	shll $4, %ebx
	addl %ebx, .Lpm_target		/* the tail's linear address */
	movw $0x18, %cx			/* flat data */
	movw $0x20, %di			/* task-state segment */
	movl %cr0, %edx
	orb $1, %dl			/* PE */
	movl %edx, %cr0
	.byte 0x66, 0xea		/* ljmpl $0x10, $tail */
.Lpm_target:
	.long .Lpm32
	.word 0x10

	.code32
.Lpm32:
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %fs
	movw %cx, %gs
	movw %cx, %ss
	addl %ebx, %esp
	ltr %di
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %ebx, %ebx
	xorl %ebp, %ebp
	xorl %edi, %edi
	lldt %cx
	jmpl *%eax
	.size protected_mode_jump, . - protected_mode_jump

/*
 * realmode_call_hook(far_address): far-call seg:off = high:low half of EAX.
 * The hook is trusted to return; everything it may clobber is saved.
 */
	.code16
	.section .text.realmode_call_hook, "ax"
	.globl realmode_call_hook
	.type realmode_call_hook, @function
realmode_call_hook:
	pushal
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	movl %eax, .Lhook
	lcallw *.Lhook
	movw %ss, %ax
	movw %ax, %ds
	movw %ax, %es
	cld
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popal
	retl
	.size realmode_call_hook, . - realmode_call_hook

	.section .data.realmode_hook, "aw"
	.balign 4
.Lhook:
	.long 0

	.section .note.GNU-stack, "", @progbits
