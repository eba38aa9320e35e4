#include "boot_pgtable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/bootparam.h"
#include "cmdline.h"
#include "confidential_guest.h"
#include "early_console.h"
#include "hwsim.h"
#include "paging_depth.h"
#include "pgtable_walk.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

// Physical layout of the test machine (all inside the arena).
constexpr u64 kBootParams = 0x90000;
constexpr u64 kCmdline = 0x98000;
constexpr u64 kLoaderRoot = 0x3000;  // the loader's tables (not the area)
constexpr u64 kRoot5 = 0x5000;       // a 5-level root added by a depth switch
constexpr u64 kHead = 16 * MiB;
constexpr u64 kPgtArea = 20 * MiB;
constexpr u64 kRootPage = kPgtArea + BOOT_PGT_SIZE;
constexpr u64 kArenaSize = 64 * MiB;

// Transmit side of a 16550 on COM1: collects the text, drops the CRs.
class Uart : public hw::sim::PortDevice {
 public:
  static constexpr u16 kBase = 0x3f8;
  u32 read(u16 port, int) override {
    if (port - kBase == 5) return 0x60;
    if (port - kBase == 3) return lcr;
    return 0;
  }
  void write(u16 port, int, u32 value) override {
    if (port - kBase == 3) lcr = static_cast<u8>(value);
    if (port == kBase && !(lcr & 0x80) && value != '\r')
      text.push_back(static_cast<char>(value));
  }
  std::string text;
  u8 lcr = 0x03;
};

struct Halted {};

void set_depth(int levels) {
  five_level_paging = levels == 5;
  top_level_shift = levels == 5 ? 48 : 39;
  p4d_entries = levels == 5 ? 512 : 1;
}

