// The EFI test application: started by the firmware's boot manager, it loads
// the boot image from its own volume the way a loader of the boot protocol
// does and enters it by the roads the file \roads.txt names, one per line:
//
//   handover64 [settings] [command line]   the 64-bit handover entry (x64)
//   handover32 [settings] [command line]   the 32-bit handover entry (IA32)
//   ia32_pe [settings]                     the IA32 PE entry named by .compat
//   entry64 [settings] [command line]      the boot protocol's 64-bit entry
//                                          after ExitBootServices (x64)
//
// Settings are words beginning with "@" right after the road's name:
//   @corrupt            the payload's gzip magic is spoiled for this road
//   @secure_boot=N      boot_params.secure_boot is N (handover and entry64)
//   @initrd=\NAME       the file is loaded below 4 GiB and named in the
//                       ramdisk fields of boot_params (handover and entry64)
//   @setup_loop         hdr.setup_data heads a chain of two records whose
//                       second links back to the first (handover and
//                       entry64)
//
// Each road gets a fresh copy of \bootimage. For the handover and entry64 roads
// the protected-mode image goes to a kernel_alignment boundary in memory
// poisoned up to init_size, with a boot_params made from the file's setup
// header; for the PE entry the image is laid out by its section table, as a
// PE loader does. While the image runs, the firmware's Exit is replaced, so
// that an image ending itself through Exit comes back here with its status.
// A road that boots the kernel core does not come back. The entry64 road
// is a boot-protocol loader on EFI firmware: efi_info names the system table
// and the final memory map, boot services are left, and the 64-bit entry is
// entered on the firmware's identity map. Everything is reported on COM1 as
// "efi-app: ..." lines:
//
//   efi-app: road <name> handle 0x.. systab 0x.. boot_params 0x.. pm 0x..
//       (pm: where the protected-mode image lies in memory)
//   efi-app: road <name> initrd 0x.. size 0x..
//   efi-app: road <name> setup_loop 0x.. 0x..  (the two records)
//   efi-app: road <name> acpi20 0x..     (the firmware's ACPI 2.0 table)
//   efi-app: road <name> exit 0x..       (the status given to Exit)
//   efi-app: road <name> returned 0x..   (the entry returned)
//   efi-app: road <name> failed: <why>
//   efi-app: done
//
// Built twice with clang for the *-windows targets and lld-link: EFI_APP_IA32
// selects the 32-bit firmware's layouts and calling convention.
#include "boot/bootparam.h"
#include "boot/setup_data.h"
#include "efi/boot_services.h"
#include "efi/config_tables.h"
#include "efi/file_system.h"
#include "efi/loaded_image.h"
#include "efi/system_table.h"

#if defined(EFI_APP_IA32)
using W = efi_w32;
#else
using W = efi_w64;
#endif

// The compiler may call these for copies and clears.
extern "C" void* memset(void* dst, int c, size_t n) {
  u8* d = static_cast<u8*>(dst);
  while (n--) *d++ = static_cast<u8>(c);
  return dst;
}
extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

namespace {

// ---- COM1 ----
constexpr u16 COM1 = 0x3f8;
constexpr u16 COM1_LINE_STATUS = COM1 + 5;
constexpr u8 LSR_THR_EMPTY = 0x20;

u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void outb(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }

void put_char(char c) {
  for (unsigned spin = 0; spin < 100000; ++spin)
    if (inb(COM1_LINE_STATUS) & LSR_THR_EMPTY) break;
  outb(COM1, static_cast<u8>(c));
}
void put(const char* s) {
  while (*s) {
    if (*s == '\n') put_char('\r');
    put_char(*s++);
  }
}
void put_hex(u64 v) {
  put("0x");
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned digit = static_cast<unsigned>(v >> shift) & 0xf;
    if (!digit && !started && shift) continue;
    started = true;
    put_char("0123456789abcdef"[digit]);
  }
}
void report(const char* road, const char* what) {
  put("efi-app: road ");
  put(road);
  put(" ");
  put(what);
}

// ---- Firmware calls ----
template <class T>
T* get(T* field) {
  return field;
}
template <class T>
T* get(efi_ptr32<T> field) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(field.address));
}

