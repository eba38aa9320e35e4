// The probe shim's C++ part, 32-bit: places the probe kernel core (given as
// a Multiboot module holding the ELF file and its relocation table, as the
// payload inflates) at a load address, relocates it to a virtual offset,
// builds boot_params and identity page tables for 0..4 GiB.
//
// Command line words: load=<hex> (physical load address, 2 MiB aligned),
// virt=<hex> (virtual offset; the relocation delta is virt - 0x1000000),
// la57 (5-level paging when the processor has it). A second module, when
// given, becomes the initrd.
//
// With image=32 or image=64 the first module is a boot image instead: its
// boot-protocol header is copied into boot_params, its protected-mode image
// loaded at load=, and it is entered at its 32-bit entry (protected mode,
// paging off) or its 64-bit entry (long mode on the identity map).
// poison fills memory from 16 MiB up to the end of the first 256 MiB (and
// above every module) with 0xcc bytes first, so that code relying on memory
// it never wrote finds garbage there.
//
// With image=32 or image=64 the first module is a boot image instead: its
// boot-protocol header is copied into boot_params, its protected-mode image
// loaded at load=, and it is entered at its 32-bit entry (protected mode,
// paging off) or its 64-bit entry (long mode on the identity map).
// poison fills memory from 16 MiB up to the end of the first 256 MiB (and
// above every module) with 0xcc bytes first, so that code relying on memory
// it never wrote finds garbage there.
#include "boot/bootparam.h"
#include "hw/types.h"

namespace {

constexpr u32 LOAD_BASE = 0x1000000;

struct MultibootInfo {
  u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr,
      syms[4], mmap_length, mmap_addr;
};
struct MultibootModule {
  u32 start, end, string, reserved;
};

alignas(4096) u64 root5[512];
alignas(4096) u64 pml4[512];
alignas(4096) u64 pdpt[512];
alignas(4096) u64 pd[4][512];
alignas(4096) boot_params bp;
alignas(16) char cmdline[256];
// A setup_data chain of two records, for the probe to walk.
struct Record {
  setup_data head;
  u32 value;
} __attribute__((packed));
Record records[2];

}  // namespace

struct shim_handoff {
  u32 root, entry, boot_params, cr4, mode32;
};
shim_handoff handoff;

