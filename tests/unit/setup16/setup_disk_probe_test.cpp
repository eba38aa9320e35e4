// The EDD disk probe: options, drive records, the six-record limit and the
// MBR signatures with their buffer in the heap.
#include <map>

#include "setup_fixture.h"

namespace {

using setup16::bios_regs;
namespace sim = setup16::sim;

// The defaults describe a healthy disk. Clearing edd fails only the extension check, so such a
// drive still answers geometry and sector reads.
struct Drive {
  bool edd = true;
  u16 sector_size = 512;
  u32 signature = 0;
  bool boot_mark = true;
  bool read_fails = false;
};

// INT 13h for a set of drives.
struct DiskBios {
  std::map<u8, Drive> drives;
  std::vector<u32> read_buffers;  // linear address of every sector read
  // Success has to be stated through ok(). Each early return, and any function without a case,
  // leaves carry as the caller set it, which the setup reads as an error.
  void operator()(bios_regs& r) {
    auto it = drives.find(r.dl);
    if (it == drives.end()) return;  // no such drive: carry stays set
    const Drive& d = it->second;
    auto ok = [&] { r.eflags &= ~setup16::EFLAGS_CF; };
    switch (r.ah) {
      case 0x41:
        if (!d.edd || r.bx != 0x55aa) return;
        // The installation check answers with the signature's bytes swapped, the version in AH and
        // the supported interfaces in CX.
        r.bx = 0xaa55, r.ah = 0x30, r.cx = 0x0007;
        ok();
        break;
      case 0x48: {
        edd_device_params p{};
        // Only the two-byte length is taken from the caller, which must have filled it in before
        // the call; the other fields start at zero and are written back as a whole.
        std::memcpy(&p, sim::resolve(r.ds, r.si), 2);
        EXPECT_EQ(p.length, 74);
        p.info_flags = 0x2;
        // Depends on the drive number, so a record can be traced to its drive: 0x80 gives 0x10080.
        p.number_of_sectors = 0x10000 + r.dl;
        p.bytes_per_sector = d.sector_size;
        std::memcpy(sim::resolve(r.ds, r.si), &p, sizeof p);
        ok();
        break;
      }
      case 0x08:
        EXPECT_EQ(r.es, 0);
        EXPECT_EQ(r.di, 0);
        // The cylinder is split: CH has the low eight bits and the top two bits of CL the rest, so
        // 0x12 with 0xc0 means 0x312. The low six bits of CL are the sector count, 63.
        r.ch = 0x12, r.cl = 0xc0 | 63, r.dh = 15;
        ok();
        break;
      case 0x02: {
        EXPECT_EQ(r.ax, 0x0201);
        EXPECT_EQ(r.cx, 1);
        EXPECT_EQ(r.dh, 0);
        // Noted before the failure check, so a failed read counts as an attempt and its buffer
        // address can be examined.
        read_buffers.push_back(setup16::linear_of({r.es, r.bx}));
        if (d.read_fails) return;
        u8* buf = sim::resolve(r.es, r.bx);
        std::memcpy(buf + 0x1b8, &d.signature, 4);
        // Without the mark these two bytes are not cleared; they keep what the buffer held before.
        if (d.boot_mark) buf[0x1fe] = 0x55, buf[0x1ff] = 0xaa;
        ok();
        break;
      }
    }
  }
};

class SetupDiskProbe : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    // A heap with ample room, so that signature reads are possible unless a test narrows it. This
    // has to follow the base SetUp, which zeroes the header and resets heap_end.
    hdr().loadflags = LOADFLAG_HEAP_VALID;
    hdr().heap_end_ptr = 0xfe00;
    setup16::heap_end = 0xfbf0;
    bios = DiskBios{};
    sim::set_bios(0x13, [this](bios_regs& r) { bios(r); });
  }
  size_t calls(int ah) { return sim::calls_to(0x13, ah).size(); }
  // The heap begins at offset 0x5a00 of the setup's segment, which is linear 0x15a00.
  static u32 heap_start_linear() { return (u32(sim::kSetupSeg) << 4) + 0x5a00; }
  DiskBios bios;
};