// The parameter types a native call passes.
template <class T>
struct native {
  using type = T;
};
template <>
struct native<efi_uintn> {
  using type = uintptr_t;
};
template <>
struct native<efi_uintn*> {
  using type = uintptr_t*;
};
template <>
struct native<efi_status_arg> {
  using type = uintptr_t;
};

// 64-bit firmware: the slot is the function.
template <class F, class... A>
uintptr_t call(F function, A... args) {
  return static_cast<uintptr_t>(function(args...));
}
// 32-bit firmware: the slot holds the function's address.
template <class R, class... P, class... A>
uintptr_t call(efi_fn32<R(P...)> function, A... args) {
  using Fn = uintptr_t (*)(typename native<P>::type...);
  return reinterpret_cast<Fn>(static_cast<uintptr_t>(function.address))(
      static_cast<typename native<P>::type>(args)...);
}

efi_system_table<W>* systab;
efi_boot_services<W>* boot;
efi_handle_t self;

constexpr u32 ALLOCATE_MAX_ADDRESS = 1;
constexpr u32 LOADER_DATA = 2;
constexpr u32 LOADER_CODE = 1;
constexpr u64 PAGE = 4096;

// Pages below 4 GiB (everything the 32-bit roads hand over lies there);
// 0 on failure.
u64 allocate_pages(u64 bytes, u32 type = LOADER_DATA) {
  efi_physical_addr_t address = 0xffffffffull;
  const uintptr_t pages = static_cast<uintptr_t>((bytes + PAGE - 1) / PAGE);
  if (call(boot->AllocatePages, ALLOCATE_MAX_ADDRESS, type, pages, &address))
    return 0;
  return address;
}

void* allocate_pool(u64 bytes) {
  void* buffer = nullptr;
  if (call(boot->AllocatePool, LOADER_DATA, static_cast<uintptr_t>(bytes),
           &buffer))
    return nullptr;
  return buffer;
}

// ---- Files of the application's own volume ----
struct File {
  u8* data = nullptr;
  u64 size = 0;
};

File read_file(const efi_char16_t* name) {
  File out;
  void* loaded = nullptr;
  if (call(boot->HandleProtocol, self, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
           &loaded))
    return out;
  auto* image = static_cast<efi_loaded_image_protocol<W>*>(loaded);
  void* fs = nullptr;
  if (call(boot->HandleProtocol, get(image->DeviceHandle),
           &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs))
    return out;
  auto* volume = static_cast<efi_simple_file_system_protocol<W>*>(fs);
  void* root_handle = nullptr;
  if (call(volume->OpenVolume, volume, &root_handle)) return out;
  auto* root = static_cast<efi_file_protocol<W>*>(root_handle);
  void* file_handle = nullptr;
  if (call(root->Open, root, &file_handle, name, EFI_FILE_MODE_READ, u64{0}))
    return out;
  auto* file = static_cast<efi_file_protocol<W>*>(file_handle);
  alignas(8) u8 info_buffer[512];
  uintptr_t info_size = sizeof info_buffer;
  if (!call(file->GetInfo, file, &EFI_FILE_INFO_ID, &info_size, info_buffer)) {
    const u64 size = reinterpret_cast<efi_file_info_t*>(info_buffer)->file_size;
    u8* data = static_cast<u8*>(allocate_pool(size + 1));
    uintptr_t got = static_cast<uintptr_t>(size);
    if (data && !call(file->Read, file, &got, data) && got == size) {
      data[size] = 0;
      out = {data, size};
    }
  }
  call(file->Close, file);
  call(root->Close, root);
  return out;
}

