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
//                    for the virtual offset virt=ADDR (0x1000000); give it
//                    load= (the default lies over the loader: the probe
//                    takes 16 MiB or more, 2 MiB aligned) and, on a
//                    processor with LA57, levels=5 or a kernel command line
//                    with no5lvl, as the image would hand it over
// Numbers are hexadecimal with 0x, else decimal. The loader says nothing
// unless something is wrong ("loader: error=..." on COM1, then QEMU exits
// with status 39 through the debug-exit device) or verbose=1 is given.
//
// Memory: the loader is linked at 2 MiB and QEMU puts the modules right
// after it. The protected-mode image is copied to its load address last, by
// the hand-off code in the loader's low-memory pages [0x1000, 0x9000) (with
// the GDT, a small stack and, for long mode, the identity tables), so the
// image may be loaded over the loader and over its own module. Before that
// the loader checks that the image's loaded bytes and the buffer it moves
// to (init_size bytes at its output address, the load address aligned up
// to kernel_alignment, at least 16 MiB) are RAM by the Multiboot memory
// map, and stops with a message when not. An initrd left in place that
// lies where the image runs is moved above the image's buffer.
#include "boot/bootparam.h"
#include "com1_out.h"
#include "hw/io.h"

extern "C" {
extern char loader_start[];
extern char loader_end[];
extern const char handoff_code[];
extern const char handoff_code_end[];
extern const u64 loader_gdt[4];
[[noreturn]] void enter_handoff(u32 code, u32 params);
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

void error_begin() { puts("loader: error="); }

[[noreturn]] void error_end() {
  puts("\n");
  // The line leaves the UART before the machine is stopped.
  for (int spin = 0; spin < 100000 && !(hw::inb(com1::PORT + 5) & 0x40);
       ++spin) {
  }
  hw::outb(0xf4, 0x13);  // QEMU exits with status 39
  for (;;) asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* what) {
  error_begin();
  puts(what);
  error_end();
}

// "not enough memory for <what>: RAM needed at <start>-<end>, ...".
[[noreturn]] void fail_memory(const char* what, u64 start, u64 end) {
  error_begin();
  puts("not enough memory for ");
  puts(what);
  puts(": RAM needed at ");
  put_hex(start);
  putc('-');
  put_hex(end);
  puts(", not in the memory map");
  error_end();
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

// ---- The low-memory pages of the hand-off --------------------------------
// Under boot_params' default place (0x10000) and QEMU's Multiboot records
// (read before these pages are written), above the interrupt table and the
// BIOS data area: nothing of the image or of the tests' placements lands
// there. Page 0x1000 holds the hand-off code, its parameters and stack;
// the identity tables follow.

constexpr u32 HANDOFF_BASE = 0x1000;
constexpr u32 HANDOFF_PARAMS = HANDOFF_BASE + 0x800;
constexpr u32 HANDOFF_STACK_TOP = HANDOFF_BASE + 0x1000;
constexpr u32 TABLES_BASE = 0x2000;  // seven pages, up to 0x9000

// The hand-off's parameter block (offsets as in loader_entry.S).
struct __attribute__((packed)) handoff_params {
  u32 dst, src, count;  // the protected-mode image's copy
  u32 entry, boot_params, root, five_level, long_mode, stack_top;
  u16 gdt_limit;
  u32 gdt_base;
  u8 pad[6];
  u64 gdt[4];
};
static_assert(__builtin_offsetof(handoff_params, stack_top) == 32);
static_assert(__builtin_offsetof(handoff_params, gdt_limit) == 36);
static_assert(__builtin_offsetof(handoff_params, gdt) == 48);

// Identity tables for the 64-bit entry and a kernel core: 2 MiB pages (what
// every processor has) for the first 4 GiB cover all the loader places.
u32 build_identity_tables(bool five_level) {
  constexpr u64 TABLE = 0x3, LEAF = 0x83;
  u64* root5 = at<u64>(TABLES_BASE);
  u64* root4 = at<u64>(TABLES_BASE + 0x1000);
  u64* pdpt = at<u64>(TABLES_BASE + 0x2000);
  u64* pd = at<u64>(TABLES_BASE + 0x3000);  // four pages
  fill(TABLES_BASE, 0, 0x3000);
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 512; ++i)
      pd[d * 512 + i] = (u64(d) << 30) + (u64(i) << 21) + LEAF;
    pdpt[d] = u64(TABLES_BASE + 0x3000 + d * 0x1000) + TABLE;
  }
  root4[0] = u64(TABLES_BASE + 0x2000) + TABLE;
  root5[0] = u64(TABLES_BASE + 0x1000) + TABLE;
  return five_level ? TABLES_BASE : TABLES_BASE + 0x1000;
}

