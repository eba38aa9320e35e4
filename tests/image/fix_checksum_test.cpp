// image_sign --fix-checksum on a signed image cut short: a file whose
// section table, sections or certificate table its headers place past its
// end is refused, naming what lies past the end, and left as it was; the
// whole file is taken. A section is named as its header names it, the bytes
// a terminal would act on escaped, or as nameless.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

void put_le(std::vector<u8>& b, u64 at, unsigned width, u64 v) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = u8(v >> (8 * i));
}

TEST(FixChecksum, RefusesAFileCutShort) {
  const ScratchDir scratch(temp_dir("fix_checksum_cut"));
  const std::string& d = scratch.path;
  const std::string key = d + "/key.pem", cert = d + "/cert.pem",
                    image = d + "/image.efi", signed_image = d + "/signed.efi";
  CommandResult r = run(TEST_PROGRAM_OPENSSL
                        " req -new -x509 -newkey rsa:2048 -nodes -days 2 "
                        "-subj /CN=fix-checksum-test -keyout " +
                        key + " -out " + cert);
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(unsigned_copy(BOOTIMAGE_PATH, image), "");
  r = run(std::string(IMAGE_SIGN) + " --key " + key + " --cert " + cert +
          " --in " + image + " --out " + signed_image);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<u8> full = read_bytes(signed_image);

  // The layout, read here from the headers: the section table, the last
  // section's file bytes, and the certificate table after them.
  const u64 coff = le(full, 0x3c, 4) + 4, opt = coff + 20;
  const u64 sections = le(full, coff + 2, 2);
  const u64 table = opt + le(full, coff + 16, 2);
  const u64 last = table + (sections - 1) * 40;
  const u64 last_end = le(full, last + 20, 4) + le(full, last + 16, 4);
  const u64 cert_at = le(full, opt + 144, 4);
  const u64 cert_end = cert_at + le(full, opt + 148, 4);
  ASSERT_EQ(le(full, table + 20, 4), 0x1000u) << "the first section's bytes";
  ASSERT_GT(table + sections * 40, 400u) << "the section table's end";
  ASSERT_EQ(cert_at, last_end);
  ASSERT_EQ(cert_end, full.size());
  const std::string last_name(
      reinterpret_cast<const char*>(&full[last]),
      strnlen(reinterpret_cast<const char*>(&full[last]), 8));
  const std::string last_section =
      "section " + std::to_string(sections - 1) + " (" + last_name + ", ";
  const std::string certificates = "the certificate table (data directory 4: ";

  // The optional header made 0xffff bytes long, so that the section table
  // lies in the image's bytes, where section 0's header is named by `name`
  // and places 0x1000 bytes at 0xffffff00.
  auto far_table_naming = [&](std::string name) {
    name.resize(8, '\0');
    return [=](std::vector<u8>& b) {
      put_le(b, coff + 16, 2, 0xffff);
      const u64 at = opt + 0xffff;
      ASSERT_LE(at + sections * 40, b.size());
      std::copy(name.begin(), name.end(), b.begin() + at);
      put_le(b, at + 16, 4, 0x1000);
      put_le(b, at + 20, 4, 0xffffff00);
    };
  };
  struct Row {
    u64 length;
    std::string names;  // what the message names; empty: taken
    std::function<void(std::vector<u8>&)> edit = nullptr;
  };
  const Row rows[] = {
      {300, "the section table"},
      {400, "the section table"},
      {512, "section 0 ("},
      {600, "section 0 ("},
      {1000, "section 0 ("},
      {last_end - 1, last_section},
      {last_end, certificates},
      {cert_end - 1, certificates},
      {cert_end, ""},
      {cert_end, "section 0 (\\x1b[2J\\x07ab\\x01, 0x1000 bytes at 0xffffff00)",
       far_table_naming("\x1b[2J\x07"
                        "ab\x01")},
      {cert_end, "section 0 (no name, 0x1000 bytes at 0xffffff00)",
       far_table_naming("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    const std::string cut = d + "/cut.efi";
    std::vector<u8> bytes(full.begin(), full.begin() + row.length);
    if (row.edit) row.edit(bytes);
    write_bytes(cut, bytes);
    r = run(std::string(IMAGE_SIGN) + " --fix-checksum " + cut);
    if (row.names.empty()) {
      EXPECT_EQ(r.status, 0) << r.output;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.rfind("image_sign: " + cut + ": " + row.names, 0), 0u)
        << r.output;
    EXPECT_NE(r.output.find("past the end of the file"), std::string::npos)
        << r.output;
    EXPECT_TRUE(read_bytes(cut) == bytes) << "the file changed";
  }
}

}  // namespace
