// The A20 gate: each method in turn, proven by the wrap-around test on a
// memory that aliases 1 MiB while the gate is closed.
#include "setup_fixture.h"

namespace {

using setup16::bios_regs;
namespace sim = setup16::sim;

// These differ in what port 0x64 reads: 0x00 for ready, 0xff for no controller, and 0x02 for an
// input buffer that stays full.
enum class Kbc { kPresent, kAbsent, kStuck };

// The keyboard controller at 0x60/0x64: the output-port command 0xd1
// followed by data with bit 1 opens the gate when the gate works.
struct KeyboardController : hw::sim::PortDevice {
  Kbc kind = Kbc::kPresent;
  bool gate_works = true;
  // Set by command 0xd1 and used up by the next write to 0x60. Any other command written to 0x64
  // cancels it.
  bool output_port_next = false;
  std::vector<std::pair<u16, u8>> writes;
  u32 read(u16 port, int) override {
    if (port != 0x64) return 0;
    switch (kind) {
      case Kbc::kAbsent:
        return 0xff;
      case Kbc::kStuck:
        return 0x02;  // input buffer never drains
      default:
        return 0x00;
    }
  }
  void write(u16 port, int, u32 v) override {
    writes.push_back({port, u8(v)});
    if (port == 0x64) {
      output_port_next = v == 0xd1;
    } else if (port == 0x60 && output_port_next) {
      // 0xdf has bit 1 set and opens the gate; a value with the bit clear leaves A20 as it is and
      // does not close it.
      if (gate_works && (v & 2)) sim::set_a20(true);
      output_port_next = false;
    }
  }
};

// System control port A (0x92): bit 1 is the fast gate.
struct FastGate : hw::sim::PortDevice {
  bool works = true;
  // Bit 0 starts set so that the expected write of 0x02 proves two things: bit 1 was added and bit
  // 0, the reset line of this port, was cleared.
  u8 value = 0x01;
  std::vector<u8> writes;
  u32 read(u16, int) override { return value; }
  void write(u16, int, u32 v) override {
    value = u8(v);
    writes.push_back(value);
    if (works && (v & 2)) sim::set_a20(true);
  }
};

class SetupA20 : public SetupTest {
 protected:
  void SetUp() override {
    // Runs first because it clears the BIOS handlers, including the one installed below.
    SetupTest::SetUp();
    kbc = KeyboardController{};
    fast = FastGate{};
    bios_works = false;
    // Five ports, 0x60 to 0x64, so that one device sees both the data and the command port.
    hw::sim::bind_ports(0x60, 5, &kbc);
    hw::sim::bind_ports(0x92, 1, &fast);
    // Carry is cleared only when the gate was opened; otherwise the call returns with the
    // registers it was given, which reads as failure.
    sim::set_bios(0x15, [this](bios_regs& r) {
      if (r.ax == 0x2401 && bios_works) {
        sim::set_a20(true);
        r.eflags &= ~setup16::EFLAGS_CF;
      }
    });
    // These are the bytes of 0xdeadbeef in little-endian order, at the address that ffff:0210
    // aliases while the gate is closed.
    std::memcpy(sim::memory() + 0x200, "\xef\xbe\xad\xde", 4);
  }
  u32 word_at_0x200() {
    u32 v;
    std::memcpy(&v, sim::memory() + 0x200, 4);
    return v;
  }
  KeyboardController kbc;
  FastGate fast;
  bool bios_works = false;
};

TEST_F(SetupA20, EachMethodInTurn) {
  using W = std::vector<std::pair<u16, u8>>;
  // The closing 0xff goes to the command port, so it is logged but has no effect on the gate.
  const W kbc_sequence = {{0x64, 0xd1}, {0x60, 0xdf}, {0x64, 0xff}};
  struct Case {
    const char* name;
    bool open, bios;
    Kbc kbc;
    bool kbc_gate, fast_gate;
    int result;
    W kbc_writes;
    std::vector<u8> fast_writes;
    // Zero when the gate is found open before any method is tried, and one otherwise, since each
    // of these cases succeeds within its first round.
    size_t bios_calls;
  } cases[] = {
      {"already open", true, false, Kbc::kPresent, true, true, 0, {}, {}, 0},
      {"BIOS", false, true, Kbc::kPresent, true, true, 0, {}, {}, 1},
      {"keyboard controller",
       false,
       false,
       Kbc::kPresent,
       true,
       true,
       0,
       kbc_sequence,
       {},
       1},
      {"no controller: fast gate",
       false,
       false,
       Kbc::kAbsent,
       true,
       true,
       0,
       {},
       {0x02},
       1},
      {"stuck controller: fast gate",
       false,
       false,
       Kbc::kStuck,
       true,
       true,
       0,
       {},
       {0x02},
       1},
      {"dead controller gate: fast gate",
       false,
       false,
       Kbc::kPresent,
       false,
       true,
       0,
       kbc_sequence,
       {0x02},
       1},
  };
  for (const Case& c : cases) {
    // Gives each case a fresh machine and empty write logs. It must precede the settings below,
    // because it puts A20, bios_works and both devices back to their defaults.
    SetUp();
    sim::set_a20(c.open);
    bios_works = c.bios;
    kbc.kind = c.kbc;
    kbc.gate_works = c.kbc_gate;
    fast.works = c.fast_gate;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setup16::realmode_a20_enable(), c.result);
    EXPECT_TRUE(sim::a20());
    EXPECT_EQ(kbc.writes, c.kbc_writes);
    EXPECT_EQ(fast.writes, c.fast_writes);
    EXPECT_EQ(sim::calls_to(0x15).size(), c.bios_calls);
    EXPECT_EQ(word_at_0x200(), 0xdeadbeefu) << "the test word is restored";
  }
}

// A round makes one BIOS call and one fast-gate write, so both counts equal the 255 rounds. The
// port reads back 0x02 after the first write, and the later rounds are still expected to write it
// again.
TEST_F(SetupA20, TotalFailureGivesUpAfterAllRounds) {
  kbc.kind = Kbc::kAbsent;
  fast.works = false;
  EXPECT_EQ(setup16::realmode_a20_enable(), -1);
  EXPECT_EQ(sim::calls_to(0x15).size(), 255u);
  EXPECT_EQ(fast.writes.size(), 255u);
  EXPECT_EQ(word_at_0x200(), 0xdeadbeefu);
}

TEST_F(SetupA20, SwitchHaltsWhenTheGateNeverOpens) {
  kbc.kind = Kbc::kAbsent;
  fast.works = false;
  // Halted comes from the HLT hook that reset() installs, so reaching it shows that the setup
  // stopped instead of going on to the jump.
  EXPECT_THROW(setup16::realmode_enter_protected(), sim::Halted);
  EXPECT_EQ(sim::teletype(), "A20 gate not responding, unable to boot...\r\n");
  EXPECT_EQ(sim::idt_loads(), 0u) << "no descriptor table after a failure";
}

}  // namespace