// Copies the hand-off into its page and runs it: it moves count bytes from
// src to dst (either may overlap the other, the loader and the modules),
// then enters at entry with boot_params in ESI, in 32-bit protected mode
// with paging off or in long mode on the identity tables at root.
[[noreturn]] void hand_off(u32 dst, u32 src, u32 count, u32 entry,
                           u32 boot_params_address, bool long_mode, u32 root,
                           bool five_level) {
  const u32 code_size = u32(handoff_code_end - handoff_code);
  if (code_size > HANDOFF_PARAMS - HANDOFF_BASE) fail("hand-off too large");
  copy(HANDOFF_BASE, u64(reinterpret_cast<uintptr_t>(handoff_code)), code_size);
  handoff_params& p = *at<handoff_params>(HANDOFF_PARAMS);
  fill(HANDOFF_PARAMS, 0, sizeof p);
  p.dst = dst;
  p.src = src;
  p.count = count;
  p.entry = entry;
  p.boot_params = boot_params_address;
  p.root = root;
  p.five_level = five_level;
  p.long_mode = long_mode;
  p.stack_top = HANDOFF_STACK_TOP;
  for (int i = 0; i < 4; ++i) p.gdt[i] = loader_gdt[i];
  p.gdt_limit = sizeof p.gdt - 1;
  p.gdt_base = HANDOFF_PARAMS + __builtin_offsetof(handoff_params, gdt);
  enter_handoff(HANDOFF_BASE, HANDOFF_PARAMS);
}

// ---- RAM by the memory map -----------------------------------------------

u32 mmap_entries = 0;
boot_e820_entry mmap_table[E820_TABLE_MAX];

// The Multiboot memory map (its entries walked within its length) as e820
// entries.
void read_memory_map(const multiboot_info& mbi) {
  const u64 start = mbi.mmap_addr, end = start + mbi.mmap_length;
  for (u64 p = start; p + 4 <= end && mmap_entries < E820_TABLE_MAX;) {
    const auto& e = *at<const multiboot_mmap_entry>(p);
    if (e.size < 20 || e.size > end - p - 4) break;
    mmap_table[mmap_entries++] = {e.addr, e.len, e.type};
    p += u64(e.size) + 4;
  }
}

// [start, end) is RAM (entries in any order, touching or overlapping); an
// empty range always is.
bool ram_holds(u64 start, u64 end) {
  // Each round moves start past the end of one entry at least, or stops.
  for (u32 round = 0; round <= mmap_entries && start < end; ++round) {
    const u64 before = start;
    for (u32 i = 0; i < mmap_entries; ++i) {
      const boot_e820_entry& e = mmap_table[i];
      if (e.type != E820_TYPE_RAM || start < e.addr) continue;
      const u64 into = start - e.addr;
      if (into >= e.size) continue;
      const u64 left = e.size - into;
      if (left >= end - start) return true;
      start += left;
    }
    if (start == before) return false;
  }
  return start >= end;
}

bool overlap(u64 a, u64 a_end, u64 b, u64 b_end) {
  return a < b_end && b < a_end;
}

