/*
 * Finds where a PE32+ image keeps its CheckSum field and certificate table, and throws tool_error
 * when a part it checks runs past the end of the file. It steps back from the CheckSum offset to
 * the COFF header, then goes forward through the optional header, the section table and the data
 * directories. Sizes are checked before the fields they cover are read, so the order matters. The
 * section list gathered on the way later turns directory addresses into file offsets.
 */
#include "pe_layout.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "file_io.h"
#include "pe_checksum.h"
#include "shown_name.h"

namespace imagetool {

namespace {

// The data directories by their index.
const char* const kDirectoryNames[] = {
    "export table",         "import table",
    "resource table",       "exception table",
    "certificate table",    "base relocation table",
    "debug data",           "architecture data",
    "global pointer",       "TLS table",
    "load config table",    "bound import table",
    "import address table", "delay import descriptor",
    "CLR runtime header",   "reserved directory",
};
constexpr u64 kCertificateDirectory = 4;
constexpr u64 kSectionHeaderSize = 40;

std::string past_the_end(u64 end, u64 size) {
  return " ends at " + hex(end) + ", past the end of the file (" +
         std::to_string(size) + " bytes)";
}

// "the certificate table (data directory 4: ", to which the place is added.
std::string directory_name(u64 index) {
  // An image may declare more directories than the table has names for, as only its optional
  // header's size limits the count.
  return std::string("the ") +
         (index < std::size(kDirectoryNames) ? kDirectoryNames[index]
                                             : "unnamed directory") +
         " (data directory " + std::to_string(index) + ": ";
}

}  // namespace

PeLayout read_pe_layout(const std::vector<u8>& image) {
  const u64 size = image.size();
  // Zeroed, so an image with too few directories to have a certificate table reports offset and
  // size 0.
  PeLayout l{};
  // MZ header, e_lfanew, the PE signature and the CheckSum field.
  l.checksum_field = pe_checksum_offset(image);
  // Undoes the sum in pe_checksum_offset: with e_lfanew 0x80 the field is at 0xd8, the COFF header
  // at 0x84 and the optional header at 0x98.
  const u64 coff = l.checksum_field - 64 - 20, opt = coff + 20;
  // The optional header's fixed part and the directories through the
  // certificate table's.
  const u64 directories = opt + 112;
  if (directories + (kCertificateDirectory + 1) * 8 > size)
    throw tool_error("not a PE32+ image: its headers end past the file");
  const u64 magic = get_le(image, opt, 2);
  if (magic != 0x20b)
    throw tool_error("not a PE32+ image: its optional header's magic is " +
                     hex(magic) + ", not 0x20b");
  const u64 sections = get_le(image, coff + 2, 2);
  const u64 opt_size = get_le(image, coff + 16, 2);
  const u64 ndirs = get_le(image, opt + 108, 4);
  // The size is tested first, as the subtraction would wrap below 112. A size of 0xf0 leaves 128
  // bytes, room for 16 directories.
  if (opt_size < 112 || ndirs > (opt_size - 112) / 8)
    throw tool_error("not a PE32+ image: its optional header of " +
                     hex(opt_size) + " bytes has no room for its " +
                     std::to_string(ndirs) + " data directories");
  if (opt + opt_size > size)
    throw tool_error("the optional header (" + hex(opt_size) + " bytes at " +
                     hex(opt) + ")" + past_the_end(opt + opt_size, size));
  const u64 table = opt + opt_size;
  const u64 table_end = table + sections * kSectionHeaderSize;
  if (table_end > size)
    throw tool_error("the section table (" + std::to_string(sections) +
                     " sections at " + hex(table) + ")" +
                     past_the_end(table_end, size));
  struct Section {
    std::string name;
    u64 va, vsize, raw, raw_size;
  };
  std::vector<Section> list;
  for (u64 i = 0; i < sections; ++i) {
    const u64 h = table + i * kSectionHeaderSize;
    Section s;
    const char* name = reinterpret_cast<const char*>(&image[h]);
    // A name that fills all eight bytes has no terminating NUL.
    s.name.assign(name, strnlen(name, 8));
    s.vsize = get_le(image, h + 8, 4);
    s.va = get_le(image, h + 12, 4);
    s.raw_size = get_le(image, h + 16, 4);
    s.raw = get_le(image, h + 20, 4);
    // Both values come from 32-bit fields, so their u64 sum cannot wrap. A section without file
    // bytes may give any offset.
    if (s.raw_size != 0 && s.raw + s.raw_size > size)
      throw tool_error("section " + std::to_string(i) + " (" +
                       (s.name.empty() ? "no name" : printable(s.name)) + ", " +
                       hex(s.raw_size) + " bytes at " + hex(s.raw) + ")" +
                       past_the_end(s.raw + s.raw_size, size));
    list.push_back(s);
  }
  const u64 headers = get_le(image, opt + 60, 4);
  for (u64 d = 0; d < ndirs; ++d) {
    const u64 at = get_le(image, directories + d * 8, 4);
    const u64 length = get_le(image, directories + d * 8 + 4, 4);
    if (length == 0) continue;
    // The certificate table is placed by file offset, the others by their
    // address in memory: in the headers, which the file holds from its
    // start, or in a section, whose file bytes hold its start.
    u64 begin = at, end = at + length;
    if (d != kCertificateDirectory && at >= headers) {
      auto in = std::find_if(list.begin(), list.end(), [&](const Section& s) {
        // The larger size counts, since either may exceed the other.
        return at >= s.va && at - s.va < std::max(s.vsize, s.raw_size);
      });
      if (in == list.end()) continue;
      // Only the part backed by file bytes is measured. With va 0x1000, raw 0x400 and raw_size
      // 0x200, a directory of 0x100 bytes at 0x1180 is cut at 0x1200 and spans 0x580 to 0x600 in
      // the file.
      const u64 file_part = std::min(end, in->va + in->raw_size);
      begin = in->raw + (at - in->va);
      end = file_part > at ? begin + (file_part - at) : begin;
    }
    if (end > size)
      throw tool_error(directory_name(d) + hex(length) + " bytes at " +
                       (d == kCertificateDirectory ? "" : "RVA ") + hex(at) +
                       ")" + past_the_end(end, size));
  }
  if (ndirs > kCertificateDirectory) {
    const u64 entry = directories + kCertificateDirectory * 8;
    l.certificate_offset = get_le(image, entry, 4);
    l.certificate_size = get_le(image, entry + 4, 4);
  }
  return l;
}

}  // namespace imagetool
