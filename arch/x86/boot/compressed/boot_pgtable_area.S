/*
 * The page-table area and the root page after it: the last 33 pages of the
 * image's memory, after the zero-initialised data and the stack. The moved
 * stub's clearing of its zero-initialised data stops in front of this
 * section, because the 32-bit entry's tables in its first pages stay in use.
 */
	.section .pgtable, "aw", @nobits
	.balign 4096
	.globl boot_pgt_area
	.hidden boot_pgt_area
	.type boot_pgt_area, @object
boot_pgt_area:
	.skip 0x20000
	.size boot_pgt_area, 0x20000

	.globl boot_root_page
	.hidden boot_root_page
	.type boot_root_page, @object
boot_root_page:
	.skip 0x1000
	.size boot_root_page, 0x1000

	.section .note.GNU-stack, "", @progbits