// ---- Coming back from Exit ----
// save_context stores the callee-saved registers, the stack pointer and the
// return address and returns 0; resume_context(context, value) makes that
// call return again, with value.
struct Context {
  uintptr_t regs[10];
};
extern "C" __attribute__((returns_twice)) uintptr_t save_context(Context*);
extern "C" [[noreturn]] void resume_context(Context*, uintptr_t value);
#if defined(EFI_APP_IA32)
// cdecl: EBX, ESI, EDI and EBP are the callee's to keep.
asm(R"(
	.text
	.globl _save_context
_save_context:
	movl	4(%esp), %eax
	movl	%ebx, 0(%eax)
	movl	%esi, 4(%eax)
	movl	%edi, 8(%eax)
	movl	%ebp, 12(%eax)
	leal	4(%esp), %ecx
	movl	%ecx, 16(%eax)
	movl	(%esp), %ecx
	movl	%ecx, 20(%eax)
	xorl	%eax, %eax
	ret
	.globl _resume_context
_resume_context:
	movl	4(%esp), %ecx
	movl	8(%esp), %eax
	movl	0(%ecx), %ebx
	movl	4(%ecx), %esi
	movl	8(%ecx), %edi
	movl	12(%ecx), %ebp
	movl	16(%ecx), %esp
	jmp	*20(%ecx)
)");
#else
// The Microsoft x64 convention: RBX, RBP, RDI, RSI and R12 to R15 (no
// vector registers are in use).
asm(R"(
	.text
	.globl save_context
save_context:
	movq	%rbx, 0(%rcx)
	movq	%rbp, 8(%rcx)
	movq	%rdi, 16(%rcx)
	movq	%rsi, 24(%rcx)
	movq	%r12, 32(%rcx)
	movq	%r13, 40(%rcx)
	movq	%r14, 48(%rcx)
	movq	%r15, 56(%rcx)
	leaq	8(%rsp), %rdx
	movq	%rdx, 64(%rcx)
	movq	(%rsp), %rdx
	movq	%rdx, 72(%rcx)
	xorl	%eax, %eax
	ret
	.globl resume_context
resume_context:
	movq	0(%rcx), %rbx
	movq	8(%rcx), %rbp
	movq	16(%rcx), %rdi
	movq	24(%rcx), %rsi
	movq	32(%rcx), %r12
	movq	40(%rcx), %r13
	movq	48(%rcx), %r14
	movq	56(%rcx), %r15
	movq	64(%rcx), %rsp
	movq	%rdx, %rax
	jmpq	*72(%rcx)
)");
#endif

Context resume_point;
uintptr_t exit_status;

#if defined(EFI_APP_IA32)
// The image called Exit through its 32-bit call gate: 32-bit protected mode,
// paging off, its own descriptor table, interrupts off. The processor state
// the firmware had before the road is put back first.
struct CpuState {
  u16 gdt_limit;
  u32 gdt_base;
  u32 cr0, cr3, cr4;
  u32 efer_lo, efer_hi;
  u32 flags;
} __attribute__((packed)) saved;

constexpr u32 MSR_EFER = 0xc0000080;
constexpr u32 FLAGS_IF = 1u << 9;

// EFER exists only where CPUID says so.
bool has_efer() {
  u32 a, b, c, d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u));
  if (a < 0x80000001u) return false;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000001u));
  return (d & ((1u << 29) | (1u << 20))) != 0;
}

void save_cpu_state() {
  asm volatile("sgdt %0" : "=m"(saved.gdt_limit));
  asm volatile("mov %%cr0, %0" : "=r"(saved.cr0));
  asm volatile("mov %%cr3, %0" : "=r"(saved.cr3));
  asm volatile("mov %%cr4, %0" : "=r"(saved.cr4));
  asm volatile("pushfl; popl %0" : "=r"(saved.flags));
  if (has_efer())
    asm volatile("rdmsr"
                 : "=a"(saved.efer_lo), "=d"(saved.efer_hi)
                 : "c"(MSR_EFER));
}

void restore_cpu_state() {
  asm volatile("lgdt %0" ::"m"(saved.gdt_limit));
  if (has_efer())
    asm volatile("wrmsr" ::"c"(MSR_EFER), "a"(saved.efer_lo),
                 "d"(saved.efer_hi));
  asm volatile("mov %0, %%cr3" ::"r"(saved.cr3));
  asm volatile("mov %0, %%cr4" ::"r"(saved.cr4));
  asm volatile("mov %0, %%cr0" ::"r"(saved.cr0));
  if (saved.flags & FLAGS_IF) asm volatile("sti");
}

uintptr_t exit_hook(efi_handle_t, uintptr_t status, uintptr_t, void*) {
  restore_cpu_state();
  exit_status = status;
  resume_context(&resume_point, 1);
}
#else
void save_cpu_state() {}
efi_status_t EFIAPI exit_hook(efi_handle_t, efi_status_t status, u64,
                              efi_char16_t*) {
  exit_status = static_cast<uintptr_t>(status);
  resume_context(&resume_point, 1);
}
#endif

