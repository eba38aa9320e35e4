/*
 * Asks the BIOS over INT 13h about drives 0x80 to 0x8f and leaves the answers in boot_params. The
 * edd option picks how far this goes: not at all, drive records only, or records and MBR
 * signatures. One edd_info is refilled for each drive, copied to eddbuf while there is room, and
 * its sector size then sizes the MBR read. That read goes to heap space above SETUP_END without
 * reserving it, so whatever lies there is overwritten.
 */
#include "setup.h"
#include "setup_string.h"

namespace setup16 {

namespace {

constexpr u8 kFirstDrive = 0x80;
constexpr u8 kLastDrive = 0x8f;
constexpr u16 kDefaultSector = 512;
constexpr u16 kLargestSector = 4096;

enum class EddMode { kOff, kDrives, kDrivesAndMbr };

bool text_equal(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

EddMode edd_mode() {
  if (!cmdline_readable()) return EddMode::kOff;
  // "skipmbr" is the longest value compared: its seven letters and the terminator fill this
  // exactly.
  char value[8];
  if (cmdline_find_option("edd", value, sizeof value) < 0) return EddMode::kOff;
  if (text_equal(value, "skipmbr") || text_equal(value, "skip"))
    return EddMode::kDrives;
  if (text_equal(value, "on")) return EddMode::kDrivesAndMbr;
  return EddMode::kOff;
}

// Whether the drive answers the EDD installation check; fills *info.
bool probe_drive(u8 drive, edd_info* info) {
  // Clearing comes before the check because the caller uses bytes_per_sector even when this
  // returns false; the 0 then makes read_mbr_signature fall back to 512.
  memset(info, 0, sizeof *info);
  bios_regs in, out;
  initregs(&in);
  in.ah = 0x41;
  in.bx = 0x55aa;
  in.dl = drive;
  intcall(0x13, &in, &out);
  if ((out.eflags & EFLAGS_CF) || out.bx != 0xaa55) return false;

  info->device = drive;
  info->version = out.ah;
  info->interface_support = out.cx;

  info->params.length = sizeof info->params;
  initregs(&in);
  in.ah = 0x48;
  in.dl = drive;
  const far_ptr params = far_of(&info->params);
  in.ds = params.seg;
  in.si = params.off;
  intcall(0x13, &in, &out);

  initregs(&in);
  in.ah = 0x08;
  in.dl = drive;
  in.es = 0;
  in.di = 0;
  intcall(0x13, &in, &out);
  if (!(out.eflags & EFLAGS_CF)) {
    // CL's top two bits are cylinder bits 8 and 9: CH = 0xff with CL = 0xc1 gives 0x300 + 0xff =
    // 1023, and leaves sector count 1.
    info->legacy_max_cylinder =
        static_cast<u16>(((out.cl & 0xc0) << 2) + out.ch);
    info->legacy_max_head = out.dh;
    info->legacy_sectors_per_track = out.cl & 0x3f;
  }
  return true;
}

// The MBR of the drive into its slot of edd_mbr_sig_buffer.
void read_mbr_signature(u8 drive, u16 reported_sector_size) {
  const u32 size = reported_sector_size ? reported_sector_size : kDefaultSector;
  // The signature offsets lie in the first 512 bytes, and the buffer must
  // fit the heap: take no size the BIOS made up.
  if (size < kDefaultSector || size > kLargestSector || (size & (size - 1)))
    return;
  if (!heap_valid()) return;
  const u32 start = (u32(SETUP_END) + size - 1) & ~(size - 1);
  const u32 end = start + size;
  if (end > bp().hdr.heap_end_ptr || end > heap_end) return;

  u8* buffer = setup_ptr(static_cast<u16>(start));
  memset(buffer, 0, size);
  bios_regs in, out;
  initregs(&in);
  in.ax = 0x0201;  // read one sector
  in.cx = 1;       // cylinder 0, sector 1
  in.dh = 0;
  in.dl = drive;
  in.es = setup_segment();
  in.bx = static_cast<u16>(start);
  intcall(0x13, &in, &out);
  if (out.eflags & EFLAGS_CF) return;

  boot_params& p = bp();
  u32 signature;
  memcpy(&signature, buffer + EDD_MBR_SIG_OFFSET, sizeof signature);
  p.edd_mbr_sig_buffer[drive - kFirstDrive] = signature;
  u16 boot_mark;
  memcpy(&boot_mark, buffer + 0x1fe, sizeof boot_mark);
  // The entry count is the highest marked slot plus one, not a number of drives: marks on 0x80 and
  // 0x82 alone give 3.
  if (boot_mark == 0xaa55)
    p.edd_mbr_sig_buf_entries = static_cast<u8>(drive - kFirstDrive + 1);
}

}  // namespace

void realmode_disk_probe() {
  const EddMode mode = edd_mode();
  const bool quiet =
      !cmdline_readable() || cmdline_find_option_bool("quiet") != 0;
  if (mode == EddMode::kOff) return;
  if (!quiet) puts("Probing EDD (edd=off to disable)... ");

  boot_params& p = bp();
  edd_info info;
  for (unsigned drive = kFirstDrive; drive <= kLastDrive; ++drive) {
    const bool has_edd = probe_drive(static_cast<u8>(drive), &info);
    // A full eddbuf stops only the records; signatures are still read for the remaining drives.
    if (has_edd && p.eddbuf_entries < EDDMAXNR)
      memcpy(&p.eddbuf[p.eddbuf_entries++], &info, sizeof info);
    if (mode == EddMode::kDrivesAndMbr)
      read_mbr_signature(static_cast<u8>(drive), info.params.bytes_per_sector);
  }
  if (!quiet) puts("ok\n");
}

}  // namespace setup16
