// The third test module: what the loader's layout gives sections without
// bytes. Pointers in .data to a zero-length array in a section of its own,
// to one in an empty section with an alignment of 64 that follows a
// section of one byte, to the one-past-end marker of a page-sized zeroed
// section that holds the module's last bytes, and to the marker of an
// empty section after that page.
#include "kcore/module.h"

extern "C" {
__attribute__((section(".data.empty"))) char empty_arr[0];
extern char empty_aligned[], odd_byte[];
extern char page_start[], page_stop[], tail_mark[];
}

// One block, so that the byte's section comes right before the empty one
// in the object and in the module: where the byte ends, the empty section
// is off its alignment.
asm(".pushsection .data.odd,\"aw\",@progbits\n"
    ".globl odd_byte\n"
    "odd_byte:\n"
    ".byte 1\n"
    ".section .data.empty64,\"aw\",@progbits\n"
    ".p2align 6\n"
    ".globl empty_aligned\n"
    "empty_aligned:\n"
    ".popsection\n");

// The page and its markers, after every other allocated section (the
// linker places sections it has no rule for after those it has).
asm(".pushsection .tail.page,\"aw\",@nobits\n"
    ".p2align 12\n"
    ".globl page_start\n"
    "page_start:\n"
    ".skip 4096\n"
    ".globl page_stop\n"
    "page_stop:\n"
    ".section .tail.empty,\"aw\",@nobits\n"
    ".globl tail_mark\n"
    "tail_mark:\n"
    ".popsection\n");

extern "C" {
char* p_empty = empty_arr;
char* p_empty_aligned = empty_aligned;
char* p_page_stop = page_stop;
char* p_tail = tail_mark;
}

MODULE_INFO_BLOCK(MODINFO("license", "GPL")
                      MODINFO("description",
                              "Module host test module with empty sections")
                          MODINFO("depends", "") MODINFO("intree", "Y")
                              MODINFO("name", "testmod3")
                                  MODINFO("retpoline", "Y")
                                      MODINFO("vermagic", KCORE_VERMAGIC));
MODULE_RECORD_LIBRARY(testmod3);