// ---- Loading the image ----
struct Loaded {
  u64 base = 0;
  const char* failure = nullptr;
};

const setup_header* header_of(const File& image) {
  if (image.size < 0x1000) return nullptr;
  const auto* hdr =
      reinterpret_cast<const setup_header*>(image.data + SETUP_HEADER_OFFSET);
  if (hdr->header != SETUP_HEADER_MAGIC || hdr->version < 0x20b) return nullptr;
  return hdr;
}

// The protected-mode image at a kernel_alignment boundary, the memory after
// it up to init_size poisoned.
Loaded load_for_handover(const File& image) {
  const setup_header* hdr = header_of(image);
  if (!hdr) return {0, "no boot-protocol header"};
  const u64 pm_offset =
      (u64(hdr->setup_sects ? hdr->setup_sects : 4) + 1) * 512;
  const u64 pm_size = u64(hdr->syssize) * 16;
  const u64 align = hdr->kernel_alignment;
  if (pm_offset + pm_size > image.size || pm_size > hdr->init_size || !align ||
      (align & (align - 1)))
    return {0, "header values out of range"};
  const u64 area = allocate_pages(hdr->init_size + align, LOADER_CODE);
  if (!area) return {0, "no memory for the image"};
  const u64 base = (area + align - 1) & ~(align - 1);
  u8* dst = reinterpret_cast<u8*>(static_cast<uintptr_t>(base));
  memset(dst + pm_size, 0xa5, hdr->init_size - pm_size);
  memcpy(dst, image.data + pm_offset, pm_size);
  return {base, nullptr};
}

boot_params* make_boot_params(const File& image, const char* cmdline) {
  const u64 page = allocate_pages(PAGE);
  if (!page) return nullptr;
  auto* bp = reinterpret_cast<boot_params*>(static_cast<uintptr_t>(page));
  memset(bp, 0, sizeof *bp);
  // The setup header up to the end its jump names.
  const u64 end = 0x202 + image.data[0x201];
  memcpy(reinterpret_cast<u8*>(bp) + SETUP_HEADER_OFFSET,
         image.data + SETUP_HEADER_OFFSET, end - SETUP_HEADER_OFFSET);
  bp->hdr.type_of_loader = 0xff;
  if (cmdline && *cmdline) {
    u64 n = 0;
    while (cmdline[n]) ++n;
    char* copy = static_cast<char*>(allocate_pool(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, cmdline, n + 1);
    const u64 address = reinterpret_cast<uintptr_t>(copy);
    bp->hdr.cmd_line_ptr = static_cast<u32>(address);
    bp->ext_cmd_line_ptr = static_cast<u32>(address >> 32);
  }
  return bp;
}

template <class T>
T read_le(const u8* p) {
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) v |= T(T(p[i]) << (8 * i));
  return v;
}

// The PE image laid out by its section table; the IA32 entry of .compat.
struct LoadedPe {
  u64 base = 0;
  u64 ia32_entry = 0;
  const char* failure = nullptr;
  u64 pm = 0;  // the protected-mode image in memory
};

