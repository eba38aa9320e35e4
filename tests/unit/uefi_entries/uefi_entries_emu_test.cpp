// The image's UEFI entries and its 32-bit call thunk, run from the linked
// stub (bootstub.elf) in a CPU emulator (Unicorn) on a machine modelled
// after 32-bit firmware: plain 32-bit protected mode without paging, flat
// segments, a descriptor table of eight entries (ia32_firmware_model.S).
//
// The IA32 PE entry gives EFI_UNSUPPORTED back with the firmware's registers
// and the image untouched when CPUID denies long mode (asking leaf
// 0x80000001 only when leaf 0x80000000 reports it) and when the firmware's
// descriptor table has the limit 0xffff; otherwise both 32-bit entries reach
// efi_stub_entry in 64-bit mode with the copied table, the new selector, the
// identity map and their arguments. The thunk passes eight arguments in the
// IA32 convention with paging and long mode off, returns the result with
// interrupts off and keeps RBX, RBP and R12 to R15 whole.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "elf64.h"
#include "file_io.h"

extern "C" const u8 fw_model_start[], fw_model_end[], fw_bootstrap[],
    fw_return[], fw_function[], fw_thunk_return[];

namespace {

// The emulated machine (must match ia32_firmware_model.S).
constexpr u64 MEMORY = 64ull << 20;
constexpr u64 FW_BOOT_TABLES = 0x3000;
constexpr u64 FW_RECORD = 0x7000;
constexpr u64 FW_GDTR = 0x7f00;
constexpr u64 FW_STATE = 0x7f10;
constexpr u64 FW_CODE = 0x8000;
constexpr u64 FW_GDT = 0x10000;  // room for a table of 64 KiB
constexpr u64 FW_STACK_TOP = 0x90000;
constexpr u64 IMAGE = 0x1000000;

constexpr u32 HANDLE = 0x11223344;
constexpr u32 SYSTAB = 0x55667788;
constexpr u32 BOOT_PARAMS = 0x99aabb00;
// The firmware's callee-saved registers: EBX, ESI, EDI, EBP.
constexpr u32 FW_EBX = 0x0b0b0b0b, FW_ESI = 0x05050505, FW_EDI = 0x0d0d0d0d,
              FW_EBP = 0x0e0e0e0e;

constexpr u64 CODE32 = 0x00cf9a000000ffffull;
constexpr u64 DATA32 = 0x00cf92000000ffffull;
constexpr u64 CODE64_DESC = 0x00af9b000000ffffull;

u64 model(const u8* label) { return FW_CODE + (label - fw_model_start); }

struct Cpuid {
  u32 ext_max = 0x80000008;
  u32 ext_edx = 1u << 29;  // long mode
};

class Machine {
 public:
  explicit Machine(const imagetool::Elf64File& stub) : stub_(stub) {
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc_, 0, MEMORY, UC_PROT_ALL), UC_ERR_OK);
    // The image as a loader lays it out (zero-initialised data zero).
    for (const imagetool::ElfSection& s : stub.sections()) {
      if (!(s.flags & 2) || !s.size || s.type == 8) continue;
      write(IMAGE + s.addr, stub.bytes().data() + s.offset, s.size);
    }
    write(FW_CODE, fw_model_start, fw_model_end - fw_model_start);
    // Identity map of the first GiB for the bootstrap's way down.
    put64(FW_BOOT_TABLES, (FW_BOOT_TABLES + 0x1000) | 3);
    put64(FW_BOOT_TABLES + 0x1000, (FW_BOOT_TABLES + 0x2000) | 3);
    for (u64 i = 0; i < 512; ++i)
      put64(FW_BOOT_TABLES + 0x2000 + 8 * i, (i << 21) | 0x83);
    set_gdt_limit(0x3f);
    uc_hook_add(uc_, &cpuid_hook_, UC_HOOK_INSN,
                reinterpret_cast<void*>(&Machine::on_cpuid), this, 1, 0,
                UC_X86_INS_CPUID);
  }
  ~Machine() { uc_close(uc_); }

  u64 sym(const char* name) const { return IMAGE + stub_.require_symbol(name); }

  void write(u64 at, const void* p, u64 n) {
    ASSERT_EQ(uc_mem_write(uc_, at, p, n), UC_ERR_OK);
  }
  std::vector<u8> read(u64 at, u64 n) {
    std::vector<u8> b(n);
    EXPECT_EQ(uc_mem_read(uc_, at, b.data(), n), UC_ERR_OK);
    return b;
  }
  void put32(u64 at, u32 v) { write(at, &v, 4); }
  void put64(u64 at, u64 v) { write(at, &v, 8); }
  u32 get32(u64 at) {
    u32 v = 0;
    uc_mem_read(uc_, at, &v, 4);
    return v;
  }
  u64 get64(u64 at) {
    u64 v = 0;
    uc_mem_read(uc_, at, &v, 8);
    return v;
  }

  // The firmware's descriptor table: code at 8, data at 0x10, the rest
  // empty, with the given limit.
  void set_gdt_limit(u16 limit) {
    std::vector<u8> table(0x10000, 0);
    std::memcpy(&table[8], &CODE32, 8);
    std::memcpy(&table[16], &DATA32, 8);
    write(FW_GDT, table.data(), table.size());
    u8 gdtr[10];
    std::memcpy(gdtr, &limit, 2);
    const u64 base = FW_GDT;
    std::memcpy(gdtr + 2, &base, 8);
    write(FW_GDTR, gdtr, sizeof gdtr);
    gdt_limit_ = limit;
  }
  u16 gdt_limit() const { return gdt_limit_; }

  u64 reg(int id) {
    u64 v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }
  void set_reg(int id, u64 v) { uc_reg_write(uc_, id, &v); }
  u64 msr(u32 id) {
    uc_x86_msr m{id, 0};
    uc_reg_read(uc_, UC_X86_REG_MSR, &m);
    return m.value;
  }
  uc_x86_mmr gdtr() {
    uc_x86_mmr m{};
    uc_reg_read(uc_, UC_X86_REG_GDTR, &m);
    return m;
  }

  // Calls `entry` from the modelled firmware with these stack words above
  // the return address; runs until one of the stop addresses. Returns the
  // address it stopped at (0 when the emulation failed).
  u64 call32(u64 entry, const std::vector<u32>& args,
             const std::vector<u64>& stops) {
    std::vector<u32> stack = {static_cast<u32>(model(fw_return))};
    stack.insert(stack.end(), args.begin(), args.end());
    const u64 esp = FW_STACK_TOP - 0x100;
    write(esp, stack.data(), stack.size() * 4);
    const u32 state[6] = {
        static_cast<u32>(esp),  FW_EBX, FW_ESI, FW_EDI, FW_EBP,
        static_cast<u32>(entry)};
    write(FW_STATE, state, sizeof state);
    entry_esp_ = esp;
    set_reg(UC_X86_REG_RSP, FW_STACK_TOP);  // the bootstrap's stack
    return run(model(fw_bootstrap), stops);
  }
  u64 entry_esp() const { return entry_esp_; }

  // Outside 64-bit mode R8-R15 and the upper halves of the other general
  // registers are undefined: when the code reaches `address`, they get
  // garbage, as a processor may leave them.
  void spoil_64bit_state_at(u64 address) { spoil_at_ = address; }

  u64 run(u64 start, std::vector<u64> stops) {
    stops_ = std::move(stops);
    stopped_at_ = 0;
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE,
                reinterpret_cast<void*>(&Machine::on_code), this, 1, 0);
    const uc_err err = uc_emu_start(uc_, start, 0, 0, 50'000'000);
    uc_hook_del(uc_, hook);
    EXPECT_EQ(err, UC_ERR_OK)
        << uc_strerror(err) << " at 0x" << std::hex << reg(UC_X86_REG_RIP);
    return stopped_at_;
  }

  Cpuid cpuid;
  std::vector<u32> leaves_asked;

 private:
  static void on_code(uc_engine* uc, u64 address, u32, void* self) {
    auto* m = static_cast<Machine*>(self);
    if (address == m->spoil_at_) m->spoil_64bit_state();
    for (u64 s : m->stops_)
      if (address == s) {
        m->stopped_at_ = address;
        uc_emu_stop(uc);
      }
  }
  void spoil_64bit_state() {
    for (int id :
         {UC_X86_REG_R8, UC_X86_REG_R9, UC_X86_REG_R10, UC_X86_REG_R11,
          UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15})
      set_reg(id, 0xbad0bad0bad0bad0ull);
    for (int id : {UC_X86_REG_RBX, UC_X86_REG_RBP})
      set_reg(id, 0xbad0bad000000000ull | (reg(id) & 0xffffffffull));
  }
  static int on_cpuid(uc_engine* uc, void* self) {
    auto* m = static_cast<Machine*>(self);
    u32 leaf = 0;
    uc_reg_read(uc, UC_X86_REG_EAX, &leaf);
    m->leaves_asked.push_back(leaf);
    u32 a = 0, b = 0, c = 0, d = 0;
    if (leaf == 0x80000000) a = m->cpuid.ext_max;
    if (leaf == 0x80000001) d = m->cpuid.ext_edx;
    uc_reg_write(uc, UC_X86_REG_EAX, &a);
    uc_reg_write(uc, UC_X86_REG_EBX, &b);
    uc_reg_write(uc, UC_X86_REG_ECX, &c);
    uc_reg_write(uc, UC_X86_REG_EDX, &d);
    return 1;
  }

  const imagetool::Elf64File& stub_;
  uc_engine* uc_ = nullptr;
  uc_hook cpuid_hook_{};
  std::vector<u64> stops_;
  u64 spoil_at_ = ~0ull;
  u64 stopped_at_ = 0;
  u64 entry_esp_ = 0;
  u16 gdt_limit_ = 0;
};

