// The setup's main flow: header copy, old command-line protocol, console,
// heap, the order of the BIOS steps and the protected-mode switch.
#include <map>

#include "setup_fixture.h"

namespace {

using setup16::bios_regs;
namespace sim = setup16::sim;

// A 16550 whose divisor latch and transmit register are observable.
struct Uart : hw::sim::PortDevice {
  // Needed to turn a port number into a register offset, so it must be set before the device is
  // bound.
  u16 base = 0;
  u8 lcr = 0, dll = 0, dlm = 0;
  std::string sent;
  u32 read(u16 port, int) override {
    switch (port - base) {
      case 0:
        // Bit 7 of the line control register switches offsets 0 and 1 to the divisor latch; with
        // it clear they read as 0 here.
        return (lcr & 0x80) ? dll : 0;
      case 1:
        return (lcr & 0x80) ? dlm : 0;
      case 3:
        return lcr;
      case 5:
        return 0x20;  // transmit holding register empty
      default:
        return 0;
    }
  }
  void write(u16 port, int, u32 v) override {
    const u8 b = static_cast<u8>(v);
    switch (port - base) {
      case 0:
        // The same offset takes the low divisor byte or a character to send, so a setup that left
        // bit 7 set would show up as missing text in sent.
        if (lcr & 0x80)
          dll = b;
        else
          sent += static_cast<char>(b);
        break;
      case 1:
        if (lcr & 0x80) dlm = b;
        break;
      case 3:
        lcr = b;
        break;
      default:
        break;
    }
  }
  // The rate is 115200 divided by this, so 12 means 9600 baud.
  unsigned divisor() const { return dll | dlm << 8; }
};

class SetupMain : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    // Only the base is set here. The divisor, line control and sent text survive when a test calls
    // SetUp again in a loop, so a test that depends on them has to set them itself.
    for (int i = 0; i < 3; ++i) {
      uarts[i].base = kUartBases[i];
      hw::sim::bind_ports(kUartBases[i], 8, &uarts[i]);
    }
  }
  // Returns null for a port without a UART, so callers should pass one of kUartBases.
  Uart* uart_at(int base) {
    for (Uart& u : uarts)
      if (u.base == base) return &u;
    return nullptr;
  }
  static constexpr u16 kUartBases[3] = {0x3f8, 0x2f8, 0x2e8};
  Uart uarts[3];
};

// The heap ends at the lower of heap_end_ptr + 0x200 and the stack pointer - 0x400. In the first
// case 0xfbf0 is below 0x10000; in the second 0x5e00 is below 0xfbf0; in the third the stack limit
// 0x9000 beats 0x9200. Without the flag the end equals the heap's start at 0x5a00.
TEST_F(SetupMain, HeapEndFollowsTheLoadersDeclaration) {
  struct Case {
    u8 loadflags;
    u16 heap_end_ptr;
    u32 sp;
    u16 heap_end;
    bool warning;
  } cases[] = {
      {LOADFLAG_HEAP_VALID, 0xfe00, 0xfff0, 0xfbf0, false},  // below the stack
      {LOADFLAG_HEAP_VALID, 0x5c00, 0xfff0, 0x5e00,
       false},  // the pointer + 0x200
      {LOADFLAG_HEAP_VALID, 0x9000, 0x9400, 0x9000, false},
      {0, 0xfe00, 0xfff0, 0x5a00, true},  // no heap
  };
  for (const Case& c : cases) {
    SetUp();
    hdr().loadflags = c.loadflags;
    hdr().heap_end_ptr = c.heap_end_ptr;
    sim::set_stack_pointer(c.sp);
    setup16::heap_setup();
    EXPECT_EQ(setup16::heap_end, c.heap_end) << std::hex << c.heap_end_ptr;
    EXPECT_EQ(sim::teletype(),
              c.warning ? "WARNING: Ancient bootloader, some functionality "
                          "may be limited!\r\n"
                        : "");
  }
}

