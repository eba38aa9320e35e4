// Port I/O under #VC: the exit information the handler sends for each form,
// the registers and memory it leaves, and REP string forms carried over
// several passes through the GHCB page's shared buffer.
#include "ghcb_fixture.h"

namespace sevtest {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr u16 kPort = 0x3F8 + 0x100;  // not the console's
constexpr u64 kDx = (kPoison & ~u64(0xFFFF)) | kPort;
constexpr u64 kFlagsDf = 1u << 10;

// One pass of a REP string form: elements moved, the count register and
// the pointer register after it.
struct Pass {
  u64 count, cx, pointer;
};

class VcIoio : public GhcbGuest {
 protected:
  // Runs one string instruction to its end: #VC after #VC until the handler
  // moves ip past it.
  std::vector<Pass> run_to_end(pt_regs f, bool in, pt_regs* last) {
    std::vector<Pass> passes;
    const u64 ip = f.ip;
    for (int i = 0; i < 8; ++i) {
      f = deliver(NAE_IOIO, f);
      passes.push_back({last_call().exit_info_2, f.cx, in ? f.di : f.si});
      if (f.ip != ip) break;
    }
    *last = f;
    return passes;
  }
  void SetUp() override {
    GhcbGuest::SetUp();
    hw::sim::bind_ports(kPort, 1, &dev);
    hw::sim::bind_ports(kImmPort, 1, &dev);
  }
  // The immediate port: a byte with its top bit set, which must not reach
  // bits 24-63 of the exit information.
  static constexpr u8 kImmPort = 0x80;
  PortLog dev;
};

// IOIO exit information, written from the intercept's published layout.
struct Expected {
  bool in, string, rep;
  unsigned data_bits, addr_bits, segment, port;
  u64 info() const {
    u64 v = u64(in) | u64(string) << 2 | u64(rep) << 3;
    v |= u64(data_bits / 8) << 4;   // 8 -> bit 4, 16 -> bit 5, 32 -> bit 6
    v |= u64(addr_bits / 16) << 7;  // 16 -> bit 7, 32 -> bit 8, 64 -> bit 9
    return v | u64(segment) << 10 | u64(port) << 16;
  }
};

TEST_F(VcIoio, EveryFormAndPrefix) {
  struct Form {
    u8 opcode;
    bool imm, in, string, byte;
  };
  const Form forms[] = {
      {0x6C, false, true, true, true},   {0x6D, false, true, true, false},
      {0x6E, false, false, true, true},  {0x6F, false, false, true, false},
      {0xE4, true, true, false, true},   {0xE5, true, true, false, false},
      {0xE6, true, false, false, true},  {0xE7, true, false, false, false},
      {0xEC, false, true, false, true},  {0xED, false, true, false, false},
      {0xEE, false, false, false, true}, {0xEF, false, false, false, false},
  };
  constexpr u8 kImm = kImmPort;
  const u8 prefixes[] = {0, 0x66, 0x67, 0xF3, 0x48};
  start_guest(Mode::kSevEs);

  for (const Form& form : forms) {
    for (u8 prefix : prefixes) {
      SCOPED_TRACE(hexs(form.opcode) + " prefix " + hexs(prefix));
      std::vector<u8> bytes;
      if (prefix) bytes.push_back(prefix);
      bytes.push_back(form.opcode);
      if (form.imm) bytes.push_back(kImm);
      const InsnBytes insn(bytes);

      const unsigned bits = form.byte ? 8 : prefix == 0x66 ? 16 : 32;
      const u64 size = bits / 8;
      const u64 mask = bits == 32 ? 0xFFFFFFFF : (u64(1) << bits) - 1;
      const bool rep = prefix == 0xF3;
      const u16 port = form.imm ? kImm : kPort;
      const Expected want{form.in,
                          form.string,
                          rep,
                          bits,
                          prefix == 0x67 ? 32u : 64u,
                          form.string && !form.in ? 3u : 0u,
                          port};

      // Two elements for a REP string form.
      std::array<u8, 8> memory{1, 2, 3, 4, 5, 6, 7, 8};
      const u64 count = form.string ? (rep ? 2 : 1) : 0;
      pt_regs f = frame_at(insn.data());
      f.dx = kDx;
      f.ax = 0x1122334455667788;
      f.si = f.di = reinterpret_cast<uintptr_t>(memory.data());
      if (rep) f.cx = 2;
      dev.log.clear();
      dev.queue.assign({0xCAFEF00D, 0x0BADBEEF});

      const pt_regs out = deliver(NAE_IOIO, f);
      const sev::GhcbCall call = last_call();
      EXPECT_EQ(call.exit_info_1, want.info()) << hexs(call.exit_info_1);
      EXPECT_EQ(call.exit_info_2, count);
      EXPECT_EQ(out.ip, f.ip + bytes.size());
      EXPECT_EQ(out.cx, rep && form.string ? 0 : f.cx);

      std::vector<PortLog::Access> io;
      if (!form.string) {
        EXPECT_EQ(call.rax, form.in ? 0 : f.ax & mask);
        if (form.in) {
          io.push_back({port, int(size), false, u32(0xCAFEF00D & mask)});
          // AL and AX are replaced within RAX, EAX is zero-extended.
          EXPECT_EQ(out.ax, bits == 32 ? 0xCAFEF00D
                                       : (f.ax & ~mask) | (0xCAFEF00D & mask));
        } else {
          io.push_back({port, int(size), true, u32(f.ax & mask)});
          EXPECT_EQ(out.ax, f.ax);
        }
      } else {
        const u64 moved = count * size;
        EXPECT_EQ(call.scratch, page() + GHCB_SHARED_BUFFER_OFFSET);
        EXPECT_EQ(out.ax, f.ax);
        for (u64 i = 0; i < count; ++i) {
          u32 v = 0;
          std::memcpy(&v, memory.data() + i * size, size);
          io.push_back({port, int(size), !form.in, v});
        }
        if (form.in) {
          EXPECT_EQ(out.di, f.di + moved);
          EXPECT_EQ(out.si, f.si);
          u32 first = 0;
          std::memcpy(&first, memory.data(), size);
          EXPECT_EQ(first, 0xCAFEF00D & mask);
        } else {
          EXPECT_EQ(out.si, f.si + moved);
          EXPECT_EQ(out.di, f.di);
        }
      }
      EXPECT_THAT(dev.log, ElementsAreArray(io));
    }
  }
  EXPECT_THAT(m().violations(), IsEmpty());
}

TEST_F(VcIoio, RepStringFormsGoOnUntilTheCountIsDone) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    u64 cx;
    bool df;
    bool in;
    unsigned size;
    std::vector<u64> counts;  // elements per pass
  };
  const Case cases[] = {
      {"rep_outsb_5000",
       {0xF3, 0x6E},
       5000,
       false,
       false,
       1,
       {2032, 2032, 936}},
      {"rep_insd_1000", {0xF3, 0x6D}, 1000, false, true, 4, {508, 492}},
      {"rep_insb_0", {0xF3, 0x6C}, 0, false, true, 1, {0}},
      {"rep_outsb_down", {0xF3, 0x6E}, 3, true, false, 1, {3}},
      {"insb_down", {0x6C}, 7, true, true, 1, {1}},
      {"outsw_without_rep", {0x66, 0x6F}, 7, false, false, 2, {1}},
  };
  start_guest(Mode::kSnp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rep = c.bytes[0] == 0xF3;
    u64 total = 0;
    for (u64 n : c.counts) total += n;
    // Memory around the pointer: room below it for the downward forms.
    std::vector<u8> memory(16 + 5000 * 4 + 16, 0xCC);
    u8* const at = memory.data() + (c.df ? memory.size() - 16 : 16);
    if (!c.in)
      for (size_t i = 0; i < memory.size(); ++i) memory[i] = u8(i * 7 + 3);

    const InsnBytes insn(c.bytes);
    pt_regs f = frame_at(insn.data());
    f.dx = kDx;
    f.cx = c.cx;
    f.flags |= c.df ? kFlagsDf : 0;
    f.si = f.di = reinterpret_cast<uintptr_t>(at);
    dev.log.clear();
    dev.queue.clear();

    pt_regs out;
    const std::vector<Pass> passes = run_to_end(f, c.in, &out);
    ASSERT_EQ(passes.size(), c.counts.size());
    u64 done = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
      done += c.counts[i];
      EXPECT_EQ(passes[i].count, c.counts[i]) << "pass " << i;
      EXPECT_EQ(passes[i].cx, rep ? c.cx - done : c.cx) << "pass " << i;
      const u64 moved = done * c.size;
      EXPECT_EQ(passes[i].pointer, c.df ? f.si - moved : f.si + moved);
    }
    EXPECT_EQ(out.ip, f.ip + c.bytes.size()) << "ip moves after the last pass";
    EXPECT_EQ(dev.log.size(), total);

    if (c.in) {
      // The device's values, element by element, up or down from the
      // pointer; nothing else was written.
      for (u64 i = 0; i < total; ++i) {
        const u8* e = c.df ? at - i * c.size : at + i * c.size;
        u32 v = 0;
        std::memcpy(&v, e, c.size);
        ASSERT_EQ(v, dev.log[i].value) << "element " << i;
      }
      const u8* below = c.df ? at - total * c.size : at - 1;
      const u8* above = c.df ? at + c.size : at + total * c.size;
      EXPECT_EQ(*below, 0xCC);
      EXPECT_EQ(*above, 0xCC);
    } else {
      std::vector<u8> sent;
      for (u64 i = 0; i < total; ++i) {
        const u8* e = c.df ? at - i * c.size : at + i * c.size;
        sent.insert(sent.end(), e, e + c.size);
      }
      EXPECT_EQ(dev.bytes_written(), sent);
    }
  }
  EXPECT_THAT(m().violations(), IsEmpty());
}

