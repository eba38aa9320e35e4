// The core unpacker: gzip member -> ELF64 file in the output buffer ->
// segments at their physical link offsets -> relocated fields.
#include "unpack_core.h"

#include <zlib.h>

#include "early_console.h"
#include "payload_constants.h"
#include "stub_heap.h"

namespace {

constexpr u64 kGzipHeaderSize = 10;
constexpr u8 kGzipMagic0 = 0x1f;
constexpr u8 kGzipMagic1 = 0x8b;
constexpr u8 kGzipDeflate = 0x08;
constexpr u8 kGzipFlagName = 0x08;
constexpr int kRawInflateWindowBits = -15;

constexpr u32 kPtLoad = 1;
constexpr u64 kElfHeaderSize = 64;
constexpr u64 kProgramHeaderSize = UNPACK_PROGRAM_HEADER_SIZE;
// Adds to a sign-extended entry to give its field's offset in the buffer
// (2^64 - KERNEL_LINK_VIRT).
constexpr u64 kRelocationBias = 0ull - KERNEL_LINK_VIRT;

// The little-endian ELF64 fields the unpacker reads.
struct Elf64Header {
  u8 e_ident[16];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u64 e_entry;
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(Elf64Header) == kElfHeaderSize);
static_assert(__builtin_offsetof(Elf64Header, e_entry) == 0x18);
static_assert(__builtin_offsetof(Elf64Header, e_phoff) == 0x20);
static_assert(__builtin_offsetof(Elf64Header, e_phnum) == 0x38);

struct Elf64ProgramHeader {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(Elf64ProgramHeader) == kProgramHeaderSize);
static_assert(__builtin_offsetof(Elf64ProgramHeader, p_offset) == 8);
static_assert(__builtin_offsetof(Elf64ProgramHeader, p_paddr) == 24);
static_assert(__builtin_offsetof(Elf64ProgramHeader, p_filesz) == 32);
static_assert(__builtin_offsetof(Elf64ProgramHeader, p_align) == 48);

// Overlap-safe byte move; word-sized where the direction allows it.
// Written out by hand: the stub has no memmove.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void move_bytes(
    u8* dst, const u8* src, u64 n) {
  if (dst == src || n == 0) return;
  if (dst < src) {
    u64 i = 0;
    if (static_cast<u64>(src - dst) >= 8) {
      for (; i + 8 <= n; i += 8) {
        u64 w;
        __builtin_memcpy(&w, src + i, 8);
        __builtin_memcpy(dst + i, &w, 8);
      }
    }
    for (; i < n; ++i) dst[i] = src[i];
  } else {
    u64 i = n;
    if (static_cast<u64>(dst - src) >= 8) {
      for (; i >= 8; i -= 8) {
        u64 w;
        __builtin_memcpy(&w, src + i - 8, 8);
        __builtin_memcpy(dst + i - 8, &w, 8);
      }
    }
    while (i > 0) {
      --i;
      dst[i] = src[i];
    }
  }
}

