/* Indirect-branch and return thunks the modules call: plain jumps and
   returns in this process. */
	.text
.macro thunk reg
	.globl kcore___x86_indirect_thunk_\reg
	.type kcore___x86_indirect_thunk_\reg, @function
kcore___x86_indirect_thunk_\reg:
	jmp *%\reg
	.size kcore___x86_indirect_thunk_\reg, .-kcore___x86_indirect_thunk_\reg
.endm
	thunk rax
	thunk rbx
	thunk rcx
	thunk rdx
	thunk rsi
	thunk rdi
	thunk rbp
	thunk r8
	thunk r9
	thunk r10
	thunk r11
	thunk r12
	thunk r13
	thunk r14
	thunk r15

	.globl kcore___x86_return_thunk
	.type kcore___x86_return_thunk, @function
kcore___x86_return_thunk:
	ret
	.size kcore___x86_return_thunk, .-kcore___x86_return_thunk
	.section .note.GNU-stack,"",@progbits