TEST_F(SetupDiskProbe, OptionsDecideWhatIsProbed) {
  // Without an option, or with a value that is not recognised, nothing is probed. Both skip forms
  // record the drives but read no sector, and quiet suppresses only the message.
  struct Case {
    const char* line;
    bool drives, mbr;
    const char* printed;
  } cases[] = {
      {"root=/dev/sda", false, false, ""},
      {"edd=off", false, false, ""},
      {"edd=maybe", false, false, ""},
      {"edd", false, false, ""},
      {"edd=skip", true, false, "Probing EDD (edd=off to disable)... ok\r\n"},
      {"edd=skipmbr", true, false,
       "Probing EDD (edd=off to disable)... ok\r\n"},
      {"edd=on", true, true, "Probing EDD (edd=off to disable)... ok\r\n"},
      {"quiet edd=on", true, true, ""},
      {"edd=on edd=off", false, false, ""},  // the last one counts
  };
  for (const Case& c : cases) {
    SetUp();
    bios.drives[0x80] = Drive{};
    set_cmdline(c.line);
    setup16::realmode_disk_probe();
    SCOPED_TRACE(c.line);
    // Sixteen drive numbers are tried although only 0x80 answers, so a missing drive does not end
    // the scan.
    EXPECT_EQ(calls(0x41), c.drives ? 16u : 0u);
    EXPECT_EQ(calls(0x02), c.mbr ? 16u : 0u);
    EXPECT_EQ(bp().eddbuf_entries, c.drives ? 1 : 0);
    EXPECT_EQ(sim::teletype(), c.printed);
    if (!c.drives) {
      EXPECT_TRUE(sim::calls_to(0x13).empty());
    }
  }
}

TEST_F(SetupDiskProbe, RecordsWhatTheBiosReports) {
  bios.drives[0x80] = Drive{true, 512, 0xcafef00d};
  set_cmdline("edd=on");
  setup16::realmode_disk_probe();
  ASSERT_EQ(bp().eddbuf_entries, 1);
  const edd_info& e = bp().eddbuf[0];
  EXPECT_EQ(e.device, 0x80);
  EXPECT_EQ(e.version, 0x30);
  EXPECT_EQ(e.interface_support, 0x0007);
  EXPECT_EQ(e.legacy_max_cylinder, (3 << 8) + 0x12);
  EXPECT_EQ(e.legacy_max_head, 15);
  EXPECT_EQ(e.legacy_sectors_per_track, 63);
  EXPECT_EQ(e.params.length, 74);
  EXPECT_EQ(e.params.info_flags, 2);
  EXPECT_EQ(e.params.number_of_sectors, 0x10080u);
  EXPECT_EQ(bp().edd_mbr_sig_buffer[0], 0xcafef00du);
  EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 1);
  ASSERT_EQ(bios.read_buffers.size(), 1u);
  // A 512-byte buffer needs no padding here, since 0x5a00 is already a multiple of 512.
  EXPECT_EQ(bios.read_buffers[0], heap_start_linear());
}

TEST_F(SetupDiskProbe, KeepsTheFirstSixDrives) {
  // Seven drives answer, 0x80 to 0x86, and the last one has to be left out without disturbing the
  // six records before it.
  for (u8 d = 0x80; d < 0x87; ++d) bios.drives[d] = Drive{};
  set_cmdline("edd=skip");
  setup16::realmode_disk_probe();
  EXPECT_EQ(bp().eddbuf_entries, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bp().eddbuf[i].device, 0x80 + i);
}

