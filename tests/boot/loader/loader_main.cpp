// The Multiboot test loader. QEMU's -kernel starts it with the boot image as
// the first Multiboot module (and an initrd as the optional second one). It
// loads the image's protected-mode part where the test says, builds the
// boot_params record the test asks for and enters the image's 32-bit or
// 64-bit entry. With core=1 the first module is a kernel core as the
// payload inflates it instead (its ELF file, then its relocation table),
// which the loader places and relocates as the unpacker does and enters
// at its 64-bit entry.
//
// Its own command line holds the test's choices, then "--" and the kernel
// command line:
//   entry=32|64      which entry (default 32)
//   load=ADDR        load address of the protected-mode image (0x100000)
//   levels=4|5       paging depth for entry=64 and core=1 (4)
//   poison=1         fill free RAM below 4 GiB with a poison pattern first
//   lowpat=1         fill [0x20000, 0x9f000) with the low-memory pattern
//   bp=ADDR          where boot_params goes (0x10000)
//   cmdline=ADDR     where the kernel command line goes (0x11000); 0: none
//   initrd=ADDR      copy the initrd there (default: leave it in place)
//   sd=N             a chain of N setup_data records (0) at sdaddr=ADDR
//   sdtype=T         type of the first record (0x7e57), sdstep=S added for
//                    each next one (0), sdlen=L payload bytes each (48),
//                    sdloop=1: the last record links back to the first
//   sentinel=1       set boot_params.sentinel
//   garbage=1        fill every byte outside the kept fields with garbage
//   copyhdr=1        start from the image's first 0x26c bytes
//   rsdp=ADDR        preset acpi_rsdp_addr; ccblob=ADDR preset cc_blob_address
//   core=1           the module is a kernel core: placed at load=, relocated
//                    for the virtual offset virt=ADDR (0x1000000)
// Numbers are hexadecimal with 0x, else decimal. The loader says nothing
// unless something is wrong ("loader: error=...") or verbose=1 is given.
#include "boot/bootparam.h"
#include "com1_out.h"
#include "hw/io.h"

extern "C" {
extern char loader_start[];
extern char loader_end[];
[[noreturn]] void enter_entry32(u32 entry, u32 boot_params);
[[noreturn]] void enter_entry64(u32 entry, u32 boot_params, u32 root,
                                u32 five_level);
[[noreturn]] void loader_main(u32 magic, u32 info);
}