namespace {

void copy_bytes(u8* to, const u8* from, u32 n) {
  if (to < from) {
    for (u32 i = 0; i < n; ++i) to[i] = from[i];
  } else {
    for (u32 i = n; i-- > 0;) to[i] = from[i];
  }
}

void zero_bytes(void* p, u32 n) {
  u8* b = static_cast<u8*>(p);
  for (u32 i = 0; i < n; ++i) b[i] = 0;
}

u32 le32(const u8* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24;
}
u64 le64(const u8* p) { return le32(p) | u64(le32(p + 4)) << 32; }

// Value of "word=<hex>" in the command line, or fallback.
u32 option_hex(const char* line, const char* word, u32 fallback) {
  for (const char* p = line; *p; ++p) {
    if (p != line && p[-1] != ' ') continue;
    const char* w = word;
    const char* q = p;
    while (*w && *q == *w) ++w, ++q;
    if (*w || *q != '=') continue;
    ++q;
    if (q[0] == '0' && q[1] == 'x') q += 2;
    u32 v = 0;
    for (; *q && *q != ' '; ++q) {
      char c = *q;
      v = v * 16 + u32(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  return fallback;
}

bool has_word(const char* line, const char* word) {
  for (const char* p = line; *p; ++p) {
    if (p != line && p[-1] != ' ') continue;
    const char* w = word;
    const char* q = p;
    while (*w && *q == *w) ++w, ++q;
    if (!*w && (*q == ' ' || !*q)) return true;
  }
  return false;
}

[[noreturn]] void halt() {
  for (;;) asm volatile("cli; hlt");
}

// Places the probe as the unpacker does (segments to load + p_paddr - base,
// then the relocation table applied for the virtual offset) and returns its
// entry.
u32 place_probe(const MultibootModule& mod, u32 load, u32 virt) {
  const u64 delta = u64(virt) - LOAD_BASE;
  const u8* elf = reinterpret_cast<const u8*>(mod.start);
  u8* out = reinterpret_cast<u8*>(load);
  const u32 phoff = u32(le64(elf + 0x20));
  const u32 phnum = elf[0x38] | elf[0x39] << 8;
  for (u32 n = 0; n < phnum; ++n) {
    const u8* ph = elf + phoff + n * 56;
    if (le32(ph) != 1) continue;
    copy_bytes(out + (u32(le64(ph + 24)) - LOAD_BASE), elf + u32(le64(ph + 8)),
               u32(le64(ph + 32)));
  }
  // The relocation table from its end: the 32-bit run, then the 64-bit run,
  // each ended by a zero entry.
  const u8* cursor = reinterpret_cast<const u8*>(mod.end) - 4;
  for (int run = 0; run < 2; ++run) {
    for (u32 e; (e = le32(cursor)) != 0; cursor -= 4) {
      u8* field = out + (e + 0x7f000000u);  // sign-extended entry + 2^64 - base
      if (run == 0) {
        u32 v = le32(field) + u32(delta);
        for (int b = 0; b < 4; ++b) field[b] = u8(v >> (8 * b));
      } else {
        u64 v = le64(field) + delta;
        for (int b = 0; b < 8; ++b) field[b] = u8(v >> (8 * b));
      }
    }
    cursor -= 4;
  }
  bp.hdr.header = SETUP_HEADER_MAGIC;
  bp.hdr.version = BOOT_PROTOCOL_VERSION;
  bp.hdr.kernel_alignment = 0x200000;
  return u32(le64(elf + 0x18)) - LOAD_BASE + load;
}

// Loads a boot image as a 32-bit or 64-bit boot loader does: the header into
// boot_params, the protected-mode image at load. Returns the entry.
u32 load_boot_image(const MultibootModule& mod, u32 load, bool entry64) {
  const u8* img = reinterpret_cast<const u8*>(mod.start);
  const u32 size = mod.end - mod.start;
  const u32 header_end = 0x202 + img[0x201];
  if (size < 0x1000 || le32(img + 0x202) != SETUP_HEADER_MAGIC) halt();
  copy_bytes(reinterpret_cast<u8*>(&bp) + 0x1f1, img + 0x1f1,
             header_end - 0x1f1);
  const u32 pm = (u32(img[0x1f1]) + 1) * 512;
  const u32 pm_size = le32(img + 0x1f4) * 16;
  if (pm + pm_size > size) halt();
  copy_bytes(reinterpret_cast<u8*>(load), img + pm, pm_size);
  bp.hdr.code32_start = load;
  return entry64 ? load + 0x200 : load;
}

}  // namespace

extern "C" shim_handoff* shim_main(u32 magic, const MultibootInfo* mbi) {
  if (magic != 0x2badb002 || !(mbi->flags & (1u << 3)) || !mbi->mods_count)
    halt();
  const char* line = (mbi->flags & (1u << 2))
                         ? reinterpret_cast<const char*>(mbi->cmdline)
                         : "";
  // The loader puts the kernel's file name first; the rest is the options.
  while (*line && *line != ' ') ++line;
  while (*line == ' ') ++line;
  u32 i = 0;
  for (; line[i] && i + 1 < sizeof cmdline; ++i) cmdline[i] = line[i];
  cmdline[i] = 0;

  const u32 load = option_hex(cmdline, "load", LOAD_BASE);
  const u32 image = option_hex(cmdline, "image", 0);
  const MultibootModule* mods =
      reinterpret_cast<const MultibootModule*>(mbi->mods_addr);
  zero_bytes(&bp, sizeof bp);
  if (has_word(cmdline, "poison")) {
    u32 from = 0x1000000;
    for (u32 m = 0; m < mbi->mods_count; ++m)
      if (mods[m].end > from) from = (mods[m].end + 0xfff) & ~0xfffu;
    const u32 to = 0x10000000;
    if (from < to) {
      u32 count = (to - from) / 4, dst = from;
      asm volatile("rep stosl"
                   : "+D"(dst), "+c"(count)
                   : "a"(0xccccccccu)
                   : "memory");
    }
  }
  const u32 entry = image ? load_boot_image(mods[0], load, image == 0x64)
                          : place_probe(mods[0], load,
                                        option_hex(cmdline, "virt", LOAD_BASE));

  // The loader's part of boot_params: the command line, an initrd, a short
  // setup_data chain and the memory map.
  bp.hdr.type_of_loader = 0xff;
  bp.hdr.cmd_line_ptr = reinterpret_cast<u32>(cmdline);
  if (mbi->mods_count > 1) {
    bp.hdr.ramdisk_image = mods[1].start;
    bp.hdr.ramdisk_size = mods[1].end - mods[1].start;
  }
  for (u32 r = 0; r < 2; ++r) {
    records[r].head.next = r == 0 ? reinterpret_cast<u32>(&records[1]) : 0;
    records[r].head.type = SETUP_KIND_RNG_SEED + r;
    records[r].head.len = 4;
    records[r].value = 0x5eed0000 + r;
  }
  bp.hdr.setup_data = reinterpret_cast<u32>(&records[0]);
  if (mbi->flags & (1u << 6)) {
    u32 at = mbi->mmap_addr, n = 0;
    while (at < mbi->mmap_addr + mbi->mmap_length && n < E820_TABLE_MAX) {
      const u8* m = reinterpret_cast<const u8*>(at);
      bp.e820_table[n].addr = le64(m + 4);
      bp.e820_table[n].size = le64(m + 12);
      bp.e820_table[n].type = le32(m + 20);
      ++n;
      at += le32(m) + 4;
    }
    bp.e820_entries = u8(n);
  }

  // Identity map 0..4 GiB with 2 MiB pages; 5-level on request.
  for (u32 t = 0; t < 4; ++t)
    for (u32 j = 0; j < 512; ++j)
      pd[t][j] = (u64(t) << 30 | u64(j) << 21) | 0x83;
  for (u32 t = 0; t < 4; ++t) pdpt[t] = reinterpret_cast<u32>(pd[t]) | 0x3;
  pml4[0] = reinterpret_cast<u32>(pdpt) | 0x3;
  handoff.root = reinterpret_cast<u32>(pml4);
  handoff.cr4 = 1u << 5;  // PAE
  u32 ecx;
  asm("cpuid" : "=c"(ecx) : "a"(7), "c"(0) : "ebx", "edx");
  if (has_word(cmdline, "la57") && (ecx & (1u << 16))) {
    root5[0] = reinterpret_cast<u32>(pml4) | 0x3;
    handoff.root = reinterpret_cast<u32>(root5);
    handoff.cr4 |= 1u << 12;
  }
  handoff.entry = entry;
  handoff.boot_params = reinterpret_cast<u32>(&bp);
  handoff.mode32 = image == 0x32;
  return &handoff;
}
