// The memory probe: E820 records and their limits, E801 and AH=88h.
#include "setup_fixture.h"

namespace {

using setup16::bios_regs;
namespace sim = setup16::sim;

constexpr u32 kSmap = 0x534d4150;

// A BIOS with `records` E820 entries; entry i = {i MiB, 4 KiB, type 1}.
struct E820Bios {
  unsigned records = 3;
  unsigned fail_at = ~0u;      // carry set on this call
  unsigned bad_smap_at = ~0u;  // EAX is not "SMAP" on this call
  unsigned calls = 0;
  void operator()(bios_regs& r) {
    if (r.eax == 0xe820) {
      ++calls;
      EXPECT_EQ(r.edx, kSmap);
      EXPECT_EQ(r.ecx, 20u);
      const unsigned i = r.ebx;
      if (i == fail_at) return;  // carry stays set
      boot_e820_entry e{u64(i) << 20, 0x1000, 1};
      std::memcpy(sim::resolve(r.es, r.di), &e, sizeof e);
      r.eax = i == bad_smap_at ? 0x12345678 : kSmap;
      r.ebx = i + 1 < records ? i + 1 : 0;
      r.eflags &= ~setup16::EFLAGS_CF;
    }
  }
};

class SetupMemoryProbe : public SetupTest {};

TEST_F(SetupMemoryProbe, E820RecordsAndTheirLimits) {
  struct Case {
    const char* name;
    unsigned records, fail_at, bad_smap_at;
    unsigned stored;
  } cases[] = {
      {"all records", 7, ~0u, ~0u, 7},
      {"first 128 of 130", 130, ~0u, ~0u, 128},
      {"carry keeps those before", 10, 4, ~0u, 4},
      {"no SMAP at once", 5, ~0u, 0, 0},
      {"no SMAP later discards all", 5, ~0u, 3, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    bp().e820_entries = 99;
    E820Bios bios{c.records, c.fail_at, c.bad_smap_at};
    sim::set_bios(0x15, [&](bios_regs& r) { bios(r); });
    setup16::realmode_memory_probe();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bp().e820_entries, c.stored);
    for (unsigned i = 0; i < c.stored; ++i) {
      EXPECT_EQ(bp().e820_table[i].addr, u64(i) << 20);
      EXPECT_EQ(bp().e820_table[i].size, 0x1000u);
      EXPECT_EQ(bp().e820_table[i].type, 1u);
    }
    EXPECT_LE(bios.calls, 128u);
  }
}

TEST_F(SetupMemoryProbe, E801Rules) {
  struct Case {
    bool carry;
    u16 ax, bx, cx, dx;
    u32 alt_mem_k;  // 0xdead: left as it was
  } cases[] = {
      {false, 0x3c00, 0x100, 0, 0, 0x7c00},
      {false, 0x2000, 0x100, 0, 0, 0x2000},
      {false, 0x3c01, 0x100, 0, 0, 0xdead},
      {false, 0x1000, 0, 0x3c00, 0x1f00, 0x3c00 + 0x1f00 * 64},  // CX/DX win
      {false, 0x3c00, 0x100, 0x1000, 0, 0x1000},
      {true, 0x3c00, 0x100, 0, 0, 0xdead},
  };
  for (const Case& c : cases) {
    SetUp();
    bp().alt_mem_k = 0xdead;
    sim::set_bios(0x15, [&](bios_regs& r) {
      if (r.ax != 0xe801) return;
      r.ax = c.ax, r.bx = c.bx, r.cx = c.cx, r.dx = c.dx;
      if (!c.carry) r.eflags &= ~setup16::EFLAGS_CF;
    });
    setup16::realmode_memory_probe();
    EXPECT_EQ(bp().alt_mem_k, c.alt_mem_k) << std::hex << c.ax << " " << c.cx;
  }
}

TEST_F(SetupMemoryProbe, ExtendedMemoryStoredWhateverTheCarry) {
  sim::set_bios(0x15, [](bios_regs& r) {
    if (r.ah == 0x88) r.ax = 0xfc00;  // carry left set
  });
  setup16::realmode_memory_probe();
  EXPECT_EQ(bp().screen_info.ext_mem_k, 0xfc00);
}

}  // namespace

