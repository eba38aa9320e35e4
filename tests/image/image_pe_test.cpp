// The boot image as UEFI firmware sees it: a PE32+ EFI application whose
// headers objdump reads, with a correct checksum, that signs and verifies.
#include <gtest/gtest.h>

#include <cstring>
#include <iomanip>
#include <sstream>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

constexpr size_t OPT = 0x58;
constexpr size_t SECTIONS = 0xf8;

struct PeImage : ::testing::Test {
  static void SetUpTestSuite() { image = read_bytes(BOOTIMAGE_PATH); }
  static std::vector<u8> image;
  static u64 f(size_t off, unsigned w) { return le(image, off, w); }
  static u64 pm() { return (f(0x1f1, 1) + 1) * 512; }
  static u64 sym(const char* n) { return nm_symbol(BOOTSTUB_ELF, n); }
};
std::vector<u8> PeImage::image;

TEST_F(PeImage, HeadersAndSectionTable) {
  EXPECT_EQ(f(0x40, 4), 0x4550u);     // "PE\0\0"
  EXPECT_EQ(f(0x44, 2), 0x8664u);     // x86-64
  EXPECT_EQ(f(0x46, 2), 4u);          // sections
  EXPECT_EQ(f(0x48, 4), 0u);          // TimeDateStamp
  EXPECT_EQ(f(0x50, 4), 1u);          // NumberOfSymbols
  EXPECT_EQ(f(0x54, 2), 0xa0u);       // SizeOfOptionalHeader
  EXPECT_EQ(f(0x56, 2), 0x206u);      // Characteristics
  EXPECT_EQ(f(OPT, 2), 0x20bu);       // PE32+
  EXPECT_EQ(f(OPT + 2, 2), 0x1402u);  // linker 2.20
  EXPECT_EQ(f(OPT + 12, 4), 0u);      // no uninitialised data
  EXPECT_EQ(f(OPT + 20, 4), pm());    // BaseOfCode
  EXPECT_EQ(f(OPT + 24, 8), 0u);      // ImageBase
  EXPECT_EQ(f(OPT + 32, 4), 0x1000u);
  EXPECT_EQ(f(OPT + 36, 4), 0x200u);
  EXPECT_EQ(f(OPT + 44, 4), 3u);  // image version 3.0
  EXPECT_EQ(f(OPT + 56, 4), pm() + sym("stub_memory_span"));  // SizeOfImage
  EXPECT_EQ(f(OPT + 60, 4), 0x1000u);                         // SizeOfHeaders
  EXPECT_EQ(f(OPT + 68, 2), 10u);                             // EFI application
  EXPECT_EQ(f(OPT + 70, 2), 0x100u);                          // NX compatible
  EXPECT_EQ(f(OPT + 108, 4), 6u);
  for (int d = 0; d < 6; ++d) {
    if (d == 4) continue;  // certificate table: set by signing
    EXPECT_EQ(f(OPT + 112 + 8 * d, 8), 0u) << "directory " << d;
  }

  const u64 text_end = sym("stub_text_end");
  const u64 data = sym("stub_data_start");
  const u64 load_end = f(0x1f4, 4) * 16;
  struct Section {
    const char* name;
    u64 vaddr, vsize, raw_size;
    u32 flags;
  };
  const Section want[] = {
      {".setup", 0x1000, 0x3000, 0x3000, 0x42000040},
      {".compat", 0x4000, pm() - 0x4000, pm() - 0x4000, 0x42000040},
      {".text", pm(), text_end, text_end, 0x60000020},
      {".data", pm() + data, sym("stub_memory_span") - data, load_end - data,
       0xc0000040},
  };
  for (int i = 0; i < 4; ++i) {
    const size_t at = SECTIONS + 40 * i;
    char name[9] = {};
    std::memcpy(name, &image[at], 8);
    EXPECT_STREQ(name, want[i].name);
    EXPECT_EQ(f(at + 8, 4), want[i].vsize) << name;
    EXPECT_EQ(f(at + 12, 4), want[i].vaddr) << name;
    EXPECT_EQ(f(at + 16, 4), want[i].raw_size) << name;
    EXPECT_EQ(f(at + 20, 4), want[i].vaddr) << name << ": file offset";
    EXPECT_EQ(f(at + 36, 4), want[i].flags) << name;
  }
  EXPECT_EQ(f(OPT + 4, 4), text_end);  // SizeOfCode
  EXPECT_EQ(f(OPT + 8, 4), sym("stub_memory_span") - data);
  // The image's memory ends where the stub's does.
  EXPECT_EQ(f(SECTIONS + 3 * 40 + 12, 4) + f(SECTIONS + 3 * 40 + 8, 4),
            f(OPT + 56, 4));
}

TEST_F(PeImage, ObjdumpReadsTheHeaders) {
  CommandResult r =
      run(std::string(TEST_PROGRAM_OBJDUMP) + " -x " + BOOTIMAGE_PATH);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("file format pei-x86-64"), std::string::npos);
  EXPECT_NE(r.output.find("(EFI application)"), std::string::npos);
  std::ostringstream entry;
  entry << "AddressOfEntryPoint\t" << std::hex << std::setw(16)
        << std::setfill('0') << (pm() + sym("pe_entry_point"));
  EXPECT_NE(r.output.find(entry.str()), std::string::npos) << r.output;
  r = run(std::string(TEST_PROGRAM_OBJDUMP) + " -h " + BOOTIMAGE_PATH);
  ASSERT_EQ(r.status, 0) << r.output;
  size_t at = 0;
  for (const char* name : {".setup", ".compat", ".text", ".data"}) {
    at = r.output.find(name, at);
    EXPECT_NE(at, std::string::npos) << name << " missing or out of order";
  }
}

