/* Room for kernel_info, the boot-loader-only record the image builder
   writes ("KToP" and its sizes). Its offset goes into kernel_info_offset. */
	.section .rodata.kernel_info, "a"
	.balign 16
	.globl kernel_info
	.hidden kernel_info
	.type kernel_info, @object
kernel_info:
	.skip 16
	.size kernel_info, 16
	.section .note.GNU-stack, "", @progbits
