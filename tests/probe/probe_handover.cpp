/*
 * Reports the EFI tables that boot_params leads to, and PCI functions picked on the command line.
 * The loader signature chooses between the 32-bit and 64-bit table layouts, and one templated walk
 * then lists the configuration tables and passes those with a known GUID to a closer report.
 * Addresses found on the way go through phys_ptr, and a null result skips that part of the report
 * instead of ending it all. The PCI part is independent of EFI and reads configuration space
 * through the two legacy I/O ports.
 */
#include "probe_handover.h"

#include "boot_seed_table.h"
#include "efi/korvo_initrd.h"
#include "efi/system_table.h"
#include "efi/tcg_event_log.h"
#include "hw/io.h"
#include "memory_map_snapshot.h"
#include "probe_event_log.h"
#include "probe_lines.h"

namespace probe {
namespace {

constexpr u64 CONFIG_TABLES_MAX = 64;
// Bytes of each configuration table shown, enough for the header of any
// table a test looks into.
constexpr u64 TABLE_HEAD_BYTES = 32;

template <class T>
u64 address_of(T* pointer) {
  return reinterpret_cast<u64>(pointer);
}
// Together with the overload above, this lets the table walk take addresses from either layout
// without knowing the pointer width.
template <class T>
u64 address_of(efi_ptr32<T> pointer) {
  return pointer.address;
}

// Fixed width with leading zeros, highest digit first; bits above the given digits are dropped.
void put_hex_digits(u64 v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    com1::putc("0123456789abcdef"[(v >> shift) & 15]);
}

// The usual text form: 8-4-4-4-12 hexadecimal digits, lower case.
void put_guid(const efi_guid_t& g) {
  put_hex_digits(g.data1, 8);
  com1::putc('-');
  put_hex_digits(g.data2, 4);
  com1::putc('-');
  put_hex_digits(g.data3, 4);
  com1::putc('-');
  put_bytes(g.data4, 2);
  com1::putc('-');
  put_bytes(g.data4 + 2, 6);
}

void report_snapshot(u64 address, const efi_info& info) {
  kv_hex("efi_memmap_table", address);
  const auto* map = phys_ptr<memory_map_snapshot>(address);
  if (!map) return;
  kv_hex("efi_memmap_table.map_size", map->MemoryMapSize);
  kv_hex("efi_memmap_table.desc_size", map->DescriptorSize);
  const u64 described = info.efi_memmap | (u64{info.efi_memmap_hi} << 32);
  // Comparing sizes alone would accept a different map of equal size, so the address must also be
  // the byte right behind the snapshot's header.
  const bool matches = described == address + sizeof(memory_map_snapshot) &&
                       info.efi_memmap_size == map->MemoryMapSize &&
                       info.efi_memdesc_size == map->DescriptorSize &&
                       info.efi_memdesc_version == map->DescriptorVersion;
  kv_hex("efi_memmap_matches", matches);
}

void report_seed(u64 address) {
  kv_hex("efi_seed_table", address);
  if (const auto* seed = phys_ptr<korvo_efi_random_seed>(address))
    kv_hex("efi_seed_table.size", seed->size);
}

void report_initrd_table(u64 address) {
  kv_hex("efi_initrd_table", address);
  if (const auto* initrd = phys_ptr<korvo_efi_initrd>(address)) {
    kv_hex("efi_initrd_table.base", initrd->base);
    kv_hex("efi_initrd_table.size", initrd->size);
  }
}

template <class W>
void walk_system_table(u64 systab, const efi_info& info) {
  const auto* st = phys_ptr<efi_system_table<W>>(systab);
  if (!st) return;
  kv_text("efi_systab.signature",
          st->hdr.signature == EFI_SYSTEM_TABLE_SIGNATURE ? "ok" : "bad");
  kv_hex("efi_systab.revision", st->hdr.revision);
  u64 count = st->NumberOfTableEntries;
  kv_hex("efi_config_count", count);
  // The firmware's own count is already printed; the cap limits the array range asked for below
  // and the number of lines.
  if (count > CONFIG_TABLES_MAX) {
    error("more configuration tables than the probe shows");
    count = CONFIG_TABLES_MAX;
  }
  const u64 array = address_of(st->ConfigurationTable);
  const auto* entries =
      phys_ptr<efi_config_table<W>>(array, count * sizeof(efi_config_table<W>));
  if (!entries) return;
  for (u64 i = 0; i < count; ++i) {
    const efi_guid_t guid = entries[i].vendor_guid;
    const u64 table = address_of(entries[i].vendor_table);
    indexed_key("efi_config.", i, "");
    put_guid(guid);
    com1::putc(' ');
    com1::put_hex(table);
    com1::puts("\n");
    // The entry's GUID line stays in the output, but there is nothing to read behind a null
    // address.
    if (!table) continue;
    if (const u8* head = phys_ptr<u8>(table, TABLE_HEAD_BYTES)) {
      indexed_key("efi_config.", i, ".head");
      put_bytes(head, TABLE_HEAD_BYTES);
      com1::puts("\n");
    }
    if (guid == MEMORY_MAP_SNAPSHOT_TABLE_GUID) report_snapshot(table, info);
    if (guid == BOOT_SEED_TABLE_GUID) report_seed(table);
    if (guid == KORVO_EFI_INITRD_MEDIA_GUID) report_initrd_table(table);
    if (guid == MEASUREMENT_LOG_TABLE_GUID) report_event_log(table);
  }
}

// ---- PCI configuration space through ports 0xCF8/0xCFC ----

constexpr u16 PCI_CONFIG_ADDRESS = 0xcf8;
constexpr u16 PCI_CONFIG_DATA = 0xcfc;
constexpr u32 PCI_CONFIG_ENABLE = 0x80000000u;
constexpr u8 PCI_VENDOR = 0x00, PCI_COMMAND = 0x04, PCI_CLASS = 0x08,
             PCI_HEADER = 0x0c;
constexpr u16 PCI_COMMAND_MASTER = 0x4;
constexpr u32 PCI_MULTI_FUNCTION = 0x800000;  // in the dword at 0x0c
constexpr unsigned PCI_FUNCTIONS_SHOWN = 16;

u32 pci_read(unsigned bus, unsigned dev, unsigned fn, u8 offset) {
  // The address port selects the dword that the data port then returns, so nothing may write to it
  // between the two accesses. Bus 0, device 31, function 3, offset 8 gives 0x80000000 + 0xf800 +
  // 0x300 + 8 = 0x8000fb08.
  hw::outl(PCI_CONFIG_ADDRESS, PCI_CONFIG_ENABLE | bus << 16 | dev << 11 |
                                   fn << 8 | (offset & 0xfc));
  return hw::inl(PCI_CONFIG_DATA);
}

void pci_key(unsigned bus, unsigned dev, unsigned fn, const char* what) {
  com1::puts("probe: pci.");
  put_hex_digits(bus, 2);
  com1::putc(':');
  put_hex_digits(dev, 2);
  com1::putc('.');
  put_hex_digits(fn, 1);
  com1::putc('.');
  com1::puts(what);
  com1::putc('=');
}

void report_function(unsigned bus, unsigned dev, unsigned fn) {
  const u32 id = pci_read(bus, dev, fn, PCI_VENDOR);
  pci_key(bus, dev, fn, "id");
  com1::put_hex(id);
  com1::puts("\n");
  // A vendor id of all ones means that no function answers. The id line is printed before this, so
  // a test can tell an absent function from one that was not asked for.
  if ((id & 0xffff) == 0xffff) return;
  // The dword holds the command register in its low half and the status register in its high half;
  // the cast keeps the former.
  const u16 command = u16(pci_read(bus, dev, fn, PCI_COMMAND));
  pci_key(bus, dev, fn, "class");
  // The shift leaves base class and subclass: 0x01060130 becomes 0x0106, the form report_class
  // compares with.
  com1::put_hex(pci_read(bus, dev, fn, PCI_CLASS) >> 16);
  com1::puts("\n");
  pci_key(bus, dev, fn, "command");
  com1::put_hex(command);
  com1::puts("\n");
  pci_key(bus, dev, fn, "bus_master");
  com1::put_dec((command & PCI_COMMAND_MASTER) != 0);
  com1::puts("\n");
}

// Every function of class `class_code` on buses 0 to 255.
void report_class(u16 class_code) {
  unsigned shown = 0;
  for (unsigned bus = 0; bus < 256; ++bus)
    for (unsigned dev = 0; dev < 32; ++dev)
      for (unsigned fn = 0; fn < 8; ++fn) {
        if ((pci_read(bus, dev, fn, PCI_VENDOR) & 0xffff) == 0xffff) {
          // A device without function 0 does not exist, so its other functions are skipped; a gap
          // at a later number proves nothing about those after it.
          if (fn == 0) break;
          continue;
        }
        if (pci_read(bus, dev, fn, PCI_CLASS) >> 16 == class_code &&
            shown++ < PCI_FUNCTIONS_SHOWN)
          report_function(bus, dev, fn);
        // Some single-function devices answer at all eight function numbers, and without this test
        // they would be counted eight times.
        if (fn == 0 &&
            !(pci_read(bus, dev, fn, PCI_HEADER) & PCI_MULTI_FUNCTION))
          break;
      }
  kv_hex("pci_class_matches", shown);
}

// ---- The command line ----

// The text after "name=" of the first word that is "name=...", or null.
const char* option_value(const char* line, const char* name) {
  for (const char* word = line; *word;) {
    const char* p = word;
    const char* n = name;
    while (*n && *p == *n) ++p, ++n;
    // The '=' must follow directly, so "probe.pci" does not match the word "probe.pci_class=0106".
    // The result runs on to the end of the line, and the caller has to stop at the end of the
    // value.
    if (!*n && *p == '=') return p + 1;
    while (*word && *word != ' ') ++word;
    while (*word == ' ') ++word;
  }
  return nullptr;
}

// Hexadecimal digits at *text; *text moves past them.
u32 parse_hex(const char** text) {
  u32 v = 0;
  for (;; ++*text) {
    const char c = **text;
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    // Without any digit the result is 0 and *text stays put. Beyond eight digits only the last
    // eight count, as the upper bits are shifted out.
    if (d < 0) return v;
    v = v << 4 | u32(d);
  }
}

}  // namespace

void report_efi_tables(const boot_params& bp) {
  const efi_info& info = bp.efi_info;
  const u64 systab = info.efi_systab | (u64{info.efi_systab_hi} << 32);
  // With any other signature the system table address is not used and nothing is printed.
  if (info.efi_loader_signature == EFI64_LOADER_SIGNATURE)
    walk_system_table<efi_w64>(systab, info);
  else if (info.efi_loader_signature == EFI32_LOADER_SIGNATURE)
    walk_system_table<efi_w32>(systab, info);
}

void report_pci(const char* cmdline) {
  if (!cmdline) return;
  if (const char* at = option_value(cmdline, "probe.pci")) {
    // "00:1f.2" gives bus 0, device 0x1f and function 2. Separators and later parts may be absent
    // and then read as 0, so "3" means 03:00.0. The masks keep each number within its field of the
    // port address.
    const unsigned bus = parse_hex(&at) & 0xff;
    if (*at == ':') ++at;
    const unsigned dev = parse_hex(&at) & 0x1f;
    if (*at == '.') ++at;
    report_function(bus, dev, parse_hex(&at) & 7);
  }
  // Both options may stand on one line, since each search starts again from the beginning.
  if (const char* at = option_value(cmdline, "probe.pci_class"))
    report_class(u16(parse_hex(&at)));
}

}  // namespace probe