std::string hex16(u64 v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

class BootPgtable : public ::testing::Test {
 protected:
  BootPgtable() : arena_(kArenaSize) {}
  void SetUp() override {
    hw::sim::reset();
    hw::sim::set_phys_base(arena_.data());
    hw::sim::bind_ports(Uart::kBase, 8, &uart_);
    hw::sim::set_hlt_hook([] { throw Halted{}; });
    econ_install_port_hooks();
    serial_port_base = Uart::kBase;
    screen_rows = screen_cols = 0;
    set_depth(4);
    encryption_mask = 0;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK;
    set_boot_image_layout({kHead, kPgtArea, kRootPage});
    bp_ = hw::phys<boot_params>(kBootParams);
    std::memset(bp_, 0, sizeof *bp_);
    std::strcpy(hw::phys<char>(kCmdline), "console=ttyS0");
    bp_->hdr.cmd_line_ptr = kCmdline;
    hw::sim::set_cr(3, kLoaderRoot);
  }
  void TearDown() override {
    serial_port_base = 0;
    active_boot_params = nullptr;
    set_depth(4);
    encryption_mask = 0;
    phys_addr_mask = INITIAL_PHYS_ADDR_MASK;
    hw::sim::reset();
  }
  int levels() const { return five_level_paging ? 5 : 4; }
  pgtest::Walk walk(u64 va) const {
    return pgtest::translate(ident_root_table, va, levels(),
                             pgtest::kAddrBits & ~encryption_mask);
  }
  bool mapped(u64 va) const { return walk(va).mapped; }

  // The 4 GiB map the 32-bit entry builds in the first six pages.
  void build_entry32_map() {
    pgtest::set_entry(kPgtArea, 0, (kPgtArea + 0x1000) | 0x7);
    for (unsigned i = 0; i < 4; ++i)
      pgtest::set_entry(kPgtArea + 0x1000, i,
                        (kPgtArea + 0x2000 + i * 0x1000) | 0x7);
    for (unsigned j = 0; j < 2048; ++j)
      pgtest::set_entry(kPgtArea + 0x2000, j, (u64(j) * 2 * MiB) | 0x183);
  }

  void add_setup_data(u64 at, u32 len) {
    auto* node = hw::phys<setup_data>(at);
    node->next = 0;
    node->type = SETUP_KIND_DTB;
    node->len = len;
    if (bp_->hdr.setup_data == 0) {
      bp_->hdr.setup_data = at;
      return;
    }
    u64 last = bp_->hdr.setup_data;
    while (hw::phys<setup_data>(last)->next)
      last = hw::phys<setup_data>(last)->next;
    hw::phys<setup_data>(last)->next = at;
  }

  std::string halt_text(const std::function<void()>& f) {
    uart_.text.clear();
    EXPECT_THROW(f(), Halted);
    return uart_.text;
  }

  hw::sim::PhysArena arena_;
  Uart uart_;
  boot_params* bp_ = nullptr;
};

// Fresh tables at 4 and 5 levels, with and without an encryption bit: the
// root is the area's first page, and exactly the image, boot_params, the
// command line and the setup_data nodes are mapped, each widened to 2 MiB.
TEST_F(BootPgtable, FreshTablesMapExactlyWhatTheStubTouches) {
  for (int depth : {4, 5}) {
    for (u64 cbit : {0ull, 1ull << 47}) {
      SCOPED_TRACE(testing::Message() << depth << " levels, cbit " << cbit);
      SetUp();
      set_depth(depth);
      encryption_mask = cbit;
      hw::sim::set_cr(3, kLoaderRoot | cbit);
      add_setup_data(0x200000, 16);
      add_setup_data(24 * MiB, 3 * MiB);
      setup_identity_tables(bp_);

      EXPECT_EQ(ident_root_table, kPgtArea);
      EXPECT_EQ(hw::sim::cr(3), kPgtArea);
      EXPECT_EQ(active_boot_params, bp_);
      EXPECT_EQ(boot_pgt_pool.pgt_buf, kPgtArea);
      EXPECT_EQ(boot_pgt_pool.pgt_buf_size, BOOT_PGT_SIZE);
      EXPECT_EQ(phys_addr_mask, INITIAL_PHYS_ADDR_MASK & ~cbit);

      const std::vector<u64> want = {0,        2 * MiB,  16 * MiB, 18 * MiB,
                                     20 * MiB, 24 * MiB, 26 * MiB};
      pgtest::Census c =
          pgtest::census(ident_root_table, depth, pgtest::kAddrBits & ~cbit);
      std::vector<u64> got;
      for (const pgtest::Entry& e : c.leaves) {
        got.push_back(e.va);
        EXPECT_EQ(e.level, 2);
        EXPECT_EQ(e.value, e.va | 0x1e3 | cbit);
      }
      EXPECT_EQ(got, want);
      for (const pgtest::Entry& e : c.links) {
        const u64 bit58 = e.level >= 4 ? 1ull << 58 : 0;
        EXPECT_EQ(e.value & ~(pgtest::kAddrBits & ~cbit), 0x63 | cbit | bit58);
      }
      // Root, then one table per level below it.
      EXPECT_EQ(boot_pgt_pool.pgt_buf_offset, u64(depth - 1) * 0x1000);
    }
  }
}

TEST_F(BootPgtable, The32BitEntryTablesAreKeptAndThePoolIsTheRest) {
  for (int depth : {4, 5}) {
    SCOPED_TRACE(depth);
    SetUp();
    set_depth(depth);
    build_entry32_map();
    if (depth == 5) {
      pgtest::set_entry(kRoot5, 0, kPgtArea | 0x67);
      hw::sim::set_cr(3, kRoot5);
    } else {
      hw::sim::set_cr(3, kPgtArea);
    }
    std::vector<u8> tables(hw::phys<u8>(kPgtArea),
                           hw::phys<u8>(kPgtArea + BOOT_PGT_ENTRY32_SIZE));
    std::memset(hw::phys<u8>(kPgtArea + BOOT_PGT_ENTRY32_SIZE), 0xaa,
                BOOT_PGT_SIZE - BOOT_PGT_ENTRY32_SIZE);
    setup_identity_tables(bp_);

    EXPECT_EQ(ident_root_table, depth == 5 ? kRoot5 : kPgtArea);
    EXPECT_EQ(hw::sim::cr(3), ident_root_table);
    EXPECT_EQ(boot_pgt_pool.pgt_buf, kPgtArea + 0x6000);
    EXPECT_EQ(boot_pgt_pool.pgt_buf_size, 0x1a000u);
    // Everything the stub touches lies below 4 GiB: nothing new.
    EXPECT_EQ(boot_pgt_pool.pgt_buf_offset, 0u);
    EXPECT_TRUE(
        std::equal(tables.begin(), tables.end(), hw::phys<u8>(kPgtArea)));
    const u8* pool = hw::phys<u8>(kPgtArea + BOOT_PGT_ENTRY32_SIZE);
    EXPECT_TRUE(std::all_of(pool, pool + 0x1a000, [](u8 b) { return b == 0; }));
    // The first page handed out is the one after the six.
    EXPECT_EQ(alloc_pgt_page(&boot_pgt_pool), kPgtArea + 0x6000);
  }
}

TEST_F(BootPgtable, SetupDataChainBeyondTheMappableRangeEndsTheWalk) {
  add_setup_data(0x200000, 16);
  // A loader's bad link: the walk stops there instead of mapping bits
  // into the entries' flag fields.
  hw::phys<setup_data>(0x200000)->next = 1ull << 60;
  setup_identity_tables(bp_);
  EXPECT_TRUE(mapped(0x200000));
  EXPECT_EQ(boot_pgt_pool.pgt_buf_offset, 3 * 0x1000u);
}

// A record whose link points back into the chain: the walk ends after its
// bound instead of going round for ever (the alarm turns a hang into a
// failure), and every record of the loop is mapped.
TEST_F(BootPgtable, LoopingSetupDataChainEndsTheWalk) {
  add_setup_data(0x200000, 16);
  add_setup_data(24 * MiB, 16);
  add_setup_data(40 * MiB, 16);
  hw::phys<setup_data>(40 * MiB)->next = 24 * MiB;
  alarm(20);
  setup_identity_tables(bp_);
  alarm(0);
  for (u64 at : {u64(0x200000), 24 * MiB, 40 * MiB}) EXPECT_TRUE(mapped(at));
}

// The pool hands out its pages in order, warns once at the low mark and
// says so when it is empty.
TEST_F(BootPgtable, PoolWarnsAtTheLowMarkAndReportsExhaustion) {
  const std::string low =
      "pgt_buf running low in arch/x86/boot/compressed/ident_map_64\n"
      "Need to raise BOOT_PGT_SIZE?\n"
      "pages->pgt_buf_offset: 0x000000000001c000\n"
      "pages->pgt_buf_size: 0x0000000000020000\n";
  const std::string out =
      "out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n"
      "pages->pgt_buf_offset: 0x0000000000020000\n"
      "pages->pgt_buf_size: 0x0000000000020000\n";
  pgt_page_pool pool{kPgtArea, BOOT_PGT_SIZE, 0};
  for (unsigned i = 0; i < 32; ++i) {
    uart_.text.clear();
    EXPECT_EQ(alloc_pgt_page(&pool), kPgtArea + i * 0x1000u);
    EXPECT_EQ(uart_.text, i == 28 ? low : "") << "page " << i + 1;
  }
  uart_.text.clear();
  EXPECT_EQ(alloc_pgt_page(&pool), 0u);
  EXPECT_EQ(uart_.text, out);

  // The 26 pages after the 32-bit entry's tables never reach the mark.
  pgt_page_pool rest{kPgtArea + 0x6000, 0x1a000, 0};
  uart_.text.clear();
  for (unsigned i = 0; i < 26; ++i) EXPECT_NE(alloc_pgt_page(&rest), 0u);
  EXPECT_EQ(uart_.text, "");
  EXPECT_EQ(alloc_pgt_page(&rest), 0u);
}

TEST_F(BootPgtable, PageFaultMapsExactlyThe2MiBPageOfTheAddress) {
  for (u64 code : {0x00ull, 0x02ull, 0x10ull, 0x12ull}) {
    for (int depth : {4, 5}) {
      SCOPED_TRACE(testing::Message()
                   << "error code " << code << ", " << depth << " levels");
      SetUp();
      set_depth(depth);
      setup_identity_tables(bp_);
      const u64 address = 40 * GiB + 6 * MiB + 0x1234;
      hw::sim::set_cr(2, address);
      pt_regs regs{};
      regs.ip = kHead + 0x5000;
      on_boot_page_fault(&regs, code);
      EXPECT_TRUE(mapped(address));
      EXPECT_EQ(walk(address).phys, address);
      EXPECT_EQ(walk(address).leaf_size, 2 * MiB);
      EXPECT_FALSE(mapped(address - 2 * MiB));
      EXPECT_FALSE(mapped(address + 2 * MiB));
      EXPECT_EQ(uart_.text, "");
    }
  }
}

TEST_F(BootPgtable, UnexpectedFaultsHaltWithTheFaultReport) {
  setup_identity_tables(bp_);
  const u64 ghcb = hw::phys_addr(stub_ghcb_page);
  struct Case {
    u64 cr2, code;
    const char* message;
  } cases[] = {
      {0x7654321, 0x03, "Unexpected page-fault:"},
      {0x7654321, 0x04, "Unexpected page-fault:"},
      {0x7654321, 0x08, "Unexpected page-fault:"},
      {ghcb + 0x10, 0x02, "Page-fault on GHCB page:"},
      // A protection fault takes precedence over the GHCB check.
      {ghcb + 0x10, 0x01, "Unexpected page-fault:"},
      // An address the identity map cannot reach.
      {1ull << 52, 0x00, "Unexpected page-fault:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cr2 << " " << c.code);
    hw::sim::set_cr(2, c.cr2);
    pt_regs regs{};
    regs.ip = kHead + 0x1234;
    const std::string text =
        halt_text([&] { on_boot_page_fault(&regs, c.code); });
    EXPECT_EQ(text, std::string(c.message) + "\nError Code: " + hex16(c.code) +
                        "\nCR2: 0x" + hex16(c.cr2 & ~(2 * MiB - 1)) +
                        "\nRIP relative to _head: 0x0000000000001234\n" +
                        "\n\nStopping.\n\n\n -- System halted");
  }
}

TEST_F(BootPgtable, MappingFailuresAreFatal) {
  const std::string fatal =
      "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted";
  setup_identity_tables(bp_);
  boot_pgt_pool.pgt_buf_offset = boot_pgt_pool.pgt_buf_size;
  std::string text =
      halt_text([] { map_identity_range(8 * GiB, 8 * GiB + 1); });
  EXPECT_NE(text.find("out of pgt_buf"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - fatal.size()), fatal);

  hw::sim::set_cr(2, 9 * GiB);
  pt_regs regs{};
  text = halt_text([&] { on_boot_page_fault(&regs, 0); });
  EXPECT_EQ(text.substr(text.size() - fatal.size()), fatal);
}

TEST_F(BootPgtable, MapIdentityRangeWidensTo2MiB) {
  setup_identity_tables(bp_);
  map_identity_range(33 * MiB + 5, 35 * MiB);
  EXPECT_FALSE(mapped(30 * MiB));
  EXPECT_TRUE(mapped(32 * MiB));
  EXPECT_TRUE(mapped(34 * MiB));
  EXPECT_FALSE(mapped(36 * MiB));
  const u64 used = boot_pgt_pool.pgt_buf_offset;
  map_identity_range(50 * MiB, 50 * MiB);  // empty
  map_identity_range(52 * MiB, 50 * MiB);  // reversed
  EXPECT_FALSE(mapped(50 * MiB));
  EXPECT_EQ(boot_pgt_pool.pgt_buf_offset, used);
}

class ChangePageBits : public BootPgtable {
 protected:
  static constexpr u64 kPage = 40 * MiB + 0x3000;
  void SetUp() override {
    BootPgtable::SetUp();
    setup_identity_tables(bp_);
    map_identity_range(kPage, kPage + 1);
  }
  u64 pmd_entry() const { return walk(kPage).path.at(levels() - 2); }
};

TEST_F(ChangePageBits, SplitsA2MiBLeafOnceAndChangesOnePage) {
  const u64 used = boot_pgt_pool.pgt_buf_offset;
  hw::sim::set_cr(3, 0x12345000);  // shows the reload
  ASSERT_EQ(page_clear_present(kPage), 0);
  EXPECT_EQ(hw::sim::cr(3), ident_root_table);
  const u64 table = boot_pgt_pool.pgt_buf + used;
  EXPECT_EQ(boot_pgt_pool.pgt_buf_offset, used + 0x1000);
  EXPECT_EQ(pmd_entry(), table | 0x63);
  for (unsigned i = 0; i < 512; ++i) {
    const u64 va = 40 * MiB + i * 0x1000ull;
    const u64 want = va == kPage ? (va | 0x162) : (va | 0x163);
    ASSERT_EQ(pgtest::entry(table, i), want) << i;
  }
  // Another page of the same 2 MiB: the existing table is used.
  ASSERT_EQ(change_page_bits(kPage + 0x5000, 0x4, 0x2), 0);
  EXPECT_EQ(boot_pgt_pool.pgt_buf_offset, used + 0x1000);
  EXPECT_EQ(pgtest::entry(table, 8), (kPage + 0x5000) | 0x165);
  EXPECT_TRUE(hw::sim::clflush_log().empty());
}

TEST_F(ChangePageBits, EncryptionBitChangesFlushThePage) {
  BootPgtable::SetUp();
  const u64 cbit = 1ull << 47;
  encryption_mask = cbit;
  hw::sim::set_cr(3, kLoaderRoot | cbit);
  setup_identity_tables(bp_);
  map_identity_range(kPage, kPage + 1);

  ASSERT_EQ(page_clear_cbit(kPage), 0);
  EXPECT_EQ(walk(kPage).leaf, kPage | 0x163);
  EXPECT_EQ(walk(kPage + 0x1000).leaf, (kPage + 0x1000) | 0x163 | cbit);
  EXPECT_EQ(hw::sim::mfence_count(), 1u);
  ASSERT_EQ(hw::sim::clflush_log().size(), 64u);
  for (unsigned i = 0; i < 64; ++i)
    EXPECT_EQ(hw::sim::clflush_log()[i], kPage + 64 * i);

  ASSERT_EQ(page_set_cbit(kPage), 0);
  EXPECT_EQ(walk(kPage).leaf, kPage | 0x163 | cbit);
  EXPECT_EQ(hw::sim::mfence_count(), 2u);
  EXPECT_EQ(hw::sim::clflush_log().size(), 128u);
}

// The page-state requests bracket the entry change: a page turns shared
// while it is still mapped encrypted, and private once it is mapped so.
struct PscCall {
  bool to_private;
  u64 page;
  u64 leaf_at_call;
};
std::vector<PscCall> psc_calls;
u64 psc_leaf(u64 page) {
  return pgtest::translate(ident_root_table, page, five_level_paging ? 5 : 4,
                           pgtest::kAddrBits & ~encryption_mask)
      .leaf;
}

TEST_F(ChangePageBits, PageStateRequestsBracketTheEntryChange) {
  BootPgtable::SetUp();
  const u64 cbit = 1ull << 47;
  encryption_mask = cbit;
  hw::sim::set_cr(3, kLoaderRoot | cbit);
  setup_identity_tables(bp_);
  map_identity_range(kPage, kPage + 1);
  psc_calls.clear();

  ASSERT_EQ(page_clear_present(kPage + 0x1000), 0);
  EXPECT_TRUE(psc_calls.empty());
  ASSERT_EQ(page_clear_cbit(kPage), 0);
  ASSERT_EQ(page_set_cbit(kPage), 0);
  ASSERT_EQ(psc_calls.size(), 2u);
  EXPECT_FALSE(psc_calls[0].to_private);
  EXPECT_EQ(psc_calls[0].page, kPage);
  EXPECT_NE(psc_calls[0].leaf_at_call & cbit, 0u);
  EXPECT_TRUE(psc_calls[1].to_private);
  EXPECT_EQ(psc_calls[1].page, kPage);
  EXPECT_NE(psc_calls[1].leaf_at_call & cbit, 0u);
}

TEST_F(ChangePageBits, WithoutEncryptionClearingTheBitOnlySplits) {
  ASSERT_EQ(page_clear_cbit(kPage), 0);
  EXPECT_EQ(walk(kPage).leaf, kPage | 0x163);
  EXPECT_EQ(walk(kPage).leaf_size, 0x1000u);
  EXPECT_EQ(hw::sim::cr(3), ident_root_table);
  EXPECT_TRUE(hw::sim::clflush_log().empty());
  EXPECT_EQ(hw::sim::mfence_count(), 0u);
}

TEST_F(ChangePageBits, NoPageForTheSplitLeavesTheLeafAndReturnsEnomem) {
  const u64 before = pmd_entry();
  boot_pgt_pool.pgt_buf_offset = boot_pgt_pool.pgt_buf_size;
  EXPECT_EQ(page_clear_present(kPage), -12);
  EXPECT_EQ(pmd_entry(), before);
  EXPECT_EQ(before, (40 * MiB) | 0x1e3);
}

// An SEV-SNP guest's CC blob (the whole address set-up kept, whatever
// boot_params holds) and its CPUID table are mapped into the fresh tables
// before they are loaded; the encryption-bit self-test runs on them in
// every case, also in an SNP guest without a blob.
TEST_F(BootPgtable, SnpConfidentialTablesAreMappedBeforeTheSelfTest) {
  constexpr u64 kBlob = 40 * MiB + 0x1000;
  constexpr u64 kTable = 50 * MiB + 0x3000;
  struct Case {
    const char* name;
    u64 status;
    u64 blob;
    bool mapped;
  } cases[] = {
      {"snp with a blob", 0x7, kBlob, true},
      {"snp without a blob", 0x7, 0, false},
      {"es: nothing to map", 0x3, kBlob, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto* blob = hw::phys<cc_blob_sev_info>(kBlob);
    blob->cpuid_phys = kTable;
    blob->cpuid_len = 3 * MiB;  // the table reaches into the next 2 MiB
    bp_->cc_blob_address = 0;
    // What lies at address 0 is no blob, whatever it looks like.
    *hw::phys<cc_blob_sev_info>(0) = *blob;
    cc_blob_phys = c.blob;
    sev_status_value = c.status;
    encryption_mask = 1ull << 47;
    hw::sim::queue_rdrand({0x1234});
    setup_identity_tables(bp_);
    EXPECT_EQ(mapped(kBlob), c.mapped);
    EXPECT_EQ(mapped(kTable), c.mapped);
    EXPECT_EQ(mapped(kTable + 3 * MiB - 1), c.mapped);
    EXPECT_EQ(hw::sim::rdrand_calls(), 1u);
    EXPECT_EQ(hw::sim::cr(3), kPgtArea);
    cc_blob_phys = 0;
    sev_status_value = 0;
  }
}

}  // namespace

// With a fresh root, nothing may be read through the loader's tables once
// the stub fills its own: a setup_data node the loader did not map would
// fault into tables that are not in use, forever. The node's page is made
// inaccessible; the first read of it records which root was loaded then.
namespace {
u64 cr3_at_first_touch = 0;
void* protected_page = nullptr;
void on_touch(int, siginfo_t*, void*) {
  cr3_at_first_touch = hw::sim::cr(3);
  mprotect(protected_page, 4096, PROT_READ | PROT_WRITE);
}
}  // namespace

TEST_F(BootPgtable, FreshRootIsLoadedBeforeSetupDataIsRead) {
  constexpr u64 kNode = 40 * MiB;
  add_setup_data(kNode, 64);
  protected_page = hw::phys<u8>(kNode);
  struct sigaction sa {
  }, old{};
  sa.sa_sigaction = on_touch;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &sa, &old), 0);
  cr3_at_first_touch = 0;
  ASSERT_EQ(mprotect(protected_page, 4096, PROT_NONE), 0);
  setup_identity_tables(bp_);
  sigaction(SIGSEGV, &old, nullptr);
  mprotect(protected_page, 4096, PROT_READ | PROT_WRITE);
  EXPECT_EQ(ident_root_table, kPgtArea);
  EXPECT_EQ(cr3_at_first_touch, ident_root_table);
  EXPECT_TRUE(mapped(kNode));
}

// The test above installs its own SIGSEGV handler.
extern "C" const char* __asan_default_options() {
  return "allow_user_segv_handler=1";
}

// The page-state requests of the confidential-guest code, observed.
void psc_page_to_shared(u64 page) {
  psc_calls.push_back({false, page, psc_leaf(page)});
}
void psc_page_to_private(u64 page) {
  psc_calls.push_back({true, page, psc_leaf(page)});
}