template <typename T>
T load(const u8* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void store(u8* p, T v) {
  __builtin_memcpy(p, &v, sizeof v);
}

voidpf heap_zalloc(voidpf, uInt items, uInt size) {
  const u64 bytes = static_cast<u64>(items) * size;
  if (bytes > 0x7fffffff) return Z_NULL;
  return stub_heap_alloc(static_cast<int>(bytes));
}
void heap_zfree(voidpf, voidpf address) { stub_heap_free(address); }

// The gzip stage. Returns false on failure (error() already called, except
// for a failed inflater reset).
bool read_gzip_member(u8* output, unpack_error_fn error) {
  auto* stream = static_cast<z_stream*>(stub_heap_alloc(sizeof(z_stream)));
  if (stream == nullptr) {
    error("Out of memory while allocating z_stream");
    return false;
  }
  __builtin_memset(stream, 0, sizeof *stream);
  stream->zalloc = heap_zalloc;
  stream->zfree = heap_zfree;
  stream->opaque = Z_NULL;
  // Allocates the inflater's state (the workspace) from the heap; its
  // window follows on the first inflate step.
  const int init = inflateInit2(stream, kRawInflateWindowBits);
  if (init != Z_OK) {
    if (init == Z_MEM_ERROR) error("Out of memory while allocating workspace");
    stub_heap_free(stream);
    return false;
  }

  bool ok = false;
  const u8* in = input_data;
  u64 in_len = input_len;
  do {
    if (in_len < kGzipHeaderSize || in[0] != kGzipMagic0 ||
        in[1] != kGzipMagic1 || in[2] != kGzipDeflate) {
      error("Not a gzip file");
      break;
    }
    const u8 flags = in[3];
    in += kGzipHeaderSize;
    in_len -= kGzipHeaderSize;
    if (flags & kGzipFlagName) {
      while (in_len > 0 && *in != 0) {
        ++in;
        --in_len;
      }
      if (in_len == 0) {
        error("header error");
        break;
      }
      ++in;  // the name's NUL
      --in_len;
    }
    if (inflateReset2(stream, kRawInflateWindowBits) != Z_OK) break;

    // No output_len means no limit: everything up to the top of the
    // address space, as far as one inflate call can address.
    u64 limit = output_len;
    if (limit == 0) {
      limit = 0ull - reinterpret_cast<uintptr_t>(output);
      if (limit == 0 || limit > 0xffffffffull) limit = 0xffffffffull;
    }
    stream->next_in = const_cast<Bytef*>(in);
    stream->avail_in = static_cast<uInt>(in_len);
    stream->next_out = output;
    stream->avail_out = static_cast<uInt>(limit);
    for (;;) {
      if (stream->avail_in == 0) {
        error("read error");
        break;
      }
      const int rc = inflate(stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ok = true;
        break;
      }
      if (rc != Z_OK) {
        error("uncompression error");
        break;
      }
    }
  } while (false);

  inflateEnd(stream);  // frees the window and the workspace
  stub_heap_free(stream);
  return ok;
}

// Returns the kernel core's entry address from the ELF header.
u64 place_load_segments(u8* output) {
  Elf64Header ehdr;
  __builtin_memcpy(&ehdr, output, sizeof ehdr);
  if (ehdr.e_ident[0] != 0x7f || ehdr.e_ident[1] != 'E' ||
      ehdr.e_ident[2] != 'L' || ehdr.e_ident[3] != 'F')
    econ_fatal("Kernel is not a valid ELF file");

  econ_write("Parsing ELF... ");

  const u64 table_size = u64{ehdr.e_phnum} * kProgramHeaderSize;
  auto* phdrs = static_cast<u8*>(stub_heap_alloc(static_cast<int>(table_size)));
  if (phdrs == nullptr) econ_fatal("Failed to allocate space for phdrs");
  move_bytes(phdrs, output + ehdr.e_phoff, table_size);

  for (u32 i = 0; i < ehdr.e_phnum; ++i) {
    Elf64ProgramHeader ph;
    __builtin_memcpy(&ph, phdrs + i * kProgramHeaderSize, sizeof ph);
    if (ph.p_type != kPtLoad) continue;
    if (ph.p_align % KERNEL_ALIGN != 0)
      econ_fatal("Alignment of LOAD segment isn't multiple of 2MB");
    move_bytes(output + (ph.p_paddr - KERNEL_LOAD_BASE), output + ph.p_offset,
               ph.p_filesz);
  }
  stub_heap_free(phdrs);
  return ehdr.e_entry;
}

void apply_relocation_table(u8* output, u64 delta) {
  const uintptr_t lower = reinterpret_cast<uintptr_t>(output);
  const uintptr_t upper = lower + core_bss_offset;
  auto field_of = [&](u32 entry) -> uintptr_t {
    const u64 link =
        static_cast<u64>(static_cast<s64>(static_cast<s32>(entry)));
    return lower + link + kRelocationBias;
  };

  // Walk back from the table's last word; never below the buffer.
  uintptr_t cursor = lower + output_len - 4;
  auto entry_at = [&](uintptr_t at) -> u32 {
    return at < lower ? 0 : load<u32>(reinterpret_cast<const u8*>(at));
  };

  for (u32 e; (e = entry_at(cursor)) != 0; cursor -= 4) {
    const uintptr_t field = field_of(e);
    if (field < lower || field > upper)
      econ_fatal("32-bit relocation outside of kernel!\n");
    u8* p = reinterpret_cast<u8*>(field);
    store<u32>(p, load<u32>(p) + static_cast<u32>(delta));
  }
  // cursor is on the 32-bit run's end marker.
  for (cursor -= 4;; cursor -= 4) {
    const u32 e = entry_at(cursor);
    if (e == 0) break;
    const uintptr_t field = field_of(e);
    if (field < lower || field > upper)
      econ_fatal("64-bit relocation outside of kernel!\n");
    u8* p = reinterpret_cast<u8*>(field);
    store<u64>(p, load<u64>(p) + delta);
  }
}

}  // namespace

u64 unpack_core_image(u8* output, u64 virt_addr, unpack_error_fn error) {
  if (stub_heap_start == 0) stub_heap_use_area();
  if (output == nullptr) {
    error("Out of memory while allocating output buffer");
    return UNPACK_FAILED;
  }
  if (!read_gzip_member(output, error)) return UNPACK_FAILED;

  const u64 entry = place_load_segments(output);

  const u64 entry_offset = entry - KERNEL_LOAD_BASE;
  const u64 delta = virt_addr - KERNEL_LOAD_BASE;
  if (delta == 0) {
    econ_write("No relocation needed... ");
    return entry_offset;
  }
  econ_write("Performing relocations... ");
  apply_relocation_table(output, delta);
  return entry_offset;
}
