// The probe kernel core's report: runs at its virtual base on its own page
// tables and prints what it was handed on COM1 as "probe: key=value" lines,
// then leaves QEMU through the debug-exit port.
#include "boot/bootparam.h"
#include "boot/setup_data.h"
#include "com1_out.h"
#include "hw/cpu.h"
#include "hw/io.h"
#include "probe_blob.h"
#include "probe_contract.h"
#include "probe_entry_state.h"
#include "probe_handover.h"
#include "probe_lines.h"
#include "probe_sha256.h"

using probe::EntryState;

extern "C" {
// Targets of the relocation check: these arrays hold link-time pointers that whoever loads the
// probe has to adjust. check_relocations compares them with addresses taken relative to RIP, which
// need no adjustment.
extern const u64 probe_reloc_ptr64[2];
extern const u32 probe_reloc_ptr32[2];
extern char probe_marker_data[];
extern char probe_marker_text[];
extern const u8 probe_blob_start[];
extern const u8 probe_blob_end[];
extern char _text[];
extern char _end[];
[[noreturn]] void probe_main();
}

namespace {

constexpr u16 DEBUG_EXIT_PORT = 0xf4;
// QEMU's debug-exit device ends with status value * 2 + 1, so 0x10 gives 33 and 0x11 gives 35.
constexpr u8 EXIT_SUCCESS_VALUE = 0x10;  // QEMU exit status 33
constexpr u8 EXIT_FAILURE_VALUE = 0x11;  // QEMU exit status 35
constexpr u64 LINK_VIRT_BASE = 0xffffffff81000000ull;
// Bits 12 to 51 of an entry or of CR3. Masking drops the low flag bits and the no-execute bit at
// the top.
constexpr u64 PAGE_ADDR_MASK = 0x000ffffffffff000ull;
constexpr u64 PTE_PRESENT = 1, PTE_WRITE = 2, PTE_LARGE = 0x80;

using com1::put_dec;
using com1::put_hex;
using com1::putc;
using com1::puts;
using probe::error;
using probe::error_count;
using probe::key;
using probe::kv_hex;
using probe::kv_text;
using probe::phys_ptr;

// RIP-relative address of a symbol: where it really is now, whatever the
// relocations say.
#define RUNTIME_ADDRESS(sym)                   \
  ({                                           \
    u64 _a;                                    \
    asm("lea " #sym "(%%rip), %0" : "=r"(_a)); \
    _a;                                        \
  })

// Ends every run, with success only if error() was never called. The loop matters when the port
// write does not stop the machine: cli keeps maskable interrupts from ending the halt, and
// anything that still wakes the processor leads back into hlt.
[[noreturn]] void finish() {
  key("errors");
  put_dec(error_count);
  puts("\n");
  puts("probe: done\n");
  hw::outb(DEBUG_EXIT_PORT,
           error_count ? EXIT_FAILURE_VALUE : EXIT_SUCCESS_VALUE);
  for (;;) {
    hw::cli();
    hw::hlt();
  }
}

// --- Identity mappings for what the loader handed over --------------------

constexpr int POOL_PAGES = 64;
// Page tables handed out in order by new_table and never given back, so the 64 pages are a limit
// for the whole run. The alignment is needed because an entry stores no address bits below bit 12.
alignas(4096) u64 table_pool[POOL_PAGES][512];
int pool_used = 0;

u64 virt_base() { return RUNTIME_ADDRESS(_text); }
// Valid just for addresses inside the probe's image, which is taken to be physically contiguous
// from load_phys. With the image at virtual 0xffffffff81000000 and load_phys 0x1000000, virtual
// 0xffffffff81005000 becomes 0x1005000.
u64 to_phys(const void* p) {
  return u64(p) - virt_base() + probe_entry_state.load_phys;
}
bool in_pool(u64 phys) {
  u64 start = to_phys(table_pool);
  return phys >= start && phys < start + sizeof table_pool;
}
// Turns the physical address in an entry or CR3 into a pointer that works now. Pool tables are
// reached through the image's own mapping, so they need no identity mapping.
u64* table_at(u64 phys) {
  if (in_pool(phys))
    return reinterpret_cast<u64*>(u64(table_pool) +
                                  (phys - to_phys(table_pool)));
  return reinterpret_cast<u64*>(phys);  // loader tables: identity-mapped
}
// Fills all 512 entries, so a table never starts with stale ones. Returns null once the pool is
// used up; callers pass that on as a failed mapping.
u64* new_table(const u64* copy_from) {
  if (pool_used == POOL_PAGES) return nullptr;
  u64* t = table_pool[pool_used++];
  for (int i = 0; i < 512; ++i) t[i] = copy_from ? copy_from[i] : 0;
  return t;
}

// The next level below entry *e, made one of ours (copied from the loader's
// table, or new) so that it can be changed.
u64* own_child(u64* e) {
  // The caller must already have ruled out a large page in *e, since a present entry is taken to
  // point to a table.
  if (!(*e & PTE_PRESENT)) {
    u64* t = new_table(nullptr);
    if (!t) return nullptr;
    *e = to_phys(t) | PTE_PRESENT | PTE_WRITE;
    return t;
  }
  u64 phys = *e & PAGE_ADDR_MASK;
  // A table already in the pool is reused. Copying it again would drain the pool on each call for
  // the same region.
  if (in_pool(phys)) return table_at(phys);
  // The copy keeps all existing mappings of that level, and the entry keeps its flags; just the
  // table address in it changes.
  u64* t = new_table(table_at(phys));
  if (!t) return nullptr;
  *e = (*e & ~PAGE_ADDR_MASK) | to_phys(t);
  return t;
}

}  // namespace

// Works in steps of 2 MiB and fills holes only: a present mapping is left alone and taken to be an
// identity mapping already. The root table is edited in place, while own_child copies the lower
// ones first. On failure, entries made for earlier steps stay.
bool probe::map_identity(u64 phys, u64 len) {
  // Zero length succeeds without mapping anything, so a pointer from phys_ptr with length 0 must
  // not be read.
  if (len == 0) return true;
  bool five_level = hw::read_cr4() & (1ul << 12);
  u64* root = table_at(hw::read_cr3() & PAGE_ADDR_MASK);
  u64 end = phys + len;
  // The first test catches a sum that wraps past 64 bits, the second a range beyond the 52 address
  // bits an entry can hold.
  if (end < phys || end > (1ull << 52)) return false;
  // Starts at the 2 MiB boundary below phys. For phys 0x3ff000 and len 0x2000, end is 0x401000 and
  // the steps are 0x200000 and 0x400000.
  for (u64 at = phys & ~0x1fffffull; at < end; at += 0x200000) {
    u64* t = root;
    int shift = five_level ? 48 : 39;
    bool done = false;
    // Goes down from bit 48 or 39 through bit 30, so that t is the page directory when the loop
    // ends. The large-page bit is tested from the 1 GiB level down, as it has no such meaning
    // above.
    for (; shift > 21; shift -= 9) {
      u64* e = &t[(at >> shift) & 511];
      if ((*e & PTE_PRESENT) && shift <= 30 && (*e & PTE_LARGE)) {
        done = true;  // a 1 GiB page covers it
        break;
      }
      t = own_child(e);
      if (!t) return false;
    }
    if (done) continue;
    u64* pde = &t[(at >> 21) & 511];
    if (!(*pde & PTE_PRESENT)) {
      *pde = at | PTE_PRESENT | PTE_WRITE | PTE_LARGE;
    } else if (!(*pde & PTE_LARGE)) {
      // This 2 MiB region is split into 4 KiB pages, so its missing pages are filled in one by
      // one. For at = 0x200000, entry 3 maps 0x203000.
      u64* pt = own_child(pde);
      if (!pt) return false;
      for (int i = 0; i < 512; ++i)
        if (!(pt[i] & PTE_PRESENT))
          pt[i] = (at + u64(i) * 4096) | PTE_PRESENT | PTE_WRITE;
    }
  }
  // Reloading CR3 drops cached translations, so the processor uses the changed tables before the
  // caller follows the pointer.
  hw::write_cr3(hw::read_cr3());
  return true;
}

namespace {

// --- Checks and reports -----------------------------------------------------

void check_relocations() {
  u64 base = virt_base();
  kv_hex("virt_base", base);
  // Expressed like the shim's virt= word: an image at its link address gives 0x1000000, one moved
  // up by 2 MiB gives 0x1200000.
  kv_hex("virt_offset", base - LINK_VIRT_BASE + 0x1000000);
  u64 text = RUNTIME_ADDRESS(probe_marker_text);
  u64 data = RUNTIME_ADDRESS(probe_marker_data);
  // Covers three forms of relocated value: full 64-bit pointers, a 32-bit distance from
  // 0xffffffff80000000, and a 32-bit value that must sign-extend to the address. Data at
  // 0xffffffff81005000 needs 0x1005000 in the second form; text at 0xffffffff81001000 needs
  // 0x81001000 in the third.
  bool ok = probe_reloc_ptr64[0] == text && probe_reloc_ptr64[1] == data &&
            probe_reloc_ptr32[0] == u32(data - 0xffffffff80000000ull) &&
            u64(s64(s32(probe_reloc_ptr32[1]))) == text &&
            u64(&probe_marker_data[0]) == data;
  if (!ok) {
    error("relocated pointers do not match their targets");
    kv_hex("reloc_ptr64_0", probe_reloc_ptr64[0]);
    kv_hex("reloc_ptr64_1", probe_reloc_ptr64[1]);
    kv_hex("reloc_ptr32_0", probe_reloc_ptr32[0]);
    kv_hex("reloc_ptr32_1", probe_reloc_ptr32[1]);
  }
  kv_text("reloc", ok ? "ok" : "bad");
}

// Compares every byte and adds one error however many differ. An empty block also reports ok, so
// blob_size has to be read along with the result.
void check_blob() {
  u64 size = u64(probe_blob_end - probe_blob_start);
  u64 state = probe::BLOB_SEED, word = 0;
  unsigned left = 0;
  u64 bad = 0;
  for (u64 i = 0; i < size; ++i)
    if (probe_blob_start[i] != probe::blob_byte(state, word, left)) ++bad;
  kv_hex("blob_size", size);
  if (bad) error("pseudo-random block differs from its sequence");
  kv_text("blob", bad ? "bad" : "ok");
}

// Lives in the init text, a loadable segment of its own, so that the probe
// runs code from every kind of segment it has.
__attribute__((section(".init.text"), noinline)) void report_cpu() {
  // Prints the state saved at entry, not the current registers, which may have changed since. Bit
  // 9 of RFLAGS is the interrupt flag, and bit 12 of CR4 selects 5-level paging.
  const EntryState& s = probe_entry_state;
  kv_hex("phys_load", s.load_phys);
  kv_hex("cr0", s.cr0);
  kv_hex("cr3", s.cr3);
  kv_hex("cr4", s.cr4);
  kv_hex("efer", s.efer);
  kv_hex("rflags", s.rflags);
  kv_hex("rflags_if", (s.rflags >> 9) & 1);
  kv_hex("paging_levels", (s.cr4 & (1ul << 12)) ? 5 : 4);
  kv_hex("idtr_base", s.idt_base);
  kv_hex("idtr_limit", s.idt_limit);
  kv_hex("rsi", s.rsi);
  kv_hex("cs", s.cs);
}

// The entries the loader's page tables (CR3 at entry) use to map
// `address`, from the root down to the leaf or the first entry that is not
// present: "probe: paging.walk.<address>=<entry> <entry> ...".
void report_page_walk(u64 address) {
  const EntryState& s = probe_entry_state;
  u64 entries[5];
  int n = 0;
  u64 table = s.cr3 & PAGE_ADDR_MASK;
  for (int shift = (s.cr4 & (1ul << 12)) ? 48 : 39; shift >= 12 && n < 5;
       shift -= 9) {
    // Each table is mapped before it is read, as the loader's tables may lie outside what is
    // reachable now. If that fails, an error is counted and no walk line is printed.
    const u64* t = phys_ptr<u64>(table, 4096);
    if (!t) return;
    // Nine address bits select the entry at each level. With 4-level paging, 0xffe00000 uses
    // indexes 0, 3 and 511, then 511 again if the region is split into 4 KiB pages.
    const u64 e = t[(address >> shift) & 511];
    entries[n++] = e;
    if (!(e & PTE_PRESENT) || (shift <= 30 && (e & PTE_LARGE)) || shift == 12)
      break;
    table = e & PAGE_ADDR_MASK;
  }
  puts("probe: paging.walk.");
  put_hex(address);
  putc('=');
  for (int i = 0; i < n; ++i) {
    if (i) putc(' ');
    put_hex(entries[i]);
  }
  puts("\n");
}

// Describes a field by place and size so that report_header can print all of them in one loop. The
// width must not exceed 8, the most load_le can gather.
struct HeaderField {
  const char* name;
  u16 offset;  // in boot_params
  u8 width;
};
#define HF(f)                                               \
  {                                                         \
    "hdr." #f, u16(__builtin_offsetof(boot_params, hdr.f)), \
        u8(sizeof(setup_header::f))                         \
  }
constexpr HeaderField header_fields[] = {
    HF(setup_sects),
    HF(root_flags),
    HF(syssize),
    HF(ram_size),
    HF(vid_mode),
    HF(root_dev),
    HF(boot_flag),
    HF(jump),
    HF(header),
    HF(version),
    HF(realmode_swtch),
    HF(start_sys_seg),
    HF(kernel_version),
    HF(type_of_loader),
    HF(loadflags),
    HF(setup_move_size),
    HF(code32_start),
    HF(ramdisk_image),
    HF(ramdisk_size),
    HF(bootsect_kludge),
    HF(heap_end_ptr),
    HF(ext_loader_ver),
    HF(ext_loader_type),
    HF(cmd_line_ptr),
    HF(initrd_addr_max),
    HF(kernel_alignment),
    HF(relocatable_kernel),
    HF(min_alignment),
    HF(xloadflags),
    HF(cmdline_size),
    HF(hardware_subarch),
    HF(hardware_subarch_data),
    HF(payload_offset),
    HF(payload_length),
    HF(setup_data),
    HF(pref_address),
    HF(init_size),
    HF(handover_offset),
    HF(kernel_info_offset),
};
#undef HF

// Reads byte by byte, so p needs no alignment: bytes 34 12 with width 2 give 0x1234.
u64 load_le(const u8* p, unsigned width) {
  u64 v = 0;
  for (unsigned i = 0; i < width; ++i) v |= u64(p[i]) << (8 * i);
  return v;
}

void report_header(const boot_params& bp) {
  const u8* raw = reinterpret_cast<const u8*>(&bp);
  for (const HeaderField& f : header_fields)
    kv_hex(f.name, load_le(raw + f.offset, f.width));
  kv_hex("sentinel", bp.sentinel);
  kv_hex("ext_ramdisk_image", bp.ext_ramdisk_image);
  kv_hex("ext_ramdisk_size", bp.ext_ramdisk_size);
  kv_hex("ext_cmd_line_ptr", bp.ext_cmd_line_ptr);
  kv_hex("acpi_rsdp_addr", bp.acpi_rsdp_addr);
  kv_hex("cc_blob_address", bp.cc_blob_address);
  kv_hex("secure_boot", bp.secure_boot);
  kv_hex("alt_mem_k", bp.alt_mem_k);
  kv_hex("scratch", bp.scratch);
}

void report_e820(const boot_params& bp) {
  unsigned n = bp.e820_entries;
  kv_hex("e820_entries", n);
  // The count comes from the loader, so it is cut to the table size to keep the loop below inside
  // e820_table.
  if (n > E820_TABLE_MAX) {
    error("e820_entries above the table size");
    n = E820_TABLE_MAX;
  }
  // Sums the type 1 (usable RAM) entries as listed; overlapping entries are counted twice.
  u64 ram = 0;
  for (unsigned i = 0; i < n; ++i) {
    const boot_e820_entry& e = bp.e820_table[i];
    if (e.type == 1) ram += e.size;
    puts("probe: e820.");
    put_dec(i);
    putc('=');
    put_hex(e.addr);
    putc(' ');
    put_hex(e.size);
    putc(' ');
    put_dec(e.type);
    puts("\n");
  }
  kv_hex("e820_ram_total", ram);
}

void put_sha256(const u8* data, u64 size) {
  probe::Sha256 h;
  h.init();
  h.update(data, size);
  u8 digest[32];
  h.final(digest);
  for (u8 b : digest) {
    putc("0123456789abcdef"[b >> 4]);
    putc("0123456789abcdef"[b & 15]);
  }
}

// A PCI option ROM record: "probe: setup_data.N.pci_rom=vendor devid pcilen
// segment bus device function" and the SHA-256 of the ROM bytes it holds.
void report_pci_rom(unsigned n, u64 at, u32 len) {
  // Here `at` is the start of the whole record, common header included. The fields are printed
  // before the length check, so a record that fails it still shows what it claims.
  const pci_setup_rom* rom = phys_ptr<pci_setup_rom>(at);
  if (!rom) return;
  probe::indexed_key("setup_data.", n, ".pci_rom");
  const u64 fields[] = {rom->vendor, rom->devid,  rom->pcilen,  rom->segment,
                        rom->bus,    rom->device, rom->function};
  for (unsigned i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    if (i) putc(' ');
    put_hex(fields[i]);
  }
  puts("\n");
  // len counts what follows the common header, so the ROM bytes are len minus the rest of
  // pci_setup_rom. If that rest were 40 bytes, a len of 552 would need pcilen 512. Testing len <
  // head first keeps the subtraction from wrapping.
  const u64 head = sizeof(pci_setup_rom) - sizeof(setup_data);
  if (len < head || rom->pcilen != len - head) {
    error("PCI ROM record length does not match its pcilen");
    return;
  }
  if (const u8* data = phys_ptr<u8>(at + sizeof(pci_setup_rom), rom->pcilen)) {
    probe::indexed_key("setup_data.", n, ".rom_sha256");
    put_sha256(data, rom->pcilen);
    puts("\n");
  }
}

void report_setup_data(const boot_params& bp) {
  constexpr unsigned MAX_RECORDS = 64;
  u64 at = bp.hdr.setup_data;
  unsigned n = 0;
  // The limit also ends a chain that loops back on itself. Afterwards a nonzero `at` means the
  // limit was reached with records still to follow.
  for (; at && n < MAX_RECORDS; ++n) {
    const setup_data* r = phys_ptr<setup_data>(at);
    if (!r) return;
    puts("probe: setup_data.");
    put_dec(n);
    putc('=');
    put_hex(at);
    puts(" type=");
    put_hex(r->type);
    puts(" len=");
    put_hex(r->len);
    puts("\n");
    // The start of the record's data, for tests that look into it.
    constexpr u32 HEAD_BYTES = 32;
    // A record of 4 bytes shows all 4, one of 100 shows 32. The data is mapped separately because
    // the first mapping covers just the header.
    const u32 shown = r->len < HEAD_BYTES ? r->len : HEAD_BYTES;
    if (const u8* data = phys_ptr<u8>(at + sizeof(setup_data), shown)) {
      probe::indexed_key("setup_data.", n, ".head");
      probe::put_bytes(data, shown);
      puts("\n");
    }
    if (r->type == SETUP_KIND_PCI_ROM) report_pci_rom(n, at, r->len);
    at = r->next;
  }
  if (at) error("setup_data chain longer than 64 records");
  kv_hex("setup_data_count", n);
}

// The command line as the report shows it; its text, or null.
const char* report_cmdline(const boot_params& bp) {
  // The low half comes from the header and the high half from the extension field: 0x2000 with
  // extension 1 gives 0x100002000.
  u64 addr = bp.hdr.cmd_line_ptr | (u64(bp.ext_cmd_line_ptr) << 32);
  kv_hex("cmdline_addr", addr);
  if (!addr) return nullptr;
  constexpr u64 LIMIT = 4096;
  const char* text = phys_ptr<char>(addr, LIMIT);
  if (!text) return nullptr;
  key("cmdline");
  u64 length = 0;
  // Unprintable characters become '?', so a newline in the text cannot split the report line.
  for (; length < LIMIT && text[length]; ++length)
    putc(text[length] >= 0x20 && text[length] < 0x7f ? text[length] : '?');
  puts("\n");
  kv_hex("cmdline_length", length);
  // Text without a terminator in the first 4096 bytes is still printed, but null is returned so
  // that report_pci does not get an unterminated string.
  return length < LIMIT ? text : nullptr;
}

void report_initrd(const boot_params& bp) {
  u64 addr = bp.hdr.ramdisk_image | (u64(bp.ext_ramdisk_image) << 32);
  u64 size = bp.hdr.ramdisk_size | (u64(bp.ext_ramdisk_size) << 32);
  kv_hex("initrd_addr", addr);
  kv_hex("initrd_size", size);
  // A zero address or size means no initrd, which is not counted as an error.
  if (!addr || !size) return;
  const u8* data = phys_ptr<u8>(addr, size);
  if (!data) return;
  key("initrd_sha256");
  put_sha256(data, size);
  puts("\n");
}

void report_screen_info(const boot_params& bp) {
  const screen_info& s = bp.screen_info;
  kv_hex("screen_info.orig_video_isVGA", s.orig_video_isVGA);
  kv_hex("screen_info.orig_video_mode", s.orig_video_mode);
  kv_hex("screen_info.orig_video_cols", s.orig_video_cols);
  kv_hex("screen_info.orig_video_lines", s.orig_video_lines);
  kv_hex("screen_info.lfb_base", s.lfb_base | (u64(s.ext_lfb_base) << 32));
  kv_hex("screen_info.lfb_size", s.lfb_size);
  kv_hex("screen_info.lfb_width", s.lfb_width);
  kv_hex("screen_info.lfb_height", s.lfb_height);
  kv_hex("screen_info.lfb_depth", s.lfb_depth);
  kv_hex("screen_info.lfb_linelength", s.lfb_linelength);
  kv_hex("screen_info.capabilities", s.capabilities);
  kv_hex("screen_info.pages", s.pages);
  // The colour layout: "size/position" of red, green, blue and reserved.
  key("screen_info.colours");
  const u8 layout[] = {s.red_size,  s.red_pos,  s.green_size, s.green_pos,
                       s.blue_size, s.blue_pos, s.rsvd_size,  s.rsvd_pos};
  for (unsigned i = 0; i < sizeof layout; i += 2) {
    if (i) putc(' ');
    put_dec(layout[i]);
    putc('/');
    put_dec(layout[i + 1]);
  }
  puts("\n");
}

void report_efi_info(const boot_params& bp) {
  const efi_info& e = bp.efi_info;
  kv_hex("efi_info.efi_loader_signature", e.efi_loader_signature);
  kv_hex("efi_info.efi_systab", e.efi_systab | (u64(e.efi_systab_hi) << 32));
  kv_hex("efi_info.efi_memdesc_size", e.efi_memdesc_size);
  kv_hex("efi_info.efi_memdesc_version", e.efi_memdesc_version);
  kv_hex("efi_info.efi_memmap", e.efi_memmap | (u64(e.efi_memmap_hi) << 32));
  kv_hex("efi_info.efi_memmap_size", e.efi_memmap_size);
}

// Bytes of boot_params outside the fields a scrub keeps that are not zero
// (the keep list written out here from the record's layout).
void report_unkept_bytes(const boot_params& bp) {
  struct Span {
    u16 start, len;
  };
  // Start and length, with the end exclusive: {0x1f1, 123} keeps 0x1f1 to 0x26b, and a nonzero
  // byte at 0x26c is counted.
  constexpr Span kept[] = {
      {0x000, 64}, {0x040, 20},  {0x058, 8},    {0x060, 16},  {0x080, 16},
      {0x090, 16}, {0x0a0, 16},  {0x0b0, 16},   {0x1c0, 32},  {0x1e0, 4},
      {0x1e4, 4},  {0x1e8, 1},   {0x1e9, 1},    {0x1ea, 1},   {0x290, 64},
      {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
  };
  const u8* raw = reinterpret_cast<const u8*>(&bp);
  u64 nonzero = 0;
  for (u32 i = 0; i < sizeof bp; ++i) {
    bool keep = false;
    for (const Span& s : kept)
      if (i >= s.start && i < u32(s.start + s.len)) keep = true;
    // The RSDP address is the stub's own finding.
    const u32 rsdp = __builtin_offsetof(boot_params, acpi_rsdp_addr);
    if (!keep && raw[i] && (i < rsdp || i >= rsdp + 8)) ++nonzero;
  }
  kv_hex("unkept_nonzero", nonzero);
}

// The ACPI root pointer the stub handed over: where it is, and whether its
// signature and checksums (the first 20 bytes; all 36 from revision 2 on)
// hold.
void report_rsdp(const boot_params& bp) {
  const u64 at = bp.acpi_rsdp_addr;
  if (!at) return;
  const u8* p = phys_ptr<u8>(at, 36);
  if (!p) return;
  kv_hex("rsdp_aligned", (at & 15) == 0);
  const char sig[] = "RSD PTR ";
  bool sig_ok = true;
  for (int i = 0; i < 8; ++i) sig_ok = sig_ok && p[i] == u8(sig[i]);
  kv_hex("rsdp_signature", sig_ok);
  // The sums wrap at 8 bits, and a valid table sums to zero. All results here are printed as 1 or
  // 0 without raising the error count, so whoever reads the report must judge them.
  u8 sum20 = 0, sum36 = 0;
  for (int i = 0; i < 36; ++i) {
    if (i < 20) sum20 = u8(sum20 + p[i]);
    sum36 = u8(sum36 + p[i]);
  }
  kv_hex("rsdp_revision", p[15]);
  kv_hex("rsdp_checksum", sum20 == 0);
  // Prints 1 for revisions below 2, which have no extended checksum.
  kv_hex("rsdp_ext_checksum", p[15] < 2 || sum36 == 0);
}

// SHA-256 of the low memory a paging-depth switch may borrow, so a test can
// see that it was given back.
void report_low_memory() {
  constexpr u64 START = 0x20000, END = 0x9f000;
  const u8* data = phys_ptr<u8>(START, END - START);
  if (!data) return;
  key("lowmem_sha256");
  put_sha256(data, END - START);
  puts("\n");
}

}  // namespace

// The serial port is set up before the first output. check_handoff runs even with a null bp, while
// all later reports dereference it and so come after the test. report_cmdline must precede
// report_pci, which searches the text it returns.
extern "C" [[noreturn]] void probe_main() {
  com1::init();
  puts("probe: start\n");
  report_cpu();
  check_relocations();
  check_blob();
  const boot_params* bp = probe_entry_state.rsi
                              ? phys_ptr<boot_params>(probe_entry_state.rsi)
                              : nullptr;
  probe::check_handoff(bp, virt_base(), u64(_end - _text));
  if (!bp) {
    error("no boot_params");
    finish();
  }
  report_header(*bp);
  report_e820(*bp);
  report_setup_data(*bp);
  const char* cmdline = report_cmdline(*bp);
  report_initrd(*bp);
  report_screen_info(*bp);
  report_efi_info(*bp);
  probe::report_efi_tables(*bp);
  probe::report_pci(cmdline);
  report_rsdp(*bp);
  report_unkept_bytes(*bp);
  report_low_memory();
  // The first and the last 2 MiB below 4 GiB.
  report_page_walk(0);
  report_page_walk(0xffe00000);
  finish();
}