u64 page_up(u64 a) { return (a + 0xfff) & ~u64(0xfff); }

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
  const u64 size = mod.mod_end - mod.mod_start;
  if (size < 0x40 || le32(elf) != 0x464c457f)
    fail("kernel core is not an ELF file");
  const u64 phoff = le64(elf + 0x20);
  const u32 phnum = elf[0x38] | elf[0x39] << 8;
  if (phoff > size || u64(phnum) * 56 > size - phoff)
    fail("kernel core's program headers lie outside it");
  const u64 loader_at = u64(reinterpret_cast<uintptr_t>(loader_start));
  const u64 loader_stop = u64(reinterpret_cast<uintptr_t>(loader_end));
  for (u32 n = 0; n < phnum; ++n) {
    const u8* ph = elf + phoff + n * 56;
    if (le32(ph) != 1) continue;  // PT_LOAD
    const u64 paddr = le64(ph + 24), offset = le64(ph + 8);
    const u64 filesz = le64(ph + 32), memsz = le64(ph + 40);
    // load is below 4 GiB: with each term at most 4 GiB no sum wraps.
    constexpr u64 LIMIT = 1ull << 32;
    if (paddr < CORE_LINK_BASE || memsz < filesz || offset > size ||
        size - offset < filesz || paddr - CORE_LINK_BASE > LIMIT ||
        memsz > LIMIT || load + (paddr - CORE_LINK_BASE) + memsz > LIMIT)
      fail("kernel core segment outside the module or above 4 GiB");
    const u64 to = load + paddr - CORE_LINK_BASE;
    if (overlap(to, to + memsz, loader_at, loader_stop) ||
        overlap(to, to + memsz, mod.mod_start, mod.mod_end))
      fail("kernel core placed over the loader or its module");
    if (!ram_holds(to, to + memsz))
      fail_memory("the kernel core", to, to + memsz);
    copy(to, mod.mod_start + offset, filesz);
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
  // keeps the Multiboot strings next to the modules). It may be longer than
  // the image's cmdline_size, so that a test can see what the image does
  // with such a line.
  static char saved_cmdline[4096];
  u64 cmdline_len = length(o.kernel_cmdline);
  if (cmdline_len >= sizeof saved_cmdline) {
    error_begin();
    puts("kernel command line too long: ");
    com1::put_dec(cmdline_len);
    puts(" bytes, the loader takes at most ");
    com1::put_dec(sizeof saved_cmdline - 1);
    error_end();
  }
  copy(u64(reinterpret_cast<uintptr_t>(saved_cmdline)),
       u64(reinterpret_cast<uintptr_t>(o.kernel_cmdline)), cmdline_len + 1);
  o.kernel_cmdline = saved_cmdline;
  read_memory_map(mbi);
  note("mbi", info_address);
  note("mmap", mbi.mmap_addr);
  note("module", image);
  if (o.load >= (1ull << 32)) fail("load= lies above 4 GiB");

  // The image's header: where its protected-mode part lies in the file,
  // and the memory it will use. Its loaded bytes and its buffer must be
  // RAM: the image finds out only when it faults, before it can say so.
  u64 pm_offset = 0, pm_size = 0;
  if (!o.core) {
    if (image_size < 0x1000) fail("boot image too small");
    const setup_header& file_hdr = *at<const setup_header>(image + 0x1f1);
    if (file_hdr.header != SETUP_HEADER_MAGIC) fail("no HdrS header");
    const u32 setup_sects = file_hdr.setup_sects ? file_hdr.setup_sects : 4;
    pm_offset = u64(setup_sects + 1) * 512;
    pm_size = u64(file_hdr.syssize) * 16;
    if (pm_offset + pm_size > image_size) fail("image shorter than syssize");
    if (o.load + pm_size > (1ull << 32)) fail("the image would pass 4 GiB");
    if (!ram_holds(o.load, o.load + pm_size))
      fail_memory("the image's loaded bytes", o.load, o.load + pm_size);
    const u64 alignment = file_hdr.kernel_alignment;
    const u64 mask = alignment ? alignment - 1 : 0;
    u64 output = (o.load + mask) & ~mask;
    if (output < KERNEL_LOAD_BASE) output = KERNEL_LOAD_BASE;
    const u64 buffer_end = output + file_hdr.init_size;
    note("buffer", output);
    note("buffer_end", buffer_end);
    if (!ram_holds(output, buffer_end))
      fail_memory("the image's buffer (init_size bytes from its output)",
                  output, buffer_end);
    // What the image may write: its buffer, and at its load address no
    // more than its buffer holds (its memory, zero-initialised area
    // included, fits in init_size).
    const u64 load_used_end = o.load + file_hdr.init_size;
    const u64 image_used_end =
        buffer_end > load_used_end ? buffer_end : load_used_end;
    const bool initrd_in_the_way =
        initrd_size && !o.initrd &&
        (overlap(initrd, initrd + initrd_size, o.load, load_used_end) ||
         overlap(initrd, initrd + initrd_size, output, buffer_end));
    if (initrd_in_the_way) {
      // Above the image's memory and both modules.
      u64 to = image_used_end;
      for (u32 m = 0; m < 2; ++m)
        if (mods[m].mod_end > to) to = mods[m].mod_end;
      to = page_up(to);
      if (!ram_holds(to, to + initrd_size))
        fail_memory("the initrd, moved above the image's buffer", to,
                    to + initrd_size);
      o.initrd = to;
    }
  }

  if (o.poison) {
    const Range keep[] = {
        {u64(reinterpret_cast<uintptr_t>(loader_start)),
         u64(reinterpret_cast<uintptr_t>(loader_end))},
        {mods[0].mod_start, mods[0].mod_end},
        {initrd, initrd + initrd_size},
        {0, 0x100000},
    };
    for (u32 i = 0; i < mmap_entries; ++i) {
      const boot_e820_entry& e = mmap_table[i];
      if (e.type != E820_TYPE_RAM) continue;
      u64 s = e.addr, t = e.size > ~u64(0) - e.addr ? ~u64(0) : e.addr + e.size;
      if (t > 0x100000000ull) t = 0x100000000ull;
      if (s < t) poison_range(s, t, keep, 4);
    }
  }
  if (o.lowpat) plant_low_pattern();

  // A kernel core is placed now and entered in long mode only. The
  // protected-mode image is copied to its load address by the hand-off,
  // last; its zero-initialised area is left as it is.
  u64 entry;
  if (o.core)
    entry = place_core(mods[0], o.load, o.virt);
  else
    entry = o.entry == 32 ? o.load : o.load + 0x200;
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
  for (u32 i = 0; i < mmap_entries; ++i) bp.e820_table[i] = mmap_table[i];
  bp.e820_entries = u8(mmap_entries);
  note("bp", bp_addr);

  const bool long_mode = o.core || o.entry == 64;
  const u32 root = long_mode ? build_identity_tables(o.levels == 5) : 0;
  hand_off(u32(o.load), u32(image + pm_offset), u32(pm_size), u32(entry),
           u32(bp_addr), long_mode, root, o.levels == 5);
}