const imagetool::Elf64File& stub_elf() {
  static const imagetool::Elf64File elf(imagetool::read_file(BOOTSTUB_ELF),
                                        BOOTSTUB_ELF);
  return elf;
}

// The image's bytes up to the end of its memory.
std::vector<u8> image_memory(Machine& m) {
  return m.read(IMAGE, m.sym("stub_memory_span") - IMAGE);
}

// The entry gave EFI_UNSUPPORTED back with the firmware's registers and
// stack and without touching the image.
void expect_refused(Machine& m, u64 stopped, const std::vector<u8>& before) {
  EXPECT_EQ(stopped, model(fw_return));
  EXPECT_EQ(m.reg(UC_X86_REG_EAX) & 0xffffffff, 0x80000003u);
  EXPECT_EQ(m.reg(UC_X86_REG_ESP) & 0xffffffff, m.entry_esp() + 4);
  EXPECT_EQ(m.reg(UC_X86_REG_EBX) & 0xffffffff, FW_EBX);
  EXPECT_EQ(m.reg(UC_X86_REG_ESI) & 0xffffffff, FW_ESI);
  EXPECT_EQ(m.reg(UC_X86_REG_EDI) & 0xffffffff, FW_EDI);
  EXPECT_EQ(m.reg(UC_X86_REG_EBP) & 0xffffffff, FW_EBP);
  EXPECT_TRUE(image_memory(m) == before) << "the image was changed";
}