// The count taken and the count left are read from the same register width,
// so a count register with bits above bit 31 makes progress and ends.
TEST_F(VcIoio, RepCountUsesOneRegisterWidth) {
  struct {
    const char* name;
    std::vector<u8> bytes;
    u64 cx;
    u64 count, cx_after;
    bool done;
  } const cases[] = {
      {"rcx_2_pow_32",
       {0xF3, 0x6E},
       1ull << 32,
       2032,
       (1ull << 32) - 2032,
       false},
      {"rcx_high_bits_small",
       {0xF3, 0x6E},
       (1ull << 40) | 3,
       2032,
       ((1ull << 40) | 3) - 2032,
       false},
      {"ecx_with_address_size_prefix",
       {0x67, 0xF3, 0x6E},
       0xFFFFFFFF00000005ull,
       5,
       0,
       true},
  };
  start_guest(Mode::kSevEs);
  std::vector<u8> memory(4096, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InsnBytes insn(c.bytes);
    pt_regs f = frame_at(insn.data());
    f.dx = kDx;
    f.cx = c.cx;
    f.si = reinterpret_cast<uintptr_t>(memory.data());
    const pt_regs out = deliver(NAE_IOIO, f);
    EXPECT_EQ(last_call().exit_info_2, c.count);
    EXPECT_EQ(out.cx, c.cx_after);
    EXPECT_EQ(out.si, f.si + c.count);
    EXPECT_EQ(out.ip, c.done ? f.ip + c.bytes.size() : f.ip);
  }
}

TEST_F(VcIoio, ConsoleOutputReachesTheUartThroughTheGhcb) {
  start_guest(Mode::kSnp).set_port_intercept(true);
  econ_write("hello\n");
  EXPECT_EQ(com1.tx, "hello\r\n");
  EXPECT_GT(com1.lsr_reads, 0u);
  EXPECT_FALSE(m().ghcb().calls(NAE_IOIO).empty());
  EXPECT_THAT(m().violations(), IsEmpty());
}

}  // namespace
}  // namespace sevtest
