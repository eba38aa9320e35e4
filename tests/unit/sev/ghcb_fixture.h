// A guest whose #VC exceptions reach the full #VC handler: the simulated SEV
// machine, and the stub's boot page tables mapping the boot GHCB page. The
// page, the tables and every address the handler reads or writes are host
// memory: physical addresses are host addresses here (no arena).
#pragma once

#include <cstdlib>
#include <deque>

#include "boot_pgtable.h"
#include "console_models.h"
#include "cpu_capabilities.h"
#include "early_console.h"
#include "ghcb.h"
#include "paging_depth.h"
#include "pgtable_walk.h"
#include "sev_fixture.h"

namespace sevtest {

namespace o = sev::ghcb_offset;
using console_test::Halted;

inline constexpr u64 kCbit = 1ull << 51;  // the machine's C-bit
inline constexpr u64 kPte4kPresent = 1;
// Pages the tables need: root, PDPT, page directory and the 4 KiB table
// the GHCB page's 2 MiB leaf is split into.
inline constexpr unsigned kPoolPages = 4;
inline constexpr u64 kRdrandBit = 1u << 30;      // leaf 1 ECX
inline constexpr u64 kShadowStackBit = 1u << 7;  // leaf 7 ECX

// Ports: answers reads from a queue (then from a counter) and records every
// access.
class PortLog : public hw::sim::PortDevice {
 public:
  struct Access {
    u16 port;
    int size;
    bool write;
    u32 value;
    bool operator==(const Access&) const = default;
  };
  u32 read(u16 port, int size) override {
    u32 v = next_++;
    if (!queue.empty()) {
      v = queue.front();
      queue.pop_front();
    }
    const u32 mask = size == 4 ? ~0u : (1u << (8 * size)) - 1;
    log.push_back({port, size, false, v & mask});
    return v & mask;
  }
  void write(u16 port, int size, u32 value) override {
    log.push_back({port, size, true, value});
  }
  std::vector<u8> bytes_written() const {
    std::vector<u8> out;
    for (const Access& a : log)
      if (a.write)
        for (int i = 0; i < a.size; ++i) out.push_back(u8(a.value >> (8 * i)));
    return out;
  }
  std::deque<u32> queue;
  std::vector<Access> log;

 private:
  u32 next_ = 0x40;
};

class GhcbGuest : public SevGuest {
 protected:
  void SetUp() override {
    SevGuest::SetUp();
    arena_.reset();
    pool_ = static_cast<u8*>(std::aligned_alloc(4096, 16 * 4096));
    five_level_paging = 0;
    top_level_shift = 39;
    p4d_entries = 1;
    cpu_capability_record = {};
    cpu_capability_record.probed = 1;
    cpu_capability_record.words[CPU_WORD_LEAF1_ECX] = kRdrandBit;
    hw::sim::set_hlt_hook([] { throw Halted{}; });
    hw::sim::bind_ports(0x3f8, 8, &com1);
    econ_install_port_hooks();
    serial_port_base = 0x3f8;
  }
  void TearDown() override {
    stub_ghcb_ptr = 0;
    stub_ghcb_preparing = 0;
    cpu_capability_record = {};
    serial_port_base = 0;
    io_port_hooks = {nullptr, nullptr, nullptr};
    boot_pgt_pool = {};
    boot_map_info = {};
    ident_root_table = 0;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK;
    SevGuest::TearDown();
    std::free(pool_);
  }

  // Starts the machine with the full #VC handler installed, the protocol
  // version set-up agreed, no GHCB set up (the page holding junk), and the
  // boot tables (with pool_pages pages in their pool) mapping the page
  // encrypted.
  sev::SevMachine& start_guest(Mode mode, unsigned pool_pages = kPoolPages) {
    machine_.reset();
    start(mode).set_vc_handler(stub_vc_handler);
    stub_ghcb_ptr = 0;
    stub_ghcb_preparing = 0;
    std::memset(stub_ghcb_page, 0xEE, sizeof stub_ghcb_page);
    std::memset(pool_, 0, 16 * 4096);
    negotiated_ghcb_version = 2;
    encryption_mask = kCbit;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK & ~kCbit;
    boot_map_info = x86_mapping_info{};
    boot_map_info.alloc_pgt_page = alloc_pgt_page;
    boot_map_info.context = &boot_pgt_pool;
    boot_map_info.page_flag = kCbit | BOOT_LEAF_FLAGS;
    boot_map_info.kernpg_flag = kCbit | BOOT_TABLE_FLAGS;
    boot_pgt_pool = {hw::phys_addr(pool_), 16 * 4096, 0};
    ident_root_table = alloc_pgt_page(&boot_pgt_pool);
    map_identity_range(page(), page() + 4096);
    // What is left of the pool for the split.
    boot_pgt_pool.pgt_buf_size = u64(pool_pages) * 4096;
    m().ghcb().expect_page(page());
    return m();
  }

  static u64 page() { return hw::phys_addr(stub_ghcb_page); }
  static ghcb& page_record() {
    return *reinterpret_cast<ghcb*>(stub_ghcb_page);
  }
  // The entry that maps the GHCB page (the 2 MiB leaf before the split).
  pgtest::Walk walk() const {
    return pgtest::translate(ident_root_table, page(), 4,
                             pgtest::kAddrBits & ~kCbit);
  }
  std::vector<sev::GhcbCall> calls() { return m().ghcb().calls(); }
  sev::GhcbCall last_call() {
    EXPECT_FALSE(calls().empty());
    return calls().empty() ? sev::GhcbCall{} : calls().back();
  }

  // A frame as the entry stub saves it: every register poisoned, then the
  // given ones; ip at the instruction bytes.
  pt_regs frame_at(const u8* insn) {
    pt_regs f;
    std::memset(&f, 0xA5, sizeof f);
    f.ip = reinterpret_cast<uintptr_t>(insn);
    f.flags = 0x2;
    return f;
  }
  pt_regs deliver(u64 exit_code, const pt_regs& f) {
    return m().deliver_vc(exit_code, f);
  }

  console_test::Uart16550 com1{0x3f8};
  u8* pool_ = nullptr;
};

// Instruction bytes followed by NOPs up to the longest instruction, so that
// the handler's fetch stays inside the buffer.
struct InsnBytes {
  InsnBytes(std::initializer_list<u8> b)
      : InsnBytes(std::vector<u8>(b.begin(), b.end())) {}
  explicit InsnBytes(const std::vector<u8>& b) : length(b.size()) {
    bytes.fill(0x90);
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  const u8* data() const { return bytes.data(); }
  std::array<u8, 16> bytes;
  size_t length;
};

inline constexpr u64 kPoison = sev::SevMachine::kFramePoison;

}  // namespace sevtest