LoadedPe load_as_pe(const File& image) {
  const u8* f = image.data;
  if (image.size < 0x200 || f[0] != 'M' || f[1] != 'Z') return {0, 0, "no MZ"};
  const u32 pe = read_le<u32>(f + 0x3c);
  if (pe + 24 + 0xa0 > image.size || read_le<u32>(f + pe) != 0x4550)
    return {0, 0, "no PE header"};
  const u16 sections = read_le<u16>(f + pe + 6);
  const u16 optional_size = read_le<u16>(f + pe + 20);
  const u8* opt = f + pe + 24;
  const u32 image_size = read_le<u32>(opt + 56);
  const u32 headers_size = read_le<u32>(opt + 60);
  const u64 table = pe + 24 + optional_size;
  if (table + 40ull * sections > image.size || headers_size > image.size)
    return {0, 0, "section table out of range"};
  const u64 base = allocate_pages(image_size, LOADER_CODE);
  if (!base) return {0, 0, "no memory for the image"};
  u8* mem = reinterpret_cast<u8*>(static_cast<uintptr_t>(base));
  memset(mem, 0, image_size);
  memcpy(mem, f, headers_size);
  LoadedPe out{base, 0, nullptr};
  const setup_header* hdr = header_of(image);
  const u64 pm_offset =
      hdr ? (u64(hdr->setup_sects ? hdr->setup_sects : 4) + 1) * 512 : 0;
  for (u16 i = 0; i < sections; ++i) {
    const u8* s = f + table + 40ull * i;
    const u32 vsize = read_le<u32>(s + 8), va = read_le<u32>(s + 12);
    const u32 raw = read_le<u32>(s + 16), at = read_le<u32>(s + 20);
    const u32 n = raw < vsize ? raw : vsize;
    if (u64(va) + vsize > image_size || u64(at) + n > image.size)
      return {0, 0, "section out of range"};
    memcpy(mem + va, f + at, n);
    if (pm_offset >= at && pm_offset < u64(at) + n)
      out.pm = base + va + (pm_offset - at);
    if (read_le<u64>(s) ==
        read_le<u64>(reinterpret_cast<const u8*>(".compat"))) {
      // {u8 type, u8 size, u16 machine, u32 entry}, ended by type 0.
      for (u32 off = 0; off + 8 <= vsize && mem[va + off];
           off += mem[va + off + 1]) {
        if (mem[va + off] == 1 && read_le<u16>(mem + va + off + 2) == 0x014c)
          out.ia32_entry = base + read_le<u32>(mem + va + off + 4);
        if (mem[va + off + 1] < 8) break;
      }
    }
  }
  if (!out.ia32_entry) out.failure = "no IA32 entry in .compat";
  return out;
}

// ---- The roads ----
using slot_t = decltype(efi_boot_services<W>::Exit);

// The line that says where a road enters the image.
void report_entry(const char* road, u64 pm, const boot_params* bp) {
  report(road, "handle ");
  put_hex(reinterpret_cast<uintptr_t>(self));
  put(" systab ");
  put_hex(reinterpret_cast<uintptr_t>(systab));
  put(" boot_params ");
  put_hex(reinterpret_cast<uintptr_t>(bp));
  put(" pm ");
  put_hex(pm);
  put("\n");
}

void enter(const char* road, u64 pm, u64 entry, boot_params* bp,
           bool handover) {
  report_entry(road, pm, bp);

  const slot_t original = boot->Exit;
#if defined(EFI_APP_IA32)
  boot->Exit.address =
      static_cast<u32>(reinterpret_cast<uintptr_t>(&exit_hook));
#else
  boot->Exit = &exit_hook;
#endif
  save_cpu_state();
  uintptr_t returned = 0;
  const bool exited = save_context(&resume_point) != 0;
  if (!exited) {
#if defined(EFI_APP_IA32)
    if (handover) {
      using Entry = u32 (*)(efi_handle_t, void*, boot_params*);
      returned = reinterpret_cast<Entry>(static_cast<uintptr_t>(entry))(
          self, systab, bp);
    } else {
      using Entry = u32 (*)(efi_handle_t, void*);
      returned =
          reinterpret_cast<Entry>(static_cast<uintptr_t>(entry))(self, systab);
    }
#else
    (void)handover;
    using Entry =
        __attribute__((sysv_abi)) void (*)(efi_handle_t, void*, boot_params*);
    reinterpret_cast<Entry>(static_cast<uintptr_t>(entry))(self, systab, bp);
#endif
  }
  boot->Exit = original;
  report(road, exited ? "exit " : "returned ");
  put_hex(exited ? exit_status : returned);
  put("\n");
}

#if !defined(EFI_APP_IA32)
// The table under `guid` in the system table's configuration array, or 0.
u64 config_table(const efi_guid_t& guid) {
  const efi_config_table<W>* tables = get(systab->ConfigurationTable);
  for (u64 i = 0; i < systab->NumberOfTableEntries; ++i)
    if (tables[i].vendor_guid == guid)
      return reinterpret_cast<uintptr_t>(get(tables[i].vendor_table));
  return 0;
}