namespace {

// ---- Multiboot records --------------------------------------------------

constexpr u32 MULTIBOOT_BOOTLOADER_MAGIC = 0x2badb002;
constexpr u32 MBI_CMDLINE = 1u << 2;
constexpr u32 MBI_MODS = 1u << 3;
constexpr u32 MBI_MMAP = 1u << 6;

struct __attribute__((packed)) multiboot_info {
  u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
  u32 syms[4];
  u32 mmap_length, mmap_addr;
};
static_assert(__builtin_offsetof(multiboot_info, mmap_length) == 44);

struct __attribute__((packed)) multiboot_module {
  u32 mod_start, mod_end, string, reserved;
};

struct __attribute__((packed)) multiboot_mmap_entry {
  u32 size;  // bytes after this field
  u64 addr, len;
  u32 type;
};

// ---- Output -------------------------------------------------------------

bool verbose = false;

using com1::put_hex;
using com1::putc;
using com1::puts;

void note(const char* k, u64 v) {
  if (!verbose) return;
  puts("loader: ");
  puts(k);
  putc('=');
  put_hex(v);
  puts("\n");
}

[[noreturn]] void fail(const char* what) {
  puts("loader: error=");
  puts(what);
  puts("\n");
  hw::outb(0xf4, 0x13);  // QEMU exits with status 39
  for (;;) asm volatile("cli; hlt");
}

// ---- Memory helpers -----------------------------------------------------

template <typename T>
T* at(u64 address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void copy(u64 dst,
                                                                        u64 src,
                                                                        u64 n) {
  u8* d = at<u8>(dst);
  const u8* s = at<const u8>(src);
  if (dst > src && dst < src + n) {
    for (u64 i = n; i-- > 0;) d[i] = s[i];
  } else {
    for (u64 i = 0; i < n; ++i) d[i] = s[i];
  }
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void fill(u64 dst,
                                                                        u8 v,
                                                                        u64 n) {
  u8* d = at<u8>(dst);
  for (u64 i = 0; i < n; ++i) d[i] = v;
}

// The low-memory pattern (the test computes the same bytes): the 32-bit
// word at address a is a * 0x9e3779b1 ^ 0x10adc0de.
void plant_low_pattern() {
  for (u32 a = 0x20000; a < 0x9f000; a += 4)
    *at<u32>(a) = (a * 0x9e3779b1u) ^ 0x10adc0deu;
}

// ---- Command line -------------------------------------------------------

// The kernel core's link address, physical and virtual offset alike.
constexpr u64 CORE_LINK_BASE = 0x1000000;

struct Options {
  u32 entry = 32;
  u64 load = 0x100000;
  u32 levels = 4;
  bool poison = false, lowpat = false, sentinel = false, garbage = false,
       copyhdr = false;
  u64 bp = 0x10000;
  u64 cmdline = 0x11000;
  u64 initrd = 0;
  u32 sd = 0;
  u64 sdaddr = 0x12000;
  u32 sdtype = 0x7e57, sdstep = 0, sdlen = 48;
  u64 sdloop = 0;
  bool core = false;
  u64 virt = CORE_LINK_BASE;
  u64 rsdp = 0, ccblob = 0;
  const char* kernel_cmdline = "";
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool prefix(const char* s, const char* p, const char** rest) {
  while (*p)
    if (*s++ != *p++) return false;
  *rest = s;
  return true;
}

u64 number(const char* s) {
  u64 v = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2; *s && !is_space(*s); ++s) {
      char c = *s;
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) fail("bad hexadecimal number");
      v = v * 16 + u64(d);
    }
  } else {
    for (; *s && !is_space(*s); ++s) {
      if (*s < '0' || *s > '9') fail("bad number");
      v = v * 10 + u64(*s - '0');
    }
  }
  return v;
}

Options parse(const char* s) {
  Options o;
  // The first word is the program's own name.
  while (*s && !is_space(*s)) ++s;
  for (;;) {
    while (is_space(*s)) ++s;
    if (!*s) break;
    const char* v;
    if (s[0] == '-' && s[1] == '-' && (is_space(s[2]) || !s[2])) {
      s += 2;
      while (is_space(*s)) ++s;
      o.kernel_cmdline = s;
      break;
    }
    if (prefix(s, "entry=", &v))
      o.entry = u32(number(v));
    else if (prefix(s, "load=", &v))
      o.load = number(v);
    else if (prefix(s, "levels=", &v))
      o.levels = u32(number(v));
    else if (prefix(s, "poison=", &v))
      o.poison = number(v);
    else if (prefix(s, "lowpat=", &v))
      o.lowpat = number(v);
    else if (prefix(s, "bp=", &v))
      o.bp = number(v);
    else if (prefix(s, "cmdline=", &v))
      o.cmdline = number(v);
    else if (prefix(s, "initrd=", &v))
      o.initrd = number(v);
    else if (prefix(s, "sdaddr=", &v))
      o.sdaddr = number(v);
    else if (prefix(s, "sd=", &v))
      o.sd = u32(number(v));
    else if (prefix(s, "sdtype=", &v))
      o.sdtype = u32(number(v));
    else if (prefix(s, "sdstep=", &v))
      o.sdstep = u32(number(v));
    else if (prefix(s, "sdlen=", &v))
      o.sdlen = u32(number(v));
    else if (prefix(s, "sdloop=", &v))
      o.sdloop = number(v);
    else if (prefix(s, "core=", &v))
      o.core = number(v);
    else if (prefix(s, "virt=", &v))
      o.virt = number(v);
    else if (prefix(s, "sentinel=", &v))
      o.sentinel = number(v);
    else if (prefix(s, "garbage=", &v))
      o.garbage = number(v);
    else if (prefix(s, "copyhdr=", &v))
      o.copyhdr = number(v);
    else if (prefix(s, "rsdp=", &v))
      o.rsdp = number(v);
    else if (prefix(s, "ccblob=", &v))
      o.ccblob = number(v);
    else if (prefix(s, "verbose=", &v))
      verbose = number(v);
    else
      fail("unknown loader option");
    while (*s && !is_space(*s)) ++s;
  }
  if (o.entry != 32 && o.entry != 64) fail("entry must be 32 or 64");
  if (o.levels != 4 && o.levels != 5) fail("levels must be 4 or 5");
  if (o.sdlen > 0x100 - sizeof(setup_data)) fail("sdlen too long");
  return o;
}

u64 length(const char* s) {
  u64 n = 0;
  while (s[n]) ++n;
  return n;
}

// ---- The fields the image's scrub keeps ---------------------------------
// Written here from the boot protocol's layout, not from the stub's table,
// so the test has its own view of which bytes must survive.

struct Span {
  u32 start, len;
};
constexpr Span kept_fields[] = {
    {0x000, 64}, {0x040, 20},  {0x058, 8},    {0x060, 16},  {0x080, 16},
    {0x090, 16}, {0x0a0, 16},  {0x0b0, 16},   {0x1c0, 32},  {0x1e0, 4},
    {0x1e4, 4},  {0x1e8, 1},   {0x1e9, 1},    {0x1ea, 1},   {0x290, 64},
    {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};

bool kept(u32 offset) {
  for (const Span& s : kept_fields)
    if (offset >= s.start && offset < s.start + s.len) return true;
  return false;
}

// ---- Identity page tables for the 64-bit entry --------------------------
// 0-64 GiB in 1 GiB pages would be simpler, but 2 MiB pages (what every
// processor has) for the first 4 GiB cover all the loader places.

alignas(4096) u64 pt_root5[512];
alignas(4096) u64 pt_root4[512];
alignas(4096) u64 pt_pdpt[512];
alignas(4096) u64 pt_pd[4][512];

u32 build_identity_tables(bool five_level) {
  constexpr u64 TABLE = 0x3, LEAF = 0x83;
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 512; ++i)
      pt_pd[d][i] = (u64(d) << 30) + (u64(i) << 21) + LEAF;
    pt_pdpt[d] = u64(reinterpret_cast<uintptr_t>(pt_pd[d])) + TABLE;
  }
  pt_root4[0] = u64(reinterpret_cast<uintptr_t>(pt_pdpt)) + TABLE;
  pt_root5[0] = u64(reinterpret_cast<uintptr_t>(pt_root4)) + TABLE;
  return u32(reinterpret_cast<uintptr_t>(five_level ? pt_root5 : pt_root4));
}