TEST(Ia32PeEntry, RefusesWithoutLongModeAndLeavesEverythingAlone) {
  struct Case {
    const char* name;
    Cpuid cpuid;
    u16 gdt_limit;
    std::vector<u32> leaves;
  };
  const Case cases[] = {
      // Leaf 0x80000001 is beyond what leaf 0x80000000 reports: not asked.
      {"no_extended_features", {0x80000000, 1u << 29}, 0x3f, {0x80000000}},
      {"no_long_mode_bit", {0x80000008, 0}, 0x3f, {0x80000000, 0x80000001}},
      // A table of 64 KiB leaves no selector for the 64-bit descriptor.
      {"gdt_limit_0xffff", {}, 0xffff, {0x80000000, 0x80000001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(stub_elf());
    m.cpuid = c.cpuid;
    m.set_gdt_limit(c.gdt_limit);
    const std::vector<u8> before = image_memory(m);
    const u64 stopped = m.call32(m.sym("ia32_pe_entry_point"), {HANDLE, SYSTAB},
                                 {model(fw_return), m.sym("efi_stub_entry")});
    expect_refused(m, stopped, before);
    EXPECT_EQ(m.leaves_asked, c.leaves);
  }
}

TEST(Ia32Handover, RefusesAnUnusableGdtBeforeClearingAnything) {
  Machine m(stub_elf());
  m.set_gdt_limit(0xffff);
  // Something a loader left in the zero-initialised data stays.
  m.put64(m.sym("stub_bss_start"), 0xa5a5a5a5a5a5a5a5ull);
  const std::vector<u8> before = image_memory(m);
  const u64 stopped =
      m.call32(m.sym("handover32_entry"), {HANDLE, SYSTAB, BOOT_PARAMS},
               {model(fw_return), m.sym("efi_stub_entry")});
  expect_refused(m, stopped, before);
}

// Both 32-bit entries reach efi_stub_entry in 64-bit mode, on the copied
// descriptor table and the identity map, with their arguments.
void expect_long_mode_at_stub_entry(Machine& m, u32 boot_params) {
  EXPECT_EQ(m.reg(UC_X86_REG_RIP), m.sym("efi_stub_entry"));
  EXPECT_EQ(m.reg(UC_X86_REG_RDI), HANDLE);
  EXPECT_EQ(m.reg(UC_X86_REG_RSI), SYSTAB);
  EXPECT_EQ(m.reg(UC_X86_REG_RDX), boot_params);

  // Firmware table limit 0x3f: a copy of 64 bytes, selector 0x40, new
  // limit 0x47; the copy lies below the entry's arguments, 16-aligned, and
  // the stack 8 bytes below it (as after a call).
  const uc_x86_mmr gdtr = m.gdtr();
  EXPECT_EQ(gdtr.limit, 0x47u);
  EXPECT_EQ(gdtr.base % 16, 0u);
  EXPECT_LT(gdtr.base + 0x48, m.entry_esp() + 4);
  EXPECT_EQ(m.reg(UC_X86_REG_CS), 0x40u);
  EXPECT_EQ(m.reg(UC_X86_REG_RSP), gdtr.base - 8);
  EXPECT_EQ(m.read(gdtr.base, 0x40), m.read(FW_GDT, 0x40));
  EXPECT_EQ(m.get64(gdtr.base + 0x40), CODE64_DESC);

  // Long mode with paging on the image's 4 GiB identity map (the
  // processor sets the accessed and dirty bits of the entries it uses).
  const u64 tables = m.sym("ia32_boot_page_tables");
  const u64 used = ~0x60ull;
  EXPECT_EQ(m.reg(UC_X86_REG_CR3), tables + 0x5000);
  EXPECT_EQ(m.get64(tables + 0x5000) & used, tables + 0x4000 + 3);
  for (u64 j = 0; j < 4; ++j)
    EXPECT_EQ(m.get64(tables + 0x4000 + 8 * j) & used, tables + 0x1000 * j + 3);
  for (u64 i : {0ull, 1ull, 1000ull, 2047ull})
    EXPECT_EQ(m.get64(tables + 8 * i) & used, (i << 21) | 0x83);
  EXPECT_TRUE(m.reg(UC_X86_REG_CR0) & (1u << 31));
  EXPECT_EQ(m.msr(0xc0000080) & 0x500, 0x500u);  // LME, LMA
  EXPECT_FALSE(m.reg(UC_X86_REG_EFLAGS) & (1u << 9));

  // 32-bit firmware from now on, and the gate's far pointer absolute.
  EXPECT_EQ(m.read(m.sym("firmware_is_64bit"), 1)[0], 0);
  EXPECT_EQ(m.get32(m.sym("ia32_gate_pointer")), m.sym("ia32_call_gate"));
  EXPECT_EQ(m.get32(m.sym("ia32_gate_pointer") + 4) & 0xffff, 0x08u);
}

TEST(Ia32PeEntry, ReachesEfiStubEntryInLongMode) {
  Machine m(stub_elf());
  ASSERT_EQ(m.call32(m.sym("ia32_pe_entry_point"), {HANDLE, SYSTAB},
                     {model(fw_return), m.sym("efi_stub_entry")}),
            m.sym("efi_stub_entry"));
  expect_long_mode_at_stub_entry(m, 0);
}

TEST(Ia32Handover, ClearsTheZeroInitialisedDataAndReachesEfiStubEntry) {
  Machine m(stub_elf());
  const u64 bss = m.sym("stub_bss_start");
  const u64 tables = m.sym("ia32_boot_page_tables");
  const u64 pgt = m.sym("boot_pgt_area");
  m.write(bss, std::vector<u8>(pgt - bss, 0xa5).data(), pgt - bss);
  m.put64(pgt, 0x5a5a5a5a5a5a5a5aull);
  ASSERT_EQ(m.call32(m.sym("handover32_entry"), {HANDLE, SYSTAB, BOOT_PARAMS},
                     {model(fw_return), m.sym("efi_stub_entry")}),
            m.sym("efi_stub_entry"));
  expect_long_mode_at_stub_entry(m, BOOT_PARAMS);
  EXPECT_EQ(m.read(bss, tables - bss), std::vector<u8>(tables - bss, 0));
  EXPECT_EQ(m.get64(pgt), 0x5a5a5a5a5a5a5a5aull);  // the page-table area stays
}

TEST(Ia32Thunk, CallsTheFirmwareFunctionAndKeepsTheCalleeSavedRegisters) {
  Machine m(stub_elf());
  ASSERT_EQ(m.call32(m.sym("ia32_pe_entry_point"), {HANDLE, SYSTAB},
                     {model(fw_return), m.sym("efi_stub_entry")}),
            m.sym("efi_stub_entry"));

  // thunk_to_ia32_firmware(function, a1..a8) from 64-bit code: arguments
  // with something in their upper halves, which must not reach the
  // firmware.
  const u64 high = 0xfeed000000000000ull;
  m.set_reg(UC_X86_REG_RDI, model(fw_function));
  m.set_reg(UC_X86_REG_RSI, high | 0xa1);
  m.set_reg(UC_X86_REG_RDX, high | 0xa2);
  m.set_reg(UC_X86_REG_RCX, high | 0xa3);
  m.set_reg(UC_X86_REG_R8, high | 0xa4);
  m.set_reg(UC_X86_REG_R9, high | 0xa5);
  const std::map<int, u64> saved = {{UC_X86_REG_RBX, 0x1111222233334444ull},
                                    {UC_X86_REG_RBP, 0x5555666677778888ull},
                                    {UC_X86_REG_R12, 0x9999aaaabbbbccccull},
                                    {UC_X86_REG_R13, 0xddddeeeeffff0000ull},
                                    {UC_X86_REG_R14, 0x0123456789abcdefull},
                                    {UC_X86_REG_R15, 0xfedcba9876543210ull}};
  for (const auto& [id, v] : saved) m.set_reg(id, v);
  const u64 rsp = m.reg(UC_X86_REG_RSP) - 0x40;  // a call's stack
  const u64 frame[4] = {model(fw_thunk_return), high | 0xa6, high | 0xa7,
                        high | 0xa8};
  m.write(rsp, frame, sizeof frame);
  m.set_reg(UC_X86_REG_RSP, rsp);
  m.put32(FW_RECORD + 44, 0x80000005);  // the firmware's status
  m.spoil_64bit_state_at(model(fw_function));

  ASSERT_EQ(m.run(m.sym("thunk_to_ia32_firmware"), {model(fw_thunk_return)}),
            model(fw_thunk_return));

  // The firmware function saw a1..a8 in the IA32 convention, with paging
  // and long mode off, on a 16-byte aligned argument block.
  for (u32 i = 0; i < 8; ++i)
    EXPECT_EQ(m.get32(FW_RECORD + 4 * i), 0xa1 + i) << "argument " << i + 1;
  EXPECT_FALSE(m.get32(FW_RECORD + 32) & (1u << 31));
  EXPECT_FALSE(m.get32(FW_RECORD + 36) & (1u << 8));
  EXPECT_EQ((m.get32(FW_RECORD + 40) + 4) % 16, 0u);

  // Back in 64-bit code with the result, interrupts off, the stack and the
  // callee-saved registers as they were.
  EXPECT_EQ(m.reg(UC_X86_REG_RAX), 0x80000005u);
  EXPECT_EQ(m.reg(UC_X86_REG_RSP), rsp + 8);
  EXPECT_EQ(m.reg(UC_X86_REG_CS), 0x40u);
  EXPECT_EQ(m.msr(0xc0000080) & 0x500, 0x500u);
  EXPECT_FALSE(m.reg(UC_X86_REG_EFLAGS) & (1u << 9));
  for (const auto& [id, v] : saved)
    EXPECT_EQ(m.reg(id), v) << "register " << id;
}

}  // namespace
