// The boot image file as boot loaders read it: the boot-protocol header, the
// places it points at, and the room init_size leaves for inflating in place.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "boot/bootparam.h"
#include "image_test_support.h"
#include "image_version.h"

using namespace imagetest;

namespace {

struct ImageFile : ::testing::Test {
  static void SetUpTestSuite() { image = read_bytes(BOOTIMAGE_PATH); }
  static std::vector<u8> image;
  static u64 field(size_t off, unsigned w) { return le(image, off, w); }
  static u64 pm() { return (field(0x1f1, 1) + 1) * 512; }
  static u64 sym(const char* name) { return nm_symbol(BOOTSTUB_ELF, name); }
  // End of the image's bytes before any certificate table.
  static u64 unsigned_end() {
    u64 cert = field(0x58 + 144, 4);
    return cert ? cert : image.size();
  }
};
std::vector<u8> ImageFile::image;

TEST_F(ImageFile, ProtectedModeImageLiesWhereTheHeaderSays) {
  // .text is the first section of the protected-mode image.
  const u64 text_raw = field(0xf8 + 2 * 40 + 20, 4);
  EXPECT_EQ(pm(), text_raw);
  EXPECT_EQ(field(0x1f4, 4) * 16, unsigned_end() - pm());
  const u64 payload = pm() + field(0x248, 4);
  ASSERT_GT(image.size(), payload + 3);
  EXPECT_EQ(image[payload], 0x1f);
  EXPECT_EQ(image[payload + 1], 0x8b);
  EXPECT_EQ(image[payload + 2], 0x08);
  EXPECT_EQ(image[payload + 3], 0x00) << "gzip header flags must be 0";
  EXPECT_EQ(field(0x24c, 4), read_bytes(PAYLOAD_GZ).size());
  EXPECT_EQ(field(0x248, 4), sym("input_data"));
  EXPECT_EQ(0, std::memcmp(&image[payload], read_bytes(PAYLOAD_GZ).data(),
                           field(0x24c, 4)));
}

TEST_F(ImageFile, FixedHeaderFields) {
  struct Fixed {
    size_t offset;
    unsigned width;
    u64 value;
  };
  const Fixed fixed[] = {
      {0x1f2, 2, 1},          {0x1f8, 2, 0},           {0x1fa, 2, 0xffff},
      {0x1fc, 2, 0},          {0x1fe, 2, 0xaa55},      {0x200, 2, 0x6aeb},
      {0x202, 4, 0x53726448}, {0x206, 2, 0x020f},      {0x208, 4, 0},
      {0x20c, 2, 0x1000},     {0x20e, 2, 0x4300},      {0x210, 1, 0},
      {0x211, 1, 0x01},       {0x212, 2, 0x8000},      {0x214, 4, 0x100000},
      {0x218, 4, 0},          {0x21c, 4, 0},           {0x220, 4, 0},
      {0x224, 2, 0x5c00},     {0x226, 2, 0},           {0x228, 4, 0},
      {0x22c, 4, 0x7fffffff}, {0x230, 4, 0x200000},    {0x234, 1, 1},
      {0x235, 1, 0x15},       {0x236, 2, 0x6f},        {0x238, 4, 0x7ff},
      {0x23c, 4, 0},          {0x240, 8, 0},           {0x250, 8, 0},
      {0x258, 8, 0x1000000},  {0x4678, 4, 0x5a5aaa55},
  };
  for (const Fixed& f : fixed)
    EXPECT_EQ(field(f.offset, f.width), f.value)
        << "field at 0x" << std::hex << f.offset;
  // DOS header: MZ, the PE magic and e_lfanew; everything else zero.
  EXPECT_EQ(field(0, 2), 0x5a4du);
  EXPECT_EQ(field(0x38, 4), 0x818223cdu);
  EXPECT_EQ(field(0x3c, 4), 0x40u);
  for (size_t i = 2; i < 0x38; ++i) EXPECT_EQ(image[i], 0) << i;
  // The jump lands on the setup code.
  EXPECT_EQ(0x202 + image[0x201], 0x26cu);
  for (size_t i = 0x198; i <= 0x1f0; ++i) ASSERT_EQ(image[i], 0xff) << i;
}

TEST_F(ImageFile, FirstSectorCopiedIntoBootParamsSetsSentinel) {
  boot_params bp;
  std::memset(&bp, 0, sizeof bp);
  std::memcpy(&bp, image.data(), 0x26c);
  EXPECT_EQ(bp.sentinel, 0xff);
  EXPECT_EQ(bp.hdr.header, SETUP_HEADER_MAGIC);
}

TEST_F(ImageFile, KernelInfoCompatEntryAndVersionText) {
  const u64 ki = pm() + field(0x268, 4);
  EXPECT_EQ(field(0x268, 4), sym("kernel_info"));
  EXPECT_EQ(0, std::memcmp(&image[ki], "KToP", 4));
  EXPECT_EQ(field(ki + 4, 4), 0x10u);
  EXPECT_EQ(field(ki + 8, 4), 0x10u);
  EXPECT_EQ(field(ki + 12, 4), 0x8000000au);

  // compat_entry_table: one IA32 entry, then a type byte of 0.
  EXPECT_EQ(field(0x4000, 1), 1u);
  EXPECT_EQ(field(0x4001, 1), 8u);
  EXPECT_EQ(field(0x4002, 2), 0x014cu);
  EXPECT_EQ(field(0x4004, 4), pm() + sym("ia32_pe_entry_point"));
  EXPECT_EQ(field(0x4008, 1), 0u);

  // Entries named by the header, against the stub's symbol table.
  EXPECT_EQ(field(0x264, 4), sym("handover32_entry"));
  EXPECT_EQ(field(0x264, 4) + 0x200, sym("handover64_entry"));
  EXPECT_EQ(field(0x58 + 16, 4), pm() + sym("pe_entry_point"));
  EXPECT_EQ(sym("image_entry32"), 0u);
  EXPECT_EQ(sym("image_entry64"), 0x200u);

  const char* text = reinterpret_cast<const char*>(&image[0x200 + 0x4300]);
  EXPECT_STREQ(text, IMAGE_VERSION_TEXT);
  EXPECT_EQ(std::string(text).rfind("7.0.14-44-morlane (", 0), 0u);
  EXPECT_NE(std::string(text).find(") #"), std::string::npos);
  EXPECT_NE(std::string(text).find(" SMP preempt "), std::string::npos);
}

// image.ld names the stub's first read-only data before its wildcard, so
// that their place follows no generator's order of the objects: .rodata
// opens with the build constants, and kernel_info follows them with
// nothing between but its alignment.
TEST_F(ImageFile, RodataOpensWithTheBuildConstantsThenKernelInfo) {
  u64 start = ~0ull, end = 0;
  for (const char* name :
       {"kernel_total_size", "core_init_text_span", "core_init_text_start",
        "core_text_span", "input_len", "output_len", "core_bss_offset"}) {
    const SymbolExtent c = readelf_symbol(BOOTSTUB_ELF, name);
    start = std::min(start, c.value);
    end = std::max(end, c.value + c.size);
  }
  EXPECT_EQ(start, readelf_section_address(BOOTSTUB_ELF, ".rodata"));
  const SymbolExtent info = readelf_symbol(BOOTSTUB_ELF, "kernel_info");
  EXPECT_EQ(info.value, (end + 15) & ~15ull)
      << "build constants end at 0x" << std::hex << end;
}

// Lays the image out as the boot-protocol road does: the loaded image moved
// to the end of an init_size buffer, the payload inflated in place at the
// buffer's start by an inflater that reads ahead (host zlib, whole input
// available). The result must equal an out-of-place inflation, and the
// inflated kernel core must stay below the moved stub code.
TEST_F(ImageFile, InitSizeLeavesRoomToInflateInPlace) {
  const u64 init_size = field(0x260, 4);
  const u64 span = sym("stub_memory_span");
  const u64 loaded = field(0x1f4, 4) * 16;
  ASSERT_GE(init_size, span);
  std::vector<u8> buffer(init_size, 0xcc);
  const u64 dest = init_size - span;
  std::memcpy(&buffer[dest], &image[pm()], loaded);

  const u64 payload = dest + field(0x248, 4);
  const u64 input_len = field(0x24c, 4);
  std::vector<u8> expected = inflate_raw(&image[pm() + field(0x248, 4) + 10],
                                         input_len - 10, init_size);
  const u64 output_len = expected.size();

  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = &buffer[payload + 10];
  z.avail_in = uInt(input_len - 10);
  z.next_out = &buffer[0];
  z.avail_out = uInt(dest + sym("stub_text_start"));  // never into the code
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  ASSERT_EQ(rc, Z_STREAM_END);
  ASSERT_EQ(z.total_out, output_len);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()))
      << "inflating in place overwrote payload bytes not yet read";

  // needed_size: the larger of output_len and the core's memory span,
  // rounded up to 2 MiB; the moved stub code lies above it.
  const u64 kts_addr = sym("kernel_total_size");
  const u64 kernel_total_size = le(image, pm() + kts_addr, 8);
  const u64 needed =
      (std::max(output_len, kernel_total_size) + 0x1fffff) & ~0x1fffffull;
  EXPECT_GE(dest + sym("stub_text_start"), needed);
  EXPECT_EQ(le(image, pm() + sym("output_len"), 4), output_len);
  EXPECT_EQ(le(image, pm() + sym("input_len"), 4), input_len);
  EXPECT_EQ(init_size % 4096, 0u);
}

}  // namespace