// Leaves boot services with efi_info describing the final memory map, then
// enters the 64-bit entry with RSI = boot_params; comes back only when the
// firmware refused to end its services.
void enter_after_exit(const char* road, u64 pm, boot_params* bp) {
  report_entry(road, pm, bp);
  report(road, "acpi20 ");
  put_hex(config_table(EFI_ACPI_20_TABLE_GUID));
  put("\n");

  // Room for the map and for what allocating it adds to it.
  uintptr_t size = 0, key = 0, desc_size = 0;
  u32 desc_version = 0;
  call(boot->GetMemoryMap, &size, nullptr, &key, &desc_size, &desc_version);
  size += 16 * (desc_size ? desc_size : 64);
  const uintptr_t room = size;
  void* map = allocate_pool(room);
  if (!map) {
    report(road, "failed: no memory for the memory map\n");
    return;
  }
  // A map gone stale between the two calls is read again, once.
  uintptr_t status = 1;
  for (int attempt = 0; attempt < 2 && status; ++attempt) {
    size = room;
    status =
        call(boot->GetMemoryMap, &size, static_cast<efi_memory_desc_t*>(map),
             &key, &desc_size, &desc_version);
    if (!status) status = call(boot->ExitBootServices, self, key);
  }
  if (status) {
    report(road, "failed: ExitBootServices ");
    put_hex(status);
    put("\n");
    return;
  }
  efi_info& info = bp->efi_info;
  info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
  info.efi_systab = static_cast<u32>(reinterpret_cast<uintptr_t>(systab));
  info.efi_systab_hi =
      static_cast<u32>(reinterpret_cast<uintptr_t>(systab) >> 32);
  info.efi_memdesc_size = static_cast<u32>(desc_size);
  info.efi_memdesc_version = desc_version;
  info.efi_memmap = static_cast<u32>(reinterpret_cast<uintptr_t>(map));
  info.efi_memmap_hi = static_cast<u32>(reinterpret_cast<uintptr_t>(map) >> 32);
  info.efi_memmap_size = static_cast<u32>(size);
  asm volatile("cli; jmp *%0" ::"r"(pm + 0x200), "S"(bp) : "memory");
  __builtin_unreachable();
}
#endif

// ---- Road settings ----
struct Settings {
  bool corrupt = false;
  bool secure_boot_set = false;
  u8 secure_boot = 0;
  const char* initrd = nullptr;  // file name, ASCII
  bool setup_loop = false;
};

bool starts_with(const char* text, const char* prefix) {
  while (*prefix && *text == *prefix) ++text, ++prefix;
  return !*prefix;
}

// Takes the "@" words off the front of *rest (NUL-terminating each).
Settings take_settings(char** rest) {
  Settings s;
  char* at = *rest;
  while (*at == '@') {
    char* word = at + 1;
    while (*at && *at != ' ') ++at;
    if (*at) *at++ = 0;
    if (starts_with(word, "corrupt")) {
      s.corrupt = true;
    } else if (starts_with(word, "secure_boot=")) {
      s.secure_boot_set = true;
      s.secure_boot = static_cast<u8>(word[12] - '0');
    } else if (starts_with(word, "initrd=")) {
      s.initrd = word + 7;
    } else if (starts_with(word, "setup_loop")) {
      s.setup_loop = true;
    }
  }
  *rest = at;
  return s;
}

// The ramdisk fields name a copy of the file in pages below 4 GiB.
bool attach_initrd(const char* road, boot_params* bp, const char* name) {
  efi_char16_t wide[64];
  unsigned n = 0;
  for (; name[n] && n + 1 < 64; ++n)
    wide[n] = static_cast<efi_char16_t>(name[n]);
  wide[n] = 0;
  const File file = read_file(wide);
  const u64 pages = file.data ? allocate_pages(file.size) : 0;
  if (!pages) return false;
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(pages)), file.data,
         file.size);
  bp->hdr.ramdisk_image = static_cast<u32>(pages);
  bp->ext_ramdisk_image = static_cast<u32>(pages >> 32);
  bp->hdr.ramdisk_size = static_cast<u32>(file.size);
  bp->ext_ramdisk_size = static_cast<u32>(file.size >> 32);
  report(road, "initrd ");
  put_hex(pages);
  put(" size ");
  put_hex(file.size);
  put("\n");
  return true;
}

