/*
 * Builds the QEMU options that start a test machine under SeaBIOS or OVMF, and prepares what it
 * reads: variable stores, signed images and FAT disks. Stores are edited as whole files in memory:
 * VariableStore finds the layout and walks the records for ovmf_variable and add_ovmf_variable,
 * and add_ovmf_boot_option goes through the latter. Signing and disk making run outside tools
 * through run_quiet. ovmf_machine overwrites vars.fd in its directory, so edits to that copy
 * belong after the call and before QEMU starts.
 */
#include "firmware.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>

#include "qemu_machine.h"
#include "test_programs.h"

namespace qemu_harness {

std::vector<std::string> seabios_kernel(const std::string& image,
                                        const std::string& cmdline,
                                        const std::string& initrd) {
  std::vector<std::string> args = {"-kernel", image, "-append", cmdline};
  if (!initrd.empty()) args.insert(args.end(), {"-initrd", initrd});
  return args;
}

const char* ovmf_dir() { return "/usr/share/OVMF/"; }

std::vector<std::string> ovmf_machine(const Ovmf& fw, const std::string& dir) {
  const std::string vars = dir + "/vars.fd";
  {
    // The block closes both streams, so the copy is flushed before the options that name it are
    // returned.
    std::ifstream in(fw.vars[0] == '/' ? std::string(fw.vars)
                                       : std::string(ovmf_dir()) + fw.vars,
                     std::ios::binary);
    std::ofstream out(vars, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  // QEMU numbers pflash drives in the order given, and the firmware code has to be the first, so
  // the variable store follows it.
  std::vector<std::string> args = {
      "-machine",
      fw.smm ? "q35,smm=on" : "q35",
      "-drive",
      std::string("if=pflash,format=raw,readonly=on,file=") + ovmf_dir() +
          fw.code,
      "-drive",
      "if=pflash,format=raw,file=" + vars};
  // The property makes the flash accept writes from SMM code alone, which is why it goes together
  // with smm=on above.
  if (fw.smm)
    args.insert(args.end(),
                {"-global", "driver=cfi.pflash01,property=secure,value=on"});
  return args;
}

namespace {

// Runs a shell command; its output when it fails, else an empty text.
std::string run_quiet(const std::string& command) {
  std::string output;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return "cannot run: " + command;
  char buffer[256];
  // Reading to the end of the output before pclose keeps the command from blocking on a full pipe.
  while (size_t n = fread(buffer, 1, sizeof buffer, p))
    output.append(buffer, n);
  // Zero is a clean exit; a nonzero status or a death by signal counts as failure. A command that
  // fails silently still yields a text, since callers take an empty one for success.
  if (pclose(p) == 0) return "";
  return command + ": " + (output.empty() ? "failed" : output);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

uint64_t le(const std::string& b, size_t at, unsigned width) {
  uint64_t v = 0;
  // Without the cast to unsigned char a byte such as 0xf0 could be sign-extended and set all the
  // higher bits of the result.
  for (unsigned i = 0; i < width; ++i)
    v |= uint64_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// A GUID's 16 bytes as UEFI stores them: the first three fields
// little-endian, the last eight bytes in order.
std::string guid_bytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  if (out.size() != 16) return out;
  // The hex pairs are in text order here, so the bytes of the first three fields are reversed
  // within each field: aaf32c78 becomes 78 2c f3 aa.
  std::swap(out[0], out[3]);
  std::swap(out[1], out[2]);
  std::swap(out[4], out[5]);
  std::swap(out[6], out[7]);
  return out;
}

// The variable store formats OVMF writes: with authenticated headers
// (monotonic count, time stamp, key index) or without.
const char* const AUTHENTICATED_STORE = "aaf32c78-947b-439a-a180-2e144ec37792";
const char* const PLAIN_STORE = "ddcf3616-3275-4164-98b6-fe85707ffe7d";
constexpr size_t FV_HEADER_LENGTH_AT = 48, STORE_HEADER = 28;
constexpr uint64_t VARIABLE_START = 0x55aa;
// Flash can clear bits but not set them without an erase, so a record changes state by losing
// bits: a live 0x3f becomes 0x3d once deleted.
constexpr uint8_t VARIABLE_ADDED = 0x3f;
constexpr uint8_t VARIABLE_DELETED_BIT = 0x02;  // cleared when deleted
const char* const GLOBAL_VARIABLE = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Widens each char to one unit, so the name must be ASCII. The two-byte terminator is part of the
// result because stored names include it: "Boot" gives 10 bytes.
std::string utf16_name(const std::string& name) {
  std::string units;
  for (char c : name) units += {c, '\0'};
  return units + std::string(2, '\0');
}

void put_le(std::string& b, size_t at, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[at + i] = char(v >> (8 * i));
}

// The variable store of a flash image: where its records start and end,
// and the layout of a record's header (start id, state, attributes,
// [count, time, key index], name size, data size, vendor GUID).
struct VariableStore {
  // first and end are offsets into the image, head and sizes_at count from the start of a record.
  // They hold nothing usable unless valid is true.
  size_t first = 0, end = 0;
  size_t head = 0, sizes_at = 0;
  bool valid = false;

  explicit VariableStore(const std::string& fv) {
    if (fv.size() < FV_HEADER_LENGTH_AT + 2 || fv.compare(40, 4, "_FVH") != 0)
      return;
    // The store begins right after the volume header, whose length is read from the header itself.
    const size_t store = le(fv, FV_HEADER_LENGTH_AT, 2);
    if (fv.size() < store + STORE_HEADER) return;
    const std::string kind = fv.substr(store, 16);
    const bool authenticated = kind == guid_bytes(AUTHENTICATED_STORE);
    if (!authenticated && kind != guid_bytes(PLAIN_STORE)) return;
    // The vendor GUID follows the two 4-byte sizes and ends the header: 36 + 8 + 16 = 60 with
    // authentication, 8 + 8 + 16 = 32 without.
    head = authenticated ? 60 : 32;
    sizes_at = authenticated ? 36 : 8;
    first = store + STORE_HEADER;
    // The store's own size field is capped at the file size, so walk stays inside the buffer even
    // if the field claims more.
    end = std::min(fv.size(), store + size_t(le(fv, store + 16, 4)));
    valid = true;
  }

  // Calls visit(record offset, name offset, name size, data size) for each
  // record in turn; returns the offset after the last one.
  template <class Visit>
  size_t walk(const std::string& fv, Visit visit) const {
    size_t at = first;
    while (at + head <= end && le(fv, at, 2) == VARIABLE_START) {
      const size_t name_size = le(fv, at + sizes_at, 4);
      const size_t data_size = le(fv, at + sizes_at + 4, 4);
      // Each size is checked alone first, so that the sum cannot wrap. A record that does not fit
      // ends the walk, and its own offset is returned.
      if (name_size > end || data_size > end ||
          at + head + name_size + data_size > end)
        break;
      visit(at, at + head, name_size, data_size);
      // Records start on 4-byte boundaries: one at 100 with a 32-byte header, an 18-byte name and
      // 5 data bytes ends at 155, and the next starts at 156.
      at = (at + head + name_size + data_size + 3) & ~size_t(3);
    }
    return at;
  }
};

}  // namespace

std::optional<std::string> ovmf_variable(const std::string& vars_file,
                                         const std::string& name,
                                         const std::string& guid) {
  const std::string fv = read_file(vars_file);
  const VariableStore store(fv);
  if (!store.valid) return std::nullopt;
  const std::string wanted_name = utf16_name(name);
  const std::string wanted_guid = guid_bytes(guid);
  std::optional<std::string> found;
  store.walk(
      fv, [&](size_t at, size_t name_at, size_t name_size, size_t data_size) {
        // The state must match exactly, so deleted or half-written records are passed over. If
        // several live records match, the last one wins.
        if (static_cast<uint8_t>(fv[at + 2]) == VARIABLE_ADDED &&
            fv.compare(at + store.sizes_at + 8, 16, wanted_guid) == 0 &&
            fv.compare(name_at, name_size, wanted_name) == 0)
          found = fv.substr(name_at + name_size, data_size);
      });
  return found;
}

std::string add_ovmf_variable(const std::string& vars_file,
                              const std::string& name, const std::string& guid,
                              uint32_t attributes, const std::string& data) {
  std::string fv = read_file(vars_file);
  const VariableStore store(fv);
  if (!store.valid) return vars_file + ": no variable store";
  const std::string units = utf16_name(name);
  const std::string vendor = guid_bytes(guid);
  // Changing the state byte during the walk is harmless, as the walk reads only start ids and
  // sizes. The change stays in memory until the final write, so a failure below leaves the file as
  // it was.
  const size_t at = store.walk(
      fv, [&](size_t record, size_t name_at, size_t name_size, size_t) {
        if (static_cast<uint8_t>(fv[record + 2]) == VARIABLE_ADDED &&
            fv.compare(record + store.sizes_at + 8, 16, vendor) == 0 &&
            fv.compare(name_at, name_size, units) == 0)
          fv[record + 2] = char(VARIABLE_ADDED & ~VARIABLE_DELETED_BIT);
      });
  const size_t size = store.head + units.size() + data.size();
  // The new record may only go over erased flash, where all bytes are 0xff. The search gives npos
  // when nothing else follows, which passes the test. If the walk stopped at a malformed record,
  // its start id fails the test.
  if (at + size > store.end || fv.find_first_not_of('\xff', at) < at + size)
    return vars_file + ": no free room for " + name;
  // Fields not set below stay zero, among them the count, time and key index of an authenticated
  // header.
  std::string record(store.head, '\0');
  put_le(record, 0, VARIABLE_START, 2);
  record[2] = char(VARIABLE_ADDED);
  put_le(record, 4, attributes, 4);
  put_le(record, store.sizes_at, units.size(), 4);
  put_le(record, store.sizes_at + 4, data.size(), 4);
  record.replace(store.sizes_at + 8, 16, vendor);
  // Exactly size bytes are replaced by as many, so the image keeps its length.
  fv.replace(at, size, record + units + data);
  std::ofstream(vars_file, std::ios::binary | std::ios::trunc) << fv;
  return "";
}

std::string add_ovmf_boot_option(const std::string& vars_file, uint16_t number,
                                 const std::string& description,
                                 const std::string& path,
                                 const std::string& load_options) {
  auto le16 = [](size_t v) { return std::string{char(v), char(v >> 8)}; };
  // A file-path media node alone, then the end node: the boot manager looks
  // for the file on every volume.
  const std::string file = utf16_name(path);
  // The node length counts its own 4-byte head: a path of 21 characters takes 44 bytes in UTF-16,
  // so the length is 48 and the whole device path 52.
  const std::string device_path = std::string{4, 4} + le16(4 + file.size()) +
                                  file + std::string{'\x7f', '\xff', 4, 0};
  constexpr uint32_t LOAD_OPTION_ACTIVE = 1;
  // The order is fixed by UEFI: attributes, device path length, description, device path, then
  // load options, which take whatever is left of the data.
  const std::string option = std::string{char(LOAD_OPTION_ACTIVE), 0, 0, 0} +
                             le16(device_path.size()) +
                             utf16_name(description) + device_path +
                             utf16_name(load_options);
  char name[9];
  std::snprintf(name, sizeof name, "Boot%04X", number);
  constexpr uint32_t ATTRIBUTES = 7;  // non-volatile, BS, RT
  std::string error =
      add_ovmf_variable(vars_file, name, GLOBAL_VARIABLE, ATTRIBUTES, option);
  // BootOrder is written only after the option itself is stored, so it never names an option that
  // failed to be added.
  if (error.empty())
    error = add_ovmf_variable(vars_file, "BootOrder", GLOBAL_VARIABLE,
                              ATTRIBUTES, le16(number));
  return error;
}

std::string sign_with_snakeoil(const std::string& sign_tool,
                               const std::string& image,
                               const std::string& out) {
  // The key ships protected by the passphrase "snakeoil"; the signing step
  // takes a copy without it.
  const std::string key = out + ".key";
  std::string error =
      run_quiet(quoted(TEST_PROGRAM_OPENSSL) +
                " pkey -in /usr/share/ovmf/PkKek-1-snakeoil.key "
                "-passin pass:snakeoil -out " +
                quoted(key));
  if (error.empty())
    error = run_quiet(quoted(sign_tool) + " --key " + quoted(key) +
                      " --cert /usr/share/ovmf/PkKek-1-snakeoil.pem --in " +
                      quoted(image) + " --out " + quoted(out));
  // The unprotected key copy is removed whether or not signing succeeded.
  std::remove(key.c_str());
  return error;
}

std::string make_fat_disk(
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& files) {
  // An old image is deleted first, so the disk starts out empty. In mtools "::" names the image
  // given with -i.
  std::string error = run_quiet("rm -f " + quoted(path) + " && " +
                                quoted(TEST_PROGRAM_MFORMAT) +
                                " -C -f 2880 -i " + quoted(path) + " ::");
  std::set<std::string> made;
  for (const auto& [host, disk] : files) {
    if (!error.empty()) break;
    // Parents are made from the top down, since mmd needs the parent to exist: "/EFI/BOOT/A.EFI"
    // gives "/EFI", then "/EFI/BOOT". Starting at 1 skips a leading slash.
    for (size_t slash = disk.find('/', 1); slash != std::string::npos;
         slash = disk.find('/', slash + 1)) {
      const std::string dir = disk.substr(0, slash);
      // Files may share directories, and making one a second time would be an error, so those
      // already made are remembered.
      if (made.insert(dir).second)
        error = run_quiet(quoted(TEST_PROGRAM_MMD) + " -i " + quoted(path) +
                          " " + quoted("::" + dir));
      if (!error.empty()) break;
    }
    if (error.empty())
      error = run_quiet(quoted(TEST_PROGRAM_MCOPY) + " -i " + quoted(path) +
                        " " + quoted(host) + " " + quoted("::" + disk));
  }
  return error;
}

}  // namespace qemu_harness