TEST_F(PeImage, ChecksumMatchesIndependentComputation) {
  EXPECT_EQ(f(OPT + 64, 4), pe_checksum_independent(image));
}

// `image_sign --fix-checksum` writes the checksum of the file with the
// field taken as zero wherever e_lfanew puts it, so a second run leaves the
// file as it is. The fixture is the built image with its PE headers moved
// to `e_lfanew` and a certificate table of `table` bytes appended.
TEST(PeChecksum, FixSettlesWhereverTheFieldLies) {
  struct Row {
    const char* name;
    u32 e_lfanew;
    size_t table;  // bytes of certificate table: 9 makes the length odd
  };
  const Row rows[] = {
      {"even_offset", 0x40, 8},
      {"odd_offset", 0x41, 8},
      {"odd_offset_odd_length", 0x41, 9},
  };
  const ScratchDir scratch(temp_dir("checksum"));
  const std::vector<u8> built = read_bytes(BOOTIMAGE_PATH);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<u8> file = built;
    // Signature, COFF header, optional header and the four section headers.
    const size_t headers = SECTIONS + 4 * 40 - 0x40;
    std::memmove(&file[row.e_lfanew], &built[0x40], headers);
    for (unsigned i = 0; i < 4; ++i) file[0x3c + i] = u8(row.e_lfanew >> 8 * i);
    const size_t cert_dir = row.e_lfanew + 24 + 144;
    const u64 dir[2] = {file.size(), row.table};
    for (unsigned i = 0; i < 8; ++i)
      file[cert_dir + i] = u8(dir[i / 4] >> 8 * (i % 4));
    file.resize(file.size() + row.table, 0xa5);
    const size_t field = row.e_lfanew + 24 + 64;
    // A checksum that is wrong whatever the algorithm.
    for (unsigned i = 0; i < 4; ++i) file[field + i] = u8(0x5a + 0x31 * i);
    const std::string path = scratch.path + "/" + row.name + ".efi";
    write_bytes(path, file);

    CommandResult r = run(std::string(IMAGE_SIGN) + " --fix-checksum " + path);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<u8> once = read_bytes(path);
    ASSERT_EQ(once.size(), file.size());
    EXPECT_EQ(le(once, field, 4), pe_checksum_independent(file));
    for (unsigned i = 0; i < 4; ++i) file[field + i] = once[field + i];
    EXPECT_TRUE(once == file) << "bytes outside the field changed";

    r = run(std::string(IMAGE_SIGN) + " --fix-checksum " + path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read_bytes(path) == once) << "a second run changed the file";
  }
}

TEST(PeSigning, SignVerifyRoundTripKeepsChecksumRight) {
  const ScratchDir scratch(temp_dir("sign"));
  const std::string& dir = scratch.path;
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  CommandResult r = run(TEST_PROGRAM_OPENSSL
                        " req -new -x509 -newkey rsa:2048 -nodes -days 2 "
                        "-subj /CN=image-test -keyout " +
                        key + " -out " + cert);
  ASSERT_EQ(r.status, 0) << r.output;
  // Laid out as a signed build lays out its image: the signed file, and
  // beside it the unsigned one it was made from.
  const std::string signed_image = dir + "/bootimage";
  const std::string unsigned_image = signed_image + ".unsigned";
  ASSERT_EQ(unsigned_copy(BOOTIMAGE_PATH, unsigned_image), "");
  const std::vector<u8> original = read_bytes(unsigned_image);
  r = run(std::string(IMAGE_SIGN) + " --key " + key + " --cert " + cert +
          " --in " + unsigned_image + " --out " + signed_image);
  ASSERT_EQ(r.status, 0) << r.output;

  std::vector<u8> s = read_bytes(signed_image);
  const u64 cert_at = le(s, OPT + 144, 4), cert_size = le(s, OPT + 148, 4);
  EXPECT_EQ(cert_at, original.size()) << "certificate table follows .data";
  EXPECT_EQ(cert_at + cert_size, s.size());
  EXPECT_EQ(le(s, 0x1f4, 4) * 16, cert_at - (le(s, 0x1f1, 1) + 1) * 512);
  EXPECT_EQ(le(s, OPT + 64, 4), pe_checksum_independent(s));

  r = run(TEST_PROGRAM_SBVERIFY " --cert " + cert + " " + signed_image);
  EXPECT_EQ(r.status, 0) << r.output;
  r = run(TEST_PROGRAM_OSSLSIGNCODE " verify -CAfile " + cert + " -in " +
          signed_image);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("invalid PE checksum"), std::string::npos)
      << r.output;
  char want[32];
  std::snprintf(want, sizeof want, "PE checksum   : %08X",
                unsigned(le(s, OPT + 64, 4)));
  EXPECT_NE(r.output.find(want), std::string::npos) << r.output;

  // Removing the signature gives back the unsigned image, byte for byte.
  EXPECT_EQ(unsigned_copy(signed_image, dir + "/stripped.efi"), "");

  // A tampered image fails verification.
  s[(le(s, 0x1f1, 1) + 1) * 512 + 0x300] ^= 1;
  write_bytes(dir + "/tampered.efi", s);
  r = run(TEST_PROGRAM_SBVERIFY " --cert " + cert + " " + dir +
          "/tampered.efi");
  EXPECT_NE(r.status, 0) << r.output;
}

}  // namespace