// A setup_data chain with no end: two records of a kind no reader looks
// for, the second linking back to the first.
bool attach_looping_chain(const char* road, boot_params* bp) {
  const u64 page = allocate_pages(PAGE);
  if (!page) return false;
  constexpr u64 SECOND = 64;
  u8* base = reinterpret_cast<u8*>(static_cast<uintptr_t>(page));
  memset(base, 0, PAGE);
  auto* first = reinterpret_cast<setup_data*>(base);
  auto* second = reinterpret_cast<setup_data*>(base + SECOND);
  *first = {page + SECOND, SETUP_KIND_NONE, 8};
  *second = {page, SETUP_KIND_NONE, 8};
  bp->hdr.setup_data = page;
  report(road, "setup_loop ");
  put_hex(page);
  put(" ");
  put_hex(page + SECOND);
  put("\n");
  return true;
}

// The first byte of the payload's gzip member, in the file.
u8* payload_start(const File& image) {
  const setup_header* hdr = header_of(image);
  if (!hdr) return nullptr;
  const u64 at = (u64(hdr->setup_sects ? hdr->setup_sects : 4) + 1) * 512 +
                 hdr->payload_offset;
  return at < image.size ? image.data + at : nullptr;
}

void run_road(const File& image, const char* road, const Settings& settings,
              const char* cmdline) {
  auto same = [&](const char* name) {
    const char* a = road;
    while (*a && *a == *name) ++a, ++name;
    return !*a && !*name;
  };
  const bool ia32 =
#if defined(EFI_APP_IA32)
      true;
#else
      false;
#endif
  const bool handover =
      (same("handover64") && !ia32) || (same("handover32") && ia32);
  const bool entry64 = same("entry64") && !ia32;
  if (handover || entry64) {
    const setup_header* hdr = header_of(image);
    const u16 needed = ia32 ? XLOAD_HANDOVER32 : XLOAD_HANDOVER64;
    if (handover &&
        (!hdr || !(hdr->xloadflags & needed) || !hdr->handover_offset)) {
      report(road, "failed: no handover entry\n");
      return;
    }
    Loaded l = load_for_handover(image);
    boot_params* bp = l.failure ? nullptr : make_boot_params(image, cmdline);
    if (l.failure || !bp) {
      report(road, "failed: ");
      put(l.failure ? l.failure : "no boot_params");
      put("\n");
      return;
    }
    if (settings.secure_boot_set) bp->secure_boot = settings.secure_boot;
    if (settings.initrd && !attach_initrd(road, bp, settings.initrd)) {
      report(road, "failed: no initrd\n");
      return;
    }
    if (settings.setup_loop && !attach_looping_chain(road, bp)) {
      report(road, "failed: no memory for the setup_data chain\n");
      return;
    }
#if !defined(EFI_APP_IA32)
    if (entry64) {
      enter_after_exit(road, l.base, bp);
      return;
    }
#endif
    enter(road, l.base, l.base + hdr->handover_offset + (ia32 ? 0 : 0x200), bp,
          true);
  } else if (same("ia32_pe") && ia32) {
    LoadedPe l = load_as_pe(image);
    if (l.failure) {
      report(road, "failed: ");
      put(l.failure);
      put("\n");
      return;
    }
    enter(road, l.pm, l.ia32_entry, nullptr, false);
  } else {
    report(road, "failed: not a road of this application\n");
  }
}

}  // namespace

extern "C" uintptr_t efi_main(efi_handle_t handle, efi_system_table<W>* st) {
  self = handle;
  systab = st;
  boot = get(st->BootServices);
  put("efi-app: started\n");
  const File roads = read_file(u"\\roads.txt");
  const File image = read_file(u"\\bootimage");
  if (!roads.data || !image.data) {
    put("efi-app: failed: \\roads.txt or \\bootimage missing\n");
  } else {
    // One road per line: its name, a blank, settings, the command line.
    char* line = reinterpret_cast<char*>(roads.data);
    while (*line) {
      char* end = line;
      while (*end && *end != '\n' && *end != '\r') ++end;
      const char next = *end;
      *end = 0;
      char* cmdline = line;
      while (*cmdline && *cmdline != ' ') ++cmdline;
      if (*cmdline) *cmdline++ = 0;
      const Settings settings = take_settings(&cmdline);
      // A spoiled payload for this road only.
      u8* payload = settings.corrupt ? payload_start(image) : nullptr;
      const u8 first = payload ? *payload : 0;
      if (payload) *payload = 0;
      if (*line) run_road(image, line, settings, cmdline);
      if (payload) *payload = first;
      line = next ? end + 1 : end;
    }
  }
  put("efi-app: done\n");
  return 0;
}