// The offset counts from the setup's segment if it is below setup_move_size, so 0x7000 becomes
// 0x17000. From 0x8000 on, the limit itself included, it counts from 0x90000, so 0x8100 becomes
// 0x98100.
TEST_F(SetupMain, OldCommandLineProtocol) {
  struct Case {
    u16 magic, offset;
    u32 cmd_line_ptr, expected;
  } cases[] = {
      {0xa33f, 0x7000, 0, (u32(sim::kSetupSeg) << 4) + 0x7000},
      {0xa33f, 0x8100, 0, 0x90000 + 0x8100},  // at or above setup_move_size
      {0xa33f, 0x8000, 0, 0x90000 + 0x8000},
      {0xa33f, 0x7000, 0x30000, 0x30000},  // the new protocol wins
      {0x1234, 0x7000, 0, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    // The magic and the offset are read from the start of the setup's own segment, not from
    // boot_params, so they are planted in simulated memory.
    std::memcpy(setup16::setup_ptr(0x20), &c.magic, 2);
    std::memcpy(setup16::setup_ptr(0x22), &c.offset, 2);
    hdr().setup_move_size = 0x8000;
    hdr().cmd_line_ptr = c.cmd_line_ptr;
    setup16::old_cmdline_protocol();
    EXPECT_EQ(hdr().cmd_line_ptr, c.expected) << std::hex << c.offset;
  }
}

// A speed that is not given means 9600, divisor 12, and ttyS without a digit means the first port.
// If both options name a port, earlyprintk wins: in that case the result is 0x2f8 at 12, not 0x3f8
// at 2. A plain console=ttyS0 does not start the early console.
TEST_F(SetupMain, SerialConsoleFromTheCommandLine) {
  struct Case {
    const char* line;
    int port;          // 0: no serial console
    unsigned divisor;  // 115200 / speed
    u8 preset = 3;     // divisor 0x2f8 runs at before
  } cases[] = {
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=ttyS1,115200", 0x2f8, 1},
      {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
      {"earlyprintk=serial,ttyS1", 0x2f8, 12},
      {"earlyprintk=serial,ttyS0,115200 edd=on debug", 0x3f8, 1},
      {"earlyprintk=ttyS", 0x3f8, 12},
      {"earlyprintk=vga console=uart,io,0x3f8,115200", 0x3f8, 1},
      {"console=uart8250,io,0x2f8", 0x2f8, 3},  // keeps the UART's speed
      {"console=uart,io,0x2f8", 0x2f8, 12, 0},  // no speed to keep: 9600
      {"earlyprintk=ttyS1 console=uart,io,0x3f8,57600", 0x2f8, 12},
      {"console=ttyS0", 0, 0},
      {"earlyprintk=vga", 0, 0},
      // The last of each counts, even one that names no port.
      {"earlyprintk=ttyS1 earlyprintk=vga", 0, 0},
      {"console=uart,io,0x3f8,115200 console=ttyS0", 0, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    // Must be set for each case, because a console= option without a speed takes over the divisor
    // it finds: 3 stays 3, while 0 falls back to 12.
    uart_at(0x2f8)->dll = c.preset;  // what an earlier user programmed
    set_cmdline(c.line);
    setup16::realmode_console_setup();
    SCOPED_TRACE(c.line);
    EXPECT_EQ(setup16::setup_serial_base, c.port);
    if (c.port) {
      EXPECT_EQ(uart_at(c.port)->divisor(), c.divisor);
      // 0x03 is eight data bits, no parity and one stop bit, with bit 7 clear again so that
      // characters are sent and do not land in the divisor.
      EXPECT_EQ(uart_at(c.port)->lcr, 0x03);
    }
  }
}

TEST_F(SetupMain, ConsoleWritesTeletypeAndSerialWithCarriageReturns) {
  set_cmdline("earlyprintk=ttyS0");
  setup16::realmode_console_setup();
  // The single newline has to reach both outputs as a carriage return and a line feed.
  setup16::setup_printf("%s:%d\n", "ab", 7);
  EXPECT_EQ(sim::teletype(), "ab:7\r\n");
  EXPECT_EQ(uart_at(0x3f8)->sent, "ab:7\r\n");
  for (const auto& call : sim::calls_to(0x10, 0x0e)) {
    EXPECT_EQ(call.in.bx, 0x0007);
    EXPECT_EQ(call.in.cx, 1);
  }
}

TEST_F(SetupMain, CommandLineAboveOneMegabyteIsNotScanned) {
  // This is the first address past the limit. The text really is there, since put_text() ignores
  // the A20 gate, so a scan would find the option and set up a serial port.
  hdr().cmd_line_ptr = 0x100000;
  sim::put_text(0x100000, "earlyprintk=serial");
  setup16::realmode_console_setup();
  EXPECT_EQ(setup16::setup_serial_base, 0);
  EXPECT_EQ(setup16::cmdline_find_option_bool("quiet"), -1);
  char buf[8];
  EXPECT_EQ(setup16::cmdline_find_option("edd", buf, sizeof buf), -1);
}

// The whole flow on a capable 64-bit machine, up to the protected-mode
// jump.
class SetupFlow : public SetupMain {
 protected:
  void SetUp() override {
    SetupMain::SetUp();
    // The three words spell AuthenticAMD across EBX, EDX and ECX; the arguments are in the order
    // EAX, EBX, ECX, EDX.
    hw::sim::set_cpuid(0, 0, {7, 0x68747541, 0x444d4163, 0x69746e65});
    // The feature word contains the whole baseline 0x07008161, with bits 23 and 4 added.
    hw::sim::set_cpuid(1, 0, {0x00a00f00, 0, 0, 0x07808161 | 0x10});
    hw::sim::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    hw::sim::set_cpuid(0x80000001, 0, {0, 0, 0, 0x20000000});
    hw::sim::set_fpu_probe({0, 0x037f});
    // Already open, so the flow passes the A20 step without the gate devices, which this fixture
    // does not bind.
    sim::set_a20(true);
    // Written to the image's header in the setup segment and not to boot_params, because copying
    // the one to the other is part of the flow under test.
    sim::image_header().code32_start = 0x100000;
    sim::image_header().loadflags = LOADFLAG_HIGH | LOADFLAG_HEAP_VALID;
    sim::image_header().heap_end_ptr = 0xfe00;
    sim::image_header().vid_mode = 0xffff;
  }
  // Runs the main flow and returns what it handed to the jump. A plain return is reported as a
  // failure with a zeroed result; a Halted is not caught here and ends the test as an unexpected
  // exception.
  sim::PmJump run() {
    try {
      setup16::realmode_setup_main();
    } catch (const sim::PmJump& j) {
      return j;
    }
    ADD_FAILURE() << "the setup did not enter protected mode";
    return {};
  }
};

TEST_F(SetupFlow, StepsRunInOrderAndEndInTheJump) {
  sim::image_header().cmd_line_ptr = 0x20000;
  sim::put_text(0x20000, "debug edd=on");
  // Interrupts are switched on first, so finding them off at the end proves that the setup did it.
  hw::sti();
  const sim::PmJump jump = run();

  // Each BIOS step, in the order of the main flow.
  std::vector<std::pair<int, int>> steps;  // interrupt, AX (or AH << 8)
  for (const auto& c : sim::bios_calls()) {
    // Printing is mixed in between the steps, so teletype calls are left out of the order check.
    if (c.int_no == 0x10 && c.in.ah == 0x0e) continue;
    steps.push_back({c.int_no, c.in.ax});
  }
  // Gives the index of the first matching call, or -1 if there was none; repeated calls with the
  // same AX do not move a step.
  auto pos = [&](int int_no, int ax) {
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].first == int_no && steps[i].second == ax) return int(i);
    return -1;
  };
  const int order[] = {pos(0x15, 0xec00), pos(0x15, 0xe820), pos(0x15, 0xe801),
                       pos(0x15, 0x8800), pos(0x16, 0x0200), pos(0x16, 0x0305),
                       pos(0x15, 0xe980), pos(0x13, 0x4100), pos(0x10, 0x0300)};
  for (size_t i = 0; i < std::size(order); ++i) {
    ASSERT_GE(order[i], 0) << "step " << i << " missing";
    // Each step is compared with the one before it, which is enough to prove the whole order.
    if (i) {
      EXPECT_LT(order[i - 1], order[i]) << "step " << i;
    }
  }
  // Every call starts from a clean record: carry set, nothing else.
  for (const auto& c : sim::bios_calls()) {
    EXPECT_EQ(c.in.eflags, setup16::EFLAGS_CF) << std::hex << c.in.ax;
    EXPECT_EQ(c.in.ebp, 0u) << std::hex << c.in.ax;
  }
  EXPECT_EQ(sim::teletype(),
            "early console in setup code\r\nProbing EDD (edd=off to "
            "disable)... ok\r\n");
  EXPECT_EQ(std::memcmp(&bp().hdr, &sim::image_header(), sizeof(setup_header)),
            0);

  EXPECT_EQ(jump.entry, 0x100000u);
  EXPECT_EQ(jump.boot_params_linear,
            setup16::linear_of(setup16::far_of(&bp())));
  const setup16::gdt_pointer gdt = sim::loaded_gdt();
  // The limit is the table size minus one: five descriptors of 8 bytes give 40 - 1 = 0x27.
  EXPECT_EQ(gdt.limit, 0x27);
  // After two empty entries come flat 4 GiB code at selector 0x10, flat data at 0x18, and a task
  // segment at 0x20 with base 0x1000 and limit 0x67.
  const u64 expected_gdt[5] = {0, 0, 0x00cf9b000000ffffull,
                               0x00cf93000000ffffull, 0x0000890010000067ull};
  // Splitting the linear base this way also finds a table that is a host object: segment 0xc001
  // has base 0xc0010, and shifting right by 4 returns 0xc001, which resolve() knows.
  EXPECT_EQ(std::memcmp(sim::resolve(u16(gdt.base >> 4), gdt.base & 15),
                        expected_gdt, sizeof expected_gdt),
            0);
  EXPECT_EQ(sim::idt_loads(), 1u);

  // Interrupts and NMI off, coprocessor reset, interrupt controllers
  // masked: in this order.
  std::vector<std::pair<u16, u32>> writes;
  // The log holds reads as well, so only writes are kept. The I/O delay on port 0x80 is absent
  // because reset() binds it to a device.
  for (const auto& a : hw::sim::unbound_log())
    if (a.write) writes.push_back({a.port, a.value});
  const std::vector<std::pair<u16, u32>> expected = {
      {0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};
  EXPECT_EQ(writes, expected);
  EXPECT_FALSE(hw::sim::interrupts_enabled());
  EXPECT_TRUE(sim::hook_calls().empty());
}

TEST_F(SetupFlow, LoadersHookReplacesTheInterruptShutOff) {
  // Any nonzero far address, here 9000:1234, selects the hook; the simulation records it and runs
  // nothing.
  sim::image_header().realmode_swtch = 0x90001234;
  hw::sti();
  run();
  EXPECT_EQ(sim::hook_calls(), std::vector<u32>{0x90001234});
  // With a hook, switching interrupts off is the loader's task. The recorded call changes nothing,
  // so they are still on, and port 0x70 must not be touched either.
  EXPECT_TRUE(hw::sim::interrupts_enabled());
  for (const auto& a : hw::sim::unbound_log()) EXPECT_NE(a.port, 0x70);
}

TEST_F(SetupFlow, QuietWithoutCommandLineAndWarnsWithoutHeap) {
  // Replaces the flags from SetUp and so drops the heap flag. The command line pointer stays zero,
  // which is why neither the early console message nor a disk probe is expected.
  sim::image_header().loadflags = LOADFLAG_HIGH;
  run();
  EXPECT_EQ(sim::teletype(),
            "WARNING: Ancient bootloader, some functionality may be "
            "limited!\r\n");
  EXPECT_TRUE(sim::calls_to(0x13).empty());
}

TEST_F(SetupFlow, StoresKeyboardAndSpeedStepAnswers) {
  // Only the shift-state query is answered; the repeat-rate call passes through unchanged and is
  // checked at the end of the test.
  sim::set_bios(0x16, [](bios_regs& r) {
    if (r.ah == 0x02) r.al = 0x23;
  });
  sim::set_bios(0x15, [](bios_regs& r) {
    // Answers only if the caller also passes the expected EDX. Other INT 15h calls, such as the
    // memory queries, return with carry still set and so fail as if unscripted.
    if (r.ax == 0xe980 && r.edx == 0x47534943) {
      r.eax = 0x11111111;
      r.ebx = 0x22222222;
      r.ecx = 0x33333333;
      r.edx = 0x44444444;  // carry left set: stored all the same
    }
  });
  run();
  EXPECT_EQ(bp().kbd_status, 0x23);
  EXPECT_EQ(bp().ist_info.signature, 0x11111111u);
  EXPECT_EQ(bp().ist_info.command, 0x22222222u);
  EXPECT_EQ(bp().ist_info.event, 0x33333333u);
  EXPECT_EQ(bp().ist_info.perf_level, 0x44444444u);
  const auto rate = sim::calls_to(0x16, 0x03);
  ASSERT_EQ(rate.size(), 1u);
  // Function 3, subfunction 5 sets the keyboard repeat; a BX of zero asks for the shortest delay
  // and the fastest rate.
  EXPECT_EQ(rate[0].in.ax, 0x0305);
  EXPECT_EQ(rate[0].in.bx, 0);
}

}  // namespace