// ---- Poison -------------------------------------------------------------

struct Range {
  u64 start, end;
};

// Fill [start, end) minus the ranges in keep with the poison word.
void poison_range(u64 start, u64 end, const Range* keep, int nkeep) {
  constexpr u32 POISON = 0xbd5a5aa5;
  for (u64 a = (start + 3) & ~u64(3); a + 4 <= end;) {
    bool skipped = false;
    for (int k = 0; k < nkeep; ++k)
      if (a >= keep[k].start && a < keep[k].end) {
        a = (keep[k].end + 3) & ~u64(3);
        skipped = true;
        break;
      }
    if (skipped) continue;
    u64 stop = end;
    for (int k = 0; k < nkeep; ++k)
      if (keep[k].start > a && keep[k].start < stop) stop = keep[k].start;
    for (; a + 4 <= stop; a += 4) *at<u32>(a) = POISON;
  }
}

// ---- A kernel core as the payload inflates it -----------------------------

u32 le32(const u8* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24;
}
u64 le64(const u8* p) { return le32(p) | u64(le32(p + 4)) << 32; }
void put_le(u8* p, u64 v, int bytes) {
  for (int b = 0; b < bytes; ++b) p[b] = u8(v >> (8 * b));
}

// Places the core as the unpacker does: its loadable segments at
// load + p_paddr - CORE_LINK_BASE (the rest of each segment zeroed), then
// the relocation table at the module's end applied for the virtual offset
// virt. Returns the physical entry.
u64 place_core(const multiboot_module& mod, u64 load, u64 virt) {
  const u64 delta = virt - CORE_LINK_BASE;
  const u8* elf = at<const u8>(mod.mod_start);
  if (mod.mod_end - mod.mod_start < 0x40 || le32(elf) != 0x464c457f)
    fail("kernel core is not an ELF file");
  const u32 phoff = u32(le64(elf + 0x20));
  const u32 phnum = elf[0x38] | elf[0x39] << 8;
  for (u32 n = 0; n < phnum; ++n) {
    const u8* ph = elf + phoff + n * 56;
    if (le32(ph) != 1) continue;  // PT_LOAD
    const u64 to = load + le64(ph + 24) - CORE_LINK_BASE;
    const u64 filesz = le64(ph + 32), memsz = le64(ph + 40);
    copy(to, mod.mod_start + le64(ph + 8), filesz);
    if (memsz > filesz) fill(to + filesz, 0, memsz - filesz);
  }
  // The relocation table from its end: the 32-bit run, then the 64-bit run,
  // each ended by a zero entry. An entry is the low half of a field's
  // link address, 0xffffffff8xxxxxxx.
  const u8* cursor = at<const u8>(mod.mod_end) - 4;
  for (int run = 0; run < 2; ++run) {
    for (u32 e; (e = le32(cursor)) != 0; cursor -= 4) {
      u8* field = at<u8>(load + u32(e + 0x7f000000u));
      if (run == 0)
        put_le(field, le32(field) + u32(delta), 4);
      else
        put_le(field, le64(field) + delta, 8);
    }
    cursor -= 4;
  }
  return le64(elf + 0x18) - CORE_LINK_BASE + load;
}

}  // namespace