// The count is the position of the last disk with a boot mark, plus one: 0x82 is at index 2, which
// gives 3. The signature of 0x81 is kept although it has neither mark nor EDD. The failed read of
// 0x83 leaves its slot zero, yet that drive still gets an EDD record, so the records are those of
// 0x80, 0x82 and 0x83.
TEST_F(SetupDiskProbe, SignatureCountReachesTheLastBootableDisk) {
  bios.drives[0x80] = Drive{true, 512, 0xa0a0a0a0, true};
  bios.drives[0x81] = Drive{false, 512, 0xb1b1b1b1, false};  // no EDD
  bios.drives[0x82] = Drive{true, 0, 0xc2c2c2c2, true};      // size 0: 512
  bios.drives[0x83] = Drive{true, 512, 0xd3d3d3d3, true, true};
  set_cmdline("edd=on");
  setup16::realmode_disk_probe();
  EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 3);
  EXPECT_EQ(bp().edd_mbr_sig_buffer[0], 0xa0a0a0a0u);
  EXPECT_EQ(bp().edd_mbr_sig_buffer[1], 0xb1b1b1b1u);
  EXPECT_EQ(bp().edd_mbr_sig_buffer[2], 0xc2c2c2c2u);
  EXPECT_EQ(bp().edd_mbr_sig_buffer[3], 0u);
  EXPECT_EQ(bp().eddbuf_entries, 3);
}

// The buffer starts at 0x5a00 rounded up to the sector size, so 4096 moves it to 0x6000. Its end
// may equal heap_end_ptr but not pass it: 0x5a00 + 512 is 0x5c00, which fits a limit of 0x5c00 and
// not one of 0x5b00. For 0x8000 the start would be 0x8000 and the end 0x10000, which is 0 in 16
// bits.
TEST_F(SetupDiskProbe, SectorBufferMustFitTheHeap) {
  struct Case {
    const char* name;
    u8 loadflags;
    u16 heap_end_ptr, heap_end;
    u16 sector_size;
    u32 buffer;  // 0: no read
  } cases[] = {
      {"512 at the heap start", LOADFLAG_HEAP_VALID, 0xfe00, 0xfbf0, 512,
       0x5a00},
      {"4096 aligned", LOADFLAG_HEAP_VALID, 0xfe00, 0xfbf0, 4096, 0x6000},
      {"no heap", 0, 0xfe00, 0x5a00, 512, 0},
      {"heap end without the flag", 0, 0xfe00, 0xfbf0, 512, 0},
      {"past heap_end_ptr", LOADFLAG_HEAP_VALID, 0x5b00, 0x5d00, 512, 0},
      {"exactly to heap_end_ptr", LOADFLAG_HEAP_VALID, 0x5c00, 0x5e00, 512,
       0x5a00},
      {"into the stack", LOADFLAG_HEAP_VALID, 0xfe00, 0x5b00, 512, 0},
      {"not a power of two", LOADFLAG_HEAP_VALID, 0xfe00, 0xfbf0, 0x300, 0},
      {"above 4096", LOADFLAG_HEAP_VALID, 0xfe00, 0xfbf0, 8192, 0},
      {"below 512", LOADFLAG_HEAP_VALID, 0xfe00, 0xfbf0, 256, 0},
      {"would wrap 16 bits", LOADFLAG_HEAP_VALID, 0xfe00, 0xfbf0, 0x8000, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    // These replace the roomy heap that SetUp has just prepared, so they must come after it.
    hdr().loadflags = c.loadflags;
    hdr().heap_end_ptr = c.heap_end_ptr;
    setup16::heap_end = c.heap_end;
    bios.drives[0x80] = Drive{true, c.sector_size, 0x11223344};
    set_cmdline("edd=on");
    setup16::realmode_disk_probe();
    SCOPED_TRACE(c.name);
    if (c.buffer) {
      ASSERT_EQ(bios.read_buffers.size(), 1u);
      EXPECT_EQ(bios.read_buffers[0], (u32(sim::kSetupSeg) << 4) + c.buffer);
      EXPECT_EQ(bp().edd_mbr_sig_buffer[0], 0x11223344u);
    } else {
      // A refused buffer must stop the read itself, not merely discard the signature afterwards.
      EXPECT_TRUE(bios.read_buffers.empty());
      EXPECT_EQ(bp().edd_mbr_sig_buf_entries, 0);
    }
  }
}

}  // namespace