// The memory check after the probe: what the protected-mode image uses, its
// loaded bytes (syssize x 16 from its load address) and the buffer it moves
// to (from its load address aligned up, at least 16 MiB, init_size bytes),
// must lie in RAM, or the setup stops with a message before the image
// faults with nothing said. Memory between the two is not asked for.
TEST_F(SetupMemoryProbe, CheckRefusesMemoryThatEndsBelowTheImagesBuffer) {
  constexpr u64 M = 0x100000;
  struct Range {
    u64 addr, size;
    u32 type;
  };
  struct Case {
    const char* name;
    u32 code32_start, syssize, init_size;
    std::vector<Range> e820;
    unsigned refused_mib;  // 0: accepted; else the MiB the refusal names
  };
  // The BIOS road's low memory: RAM up to the EBDA, then the BIOS areas.
  const Range low = {0, 0x9fc00, 1}, ebda = {0x9fc00, 0x400, 2},
              bios = {0xf0000, 0x10000, 2};
  const Case cases[] = {
      // 16 MiB of RAM: the buffer starts where memory ends.
      {"16 MiB",
       0x100000,
       0x3b20,
       0x847000,
       {low, {M, 15 * M - 0x20000, 1}},
       25},
      {"24 MiB, buffer to 24.3 MiB",
       0x100000,
       0x3b20,
       0x847000,
       {low, {M, 23 * M, 1}},
       25},
      {"32 MiB", 0x100000, 0x3b20, 0x847000, {low, {M, 31 * M, 1}}, 0},
      // Touching entries, out of order, make one run of RAM.
      {"pieces",
       0x100000,
       0x3b20,
       0x847000,
       {{20 * M, 44 * M, 1}, {M, 19 * M, 1}, low},
       0},
      {"a reserved hole in the buffer",
       0x100000,
       0x3b20,
       0x847000,
       {{M, 19 * M, 1}, {20 * M, M, 2}, {21 * M, 44 * M, 1}},
       25},
      // A hole between the loaded image and its buffer is used by neither.
      {"a reserved hole at 15-16 MiB",
       0x100000,
       0x3b20,
       0x847000,
       {low, ebda, {M, 14 * M, 1}, {15 * M, M, 2}, {16 * M, 48 * M, 1}},
       0},
      // A loader's hook below 1 MiB, on a 1 GiB machine: the image lies at
      // 1 MiB and its buffer at 16 MiB, both RAM; the BIOS area between the
      // hook and 1 MiB is not the image's.
      {"code32_start hook at 0x90000",
       0x90000,
       0x3b20,
       0x847000,
       {low, ebda, bios, {M, 1023 * M, 1}},
       0},
      {"hook, 20 MiB",
       0x90000,
       0x3b20,
       0x847000,
       {low, ebda, {M, 19 * M, 1}},
       25},
      // The loaded bytes must be RAM too: a hole at 2-3 MiB under an image
      // of 4 MiB loaded at 1 MiB.
      {"a hole under the loaded bytes",
       0x100000,
       0x40000,
       0x847000,
       {low, {M, M, 1}, {2 * M, M, 2}, {3 * M, 61 * M, 1}},
       25},
      {"the hole above the loaded bytes",
       0x100000,
       0x10000,
       0x847000,
       {low, {M, M, 1}, {2 * M, M, 2}, {3 * M, 61 * M, 1}},
       0},
      // Loaded at 0x1300000 with 2 MiB alignment: the buffer starts at
      // 0x1400000 and ends 0x847000 later.
      {"aligned up", 0x1300000, 0x3b20, 0x847000, {{M, 0x1c47000 - M, 1}}, 0},
      {"aligned up, one page short",
       0x1300000,
       0x3b20,
       0x847000,
       {{M, 0x1c46000 - M, 1}},
       29},
      // An entry whose size runs past the end of the address space holds
      // everything from its start on.
      {"a size that wraps",
       0x100000,
       0x3b20,
       0x847000,
       {low, {M, ~u64(0) - 0xfff, 1}},
       0},
      // With paging off the image cannot use a buffer that ends above
      // 4 GiB, whatever the RAM.
      {"a buffer past 4 GiB",
       0xffc00000,
       0x3b20,
       0x847000,
       {low, {M, 8 * 1024 * M, 1}},
       4101},
      // No e820 table: nothing known, nothing refused.
      {"no table", 0x100000, 0x3b20, 0x847000, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hdr().code32_start = c.code32_start;
    hdr().syssize = c.syssize;
    hdr().kernel_alignment = 0x200000;
    hdr().init_size = c.init_size;
    for (const Range& r : c.e820)
      bp().e820_table[bp().e820_entries++] = {r.addr, r.size, r.type};
    if (c.refused_mib) {
      EXPECT_THROW(setup16::realmode_memory_check(), sim::Halted);
      EXPECT_EQ(sim::teletype(),
                "Unable to boot - not enough memory: the kernel needs RAM up "
                "to " +
                    std::to_string(c.refused_mib) + " MiB.\r\n");
    } else {
      EXPECT_NO_THROW(setup16::realmode_memory_check());
      EXPECT_EQ(sim::teletype(), "");
    }
  }
}