extern "C" [[noreturn]] void loader_main(u32 magic, u32 info_address) {
  if (magic != MULTIBOOT_BOOTLOADER_MAGIC) fail("not started by Multiboot");
  const multiboot_info& mbi = *at<const multiboot_info>(info_address);
  const char* own_cmdline =
      (mbi.flags & MBI_CMDLINE) ? at<const char>(mbi.cmdline) : "";
  Options o = parse(own_cmdline);
  if (!(mbi.flags & MBI_MODS) || mbi.mods_count < 1)
    fail("no boot image module");
  if (!(mbi.flags & MBI_MMAP)) fail("no memory map");
  const multiboot_module* mods = at<const multiboot_module>(mbi.mods_addr);
  const u64 image = mods[0].mod_start;
  const u64 image_size = mods[0].mod_end - mods[0].mod_start;
  u64 initrd = 0, initrd_size = 0;
  if (mbi.mods_count >= 2) {
    initrd = mods[1].mod_start;
    initrd_size = mods[1].mod_end - mods[1].mod_start;
  }

  // The kernel command line is saved before anything is poisoned (QEMU
  // keeps the Multiboot strings next to the modules).
  static char saved_cmdline[4096];
  u64 cmdline_len = length(o.kernel_cmdline);
  if (cmdline_len >= sizeof saved_cmdline) fail("kernel command line too long");
  copy(u64(reinterpret_cast<uintptr_t>(saved_cmdline)),
       u64(reinterpret_cast<uintptr_t>(o.kernel_cmdline)), cmdline_len + 1);
  o.kernel_cmdline = saved_cmdline;
  u64 pm_offset = 0, pm_size = 0;
  if (!o.core) {
    if (image_size < 0x1000) fail("boot image too small");
    const setup_header& file_hdr = *at<const setup_header>(image + 0x1f1);
    if (file_hdr.header != SETUP_HEADER_MAGIC) fail("no HdrS header");
    const u32 setup_sects = file_hdr.setup_sects ? file_hdr.setup_sects : 4;
    pm_offset = u64(setup_sects + 1) * 512;
    pm_size = u64(file_hdr.syssize) * 16;
    if (pm_offset + pm_size > image_size) fail("image shorter than syssize");
  }

  if (o.poison) {
    const Range keep[] = {
        {u64(reinterpret_cast<uintptr_t>(loader_start)),
         u64(reinterpret_cast<uintptr_t>(loader_end))},
        {mods[0].mod_start, mods[0].mod_end},
        {initrd, initrd + initrd_size},
        {0, 0x100000},
    };
    const u8* p = at<const u8>(mbi.mmap_addr);
    const u8* end = p + mbi.mmap_length;
    for (; p < end;
         p += at<const multiboot_mmap_entry>(u64(uintptr_t(p)))->size + 4) {
      const auto& e = *reinterpret_cast<const multiboot_mmap_entry*>(p);
      if (e.type != E820_TYPE_RAM) continue;
      u64 s = e.addr, t = e.addr + e.len;
      if (t > 0x100000000ull) t = 0x100000000ull;
      if (s < t) poison_range(s, t, keep, 4);
    }
  }
  if (o.lowpat) plant_low_pattern();

  // The protected-mode image at its load address; its zero-initialised
  // area is left as it is. A kernel core is entered in long mode only.
  u64 entry;
  if (o.core) {
    entry = place_core(mods[0], o.load, o.virt);
  } else {
    copy(o.load, image + pm_offset, pm_size);
    entry = o.entry == 32 ? o.load : o.load + 0x200;
  }
  note("load", o.load);

  // boot_params.
  const u64 bp_addr = o.bp;
  boot_params& bp = *at<boot_params>(bp_addr);
  fill(bp_addr, 0, sizeof bp);
  if (o.core) {
    // A kernel core has no header of its own: the fields it reads.
    bp.hdr.header = SETUP_HEADER_MAGIC;
    bp.hdr.version = BOOT_PROTOCOL_VERSION;
    bp.hdr.kernel_alignment = 0x200000;
  } else if (o.copyhdr) {
    copy(bp_addr, image, 0x26c);
  } else {
    copy(bp_addr + 0x1f1, image + 0x1f1, SETUP_HEADER_SIZE);
  }
  if (o.garbage) {
    u8* raw = at<u8>(bp_addr);
    for (u32 i = 0; i < sizeof bp; ++i)
      if (!kept(i)) raw[i] = u8(0xa5 ^ i);
    if (!o.copyhdr) {
      // Kept fields with values the probe must see again.
      bp.alt_mem_k = 0x13579;
      bp.secure_boot = 2;
      bp.screen_info.lfb_width = 0x321;
      bp.screen_info.lfb_height = 0x123;
    }
  }
  if (o.sentinel) bp.sentinel = 0xff;
  bp.acpi_rsdp_addr = o.rsdp;
  bp.cc_blob_address = u32(o.ccblob);
  bp.hdr.type_of_loader = 0xff;

  if (o.cmdline) {
    copy(o.cmdline, u64(reinterpret_cast<uintptr_t>(o.kernel_cmdline)),
         cmdline_len + 1);
    bp.hdr.cmd_line_ptr = u32(o.cmdline);
  } else {
    bp.hdr.cmd_line_ptr = 0;
  }
  note("cmdline", o.cmdline);

  if (initrd_size) {
    if (o.initrd) {
      copy(o.initrd, initrd, initrd_size);
      initrd = o.initrd;
    }
    bp.hdr.ramdisk_image = u32(initrd);
    bp.hdr.ramdisk_size = u32(initrd_size);
    note("initrd", initrd);
    note("initrd_size", initrd_size);
  }

  // setup_data: N records of 64 bytes each (type 0x7e57, payload the index).
  bp.hdr.setup_data = 0;
  for (u32 i = o.sd; i-- > 0;) {
    const u64 rec = o.sdaddr + u64(i) * 0x100;
    setup_data& r = *at<setup_data>(rec);
    r.next = bp.hdr.setup_data;
    r.type = o.sdtype + i * o.sdstep;
    r.len = o.sdlen;
    fill(rec + sizeof r, u8(i), o.sdlen);
    bp.hdr.setup_data = rec;
  }
  if (o.sdloop && o.sd)
    at<setup_data>(o.sdaddr + u64(o.sd - 1) * 0x100)->next = o.sdaddr;

  // e820 from the Multiboot memory map.
  {
    const u8* p = at<const u8>(mbi.mmap_addr);
    const u8* end = p + mbi.mmap_length;
    u32 n = 0;
    while (p < end && n < E820_TABLE_MAX) {
      const auto& e = *reinterpret_cast<const multiboot_mmap_entry*>(p);
      bp.e820_table[n].addr = e.addr;
      bp.e820_table[n].size = e.len;
      bp.e820_table[n].type = e.type;
      ++n;
      p += e.size + 4;
    }
    bp.e820_entries = u8(n);
  }
  note("bp", bp_addr);

  if (o.entry == 32 && !o.core) enter_entry32(u32(entry), u32(bp_addr));
  const u32 root = build_identity_tables(o.levels == 5);
  enter_entry64(u32(entry), u32(bp_addr), root, o.levels == 5);
}
