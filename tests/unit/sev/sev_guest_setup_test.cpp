// SEV guest set-up against the simulated SEV machine: the modes and their
// exchanges, the CC blob's checks and where it is found, the SVSM, the
// status read and SNP detection, and the report of unsupported SNP status
// bits through the boot GHCB page.
#include "sev_guest_setup.h"

#include <unistd.h>

#include "boot/bootparam.h"
#include "confidential_guest.h"
#include "firmware_tables.h"
#include "ghcb.h"
#include "sev_detect.h"
#include "sev_fixture.h"

namespace sevtest {
namespace {

using ::testing::IsEmpty;

// Runs SEV guest set-up, SNP detection, page acceptance and the unsupported-bits report against a
// simulated machine, and checks the globals, boot parameters and hypervisor traffic they leave. A
// test picks a mode with guest(), writes a CC blob and the records naming it into simulated
// memory, and runs the code through setup() or terminates(), which turn a termination into a
// value; a halt arrives as a thrown Halted. The stub's globals and the arena outlive a machine, so
// tests that loop over cases drop the old machine and reset what the next case depends on.
constexpr u64 kBootParams = 0x10000;
constexpr u64 kSystab = 0x30000;
constexpr u64 kConfigTables = 0x31000;
constexpr u64 kSetupData = 0x32000;
constexpr u64 kBlob = 0x40000;
constexpr u64 kCpuidTable = 0x41000;
constexpr u64 kSecrets = 0x43000;
// Page-aligned, as set-up demands of a calling area, and different from kCallingArea, so a test
// can tell which source an address came from.
constexpr u64 kCaa = 0x12345000;
// Above 4 GiB: the arena is sparse, only touched pages cost memory.
constexpr u64 kHighBlob = 0x100002000;
// 4 GiB plus 16 MiB, enough to hold kHighBlob and the CPUID table one page after it.
constexpr u64 kArena = 0x101000000;

// Thrown from the hlt hook, so that a test gets control back from code that halts instead of
// returning.
struct Halted {};

// Adds boot parameters, a CC blob and the ways to find it to the plain SEV guest. The helpers are
// public because lambdas in the case tables call them through a SevSetup&, which protected access
// from a derived test class would not permit.
class SevSetup : public SevGuest {
 public:
  void SetUp() override {
    SevGuest::SetUp();
    // The small arena of the base class goes first; assigning the new one directly would have both
    // alive at once.
    arena_.reset();
    arena_ = std::make_unique<hw::sim::PhysArena>(kArena);
    hw::sim::set_hlt_hook([] { throw Halted{}; });
    reset_setup_state();
    bp()->cc_blob_address = 0xdeadbeef;  // a loader's leftover
  }
  void TearDown() override {
    reset_setup_state();
    SevGuest::TearDown();
  }
  // Covers the globals that reset_guest_state() leaves alone. snp_detected_once matters most in
  // loops: a yes kept from one case would answer the next without a look at the machine.
  static void reset_setup_state() {
    cc_blob_phys = 0;
    snp_detected_once = 0;
    stub_ghcb_ptr = 0;
  }

  // This memory belongs to the arena and survives machine_.reset(), so fields written by one case
  // are still there for the next unless they are cleared.
  boot_params* bp() { return hw::phys<boot_params>(kBootParams); }
  cc_blob_sev_info* blob(u64 at = kBlob) {
    return hw::phys<cc_blob_sev_info>(at);
  }
  snp_secrets_page* secrets() { return hw::phys<snp_secrets_page>(kSecrets); }

  // A guest whose CPUID raises #VC to the 64-bit entry's first handler.
  sev::SevMachine& guest(Mode mode) {
    start(mode).set_vc_handler(first_vc_cpuid_handler);
    sev_status_value = 0;  // set-up reads it itself
    return m();
  }
  // A valid CC blob at at, its CPUID table (SEV leaves with C-bit 51 and
  // the maxima) at table, with count entries in all.
  void make_blob(u64 at = kBlob, u64 table = kCpuidTable, u32 count = 4) {
    // The count may be at most 64, the largest set-up accepts; a larger one is written into the
    // finished table by the test that needs it. Entries from the fifth on are filler for leaf
    // 0x80000008, which is neither a maximum nor the SEV leaf.
    cc_blob_sev_info& b = *blob(at);
    b = {};
    b.magic = CC_BLOB_MAGIC;
    b.cpuid_phys = table;
    b.cpuid_len = 4096;
    b.secrets_phys = kSecrets;
    b.secrets_len = 4096;
    auto* t = hw::phys<snp_cpuid_table>(table);
    *t = {};
    t->count = count;
    // Tests patch entries by index, so the order counts: fn[2] is the SEV leaf, fn[3] the
    // hypervisor maximum. The low six bits of the SEV leaf's EBX give the C-bit position, here 51,
    // which set-up turns into the mask 1 << 51.
    const snp_cpuid_fn entries[] = {
        entry(0, 0, 0xD, 0, 0, 0), entry(0x80000000, 0, 0x80000021, 0, 0, 0),
        entry(0x8000001F, 0, 0x1B, 0x40000000 | 51, 0, 0),
        entry(0x40000000, 0, 0x40000010, 0, 0, 0)};
    for (u32 i = 0; i < count && i < 4; ++i) t->fn[i] = entries[i];
    for (u32 i = 4; i < count; ++i) t->fn[i] = entry(0x80000008, 0, i, 0, 0, 0);
  }
  // The blob named by the first setup_data record of its kind.
  void blob_in_setup_data(u64 at = kBlob) {
    auto* r = hw::phys<cc_setup_data>(kSetupData);
    // A next pointer of 0 ends the chain, and 4 is the length of the payload, a 32-bit address. A
    // blob above 4 GiB therefore cannot be named this way and needs the EFI tables.
    r->header = {0, SETUP_KIND_SEV_BLOB, 4};
    r->cc_blob_address = u32(at);
    bp()->hdr.setup_data = kSetupData;
  }
  // The blob named by the EFI configuration tables of 64-bit firmware.
  void blob_in_efi_tables(u64 at) {
    bp()->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    bp()->efi_info.efi_systab = u32(kSystab);
    auto* st = hw::phys<efi_system_table_64_t>(kSystab);
    st->NumberOfTableEntries = 2;
    st->ConfigurationTable =
        reinterpret_cast<efi_config_table_64_t*>(kConfigTables);
    auto* e = hw::phys<efi_config_table_64_t>(kConfigTables);
    // An unrelated table comes first, so the blob is found only by comparing GUIDs, not by taking
    // the first entry.
    e[0] = {ACPI_TABLE_GUID, reinterpret_cast<void*>(0xF0000)};
    e[1] = {SEV_CC_BLOB_TABLE_GUID, reinterpret_cast<void*>(at)};
  }
  // The defaults describe an SVSM that set-up accepts: a size other than 0, a page-aligned calling
  // area and a guest VMPL above 0.
  void svsm_secrets(u64 caa = kCaa, u8 vmpl = 2, u64 size = 0x100000) {
    secrets()->svsm_size = size;
    secrets()->svsm_caa = caa;
    secrets()->svsm_guest_vmpl = vmpl;
  }
  // Gives nullopt when set-up returns normally. Tests that expect a halt call sev_guest_setup()
  // directly and catch Halted.
  std::optional<Termination> setup() {
    return terminates([this] { sev_guest_setup(bp()); });
  }
  unsigned exchanges() const {
    return machine_->trace().count(EventKind::kExchange);
  }
};

TEST_F(SevSetup, EachModeRecordsItsStatusAndEncryptionBit) {
  struct Case {
    Mode mode;
    u64 status, mask;
    std::vector<std::string> exchanges;  // the MSR protocol requests
    u16 version;
  } cases[] = {
      {Mode::kNone, 0x1234, 0, {}, 0},  // nothing written
      {Mode::kSev, 0x1, 1ull << 51, {}, 0},
      {Mode::kSevEs, 0x3, 1ull << 51, {"sev-info"}, 2},
      {Mode::kSnp, 0x7, 1ull << 51, {"sev-info", "hv-features"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    machine_.reset();
    reset_guest_state();
    guest(c.mode);
    // Has to follow guest(), which zeroes the value. Finding 0x1234 afterwards shows that set-up
    // leaves the status alone on a machine without SEV.
    if (c.mode == Mode::kNone) sev_status_value = 0x1234;
    EXPECT_EQ(setup(), std::nullopt);
    EXPECT_EQ(sev_status_value, c.status);
    EXPECT_EQ(encryption_mask, c.mask);
    EXPECT_EQ(negotiated_ghcb_version, c.version);
    EXPECT_EQ(bp()->cc_blob_address, 0u);
    // CPUID over the MSR protocol is not counted: only the set-up's own.
    std::vector<std::string> own;
    // rfind() at position 0 is a prefix test: lines that begin with "cpuid" are dropped. They
    // appear under SEV-ES and SNP, where CPUID raises #VC and the handler asks the hypervisor.
    for (const std::string& l : lines(EventKind::kExchange))
      if (l.rfind("cpuid", 0) != 0) own.push_back(l);
    EXPECT_EQ(own, c.exchanges);
    // Plain SEV has no #VC, so here even the unfiltered count has to be 0.
    if (c.mode == Mode::kSev) {
      EXPECT_EQ(exchanges(), 0u);
    }
  }
}

TEST_F(SevSetup, CbitPositionBecomesTheMask) {
  for (unsigned cbit : {32u, 47u, 51u, 63u}) {
    machine_.reset();
    guest(Mode::kSev).set_cbit(cbit);
    EXPECT_EQ(setup(), std::nullopt);
    EXPECT_EQ(encryption_mask, 1ull << cbit) << cbit;
  }
  // A position the 32-bit entry's tables could not carry ends the guest.
  for (unsigned cbit : {0u, 1u, 31u}) {
    machine_.reset();
    // The loop above left 1 << 63 in encryption_mask; without this reset the check for 0 would not
    // show that a refused position writes no mask.
    reset_guest_state();
    guest(Mode::kSevEs).set_cbit(cbit);
    EXPECT_EQ(setup(), (Termination{0, 0})) << cbit;
    EXPECT_EQ(encryption_mask, 0u);
  }
}

TEST_F(SevSetup, HypervisorAndStatusChecks) {
  // Two reasons are told apart: {0, 1} when no GHCB version is shared, {0, 2} when SNP lacks
  // something it needs. Version 1 alone can be agreed on but is too old for SNP. Status 0x5 has
  // the SNP bit without the ES bit, so no version is negotiated and SNP's demand for version 2
  // fails.
  struct Case {
    const char* name;
    Mode mode;
    std::function<void(sev::SevMachine&)> arrange;
    std::optional<Termination> want;
  } cases[] = {
      {"es without a common version", Mode::kSevEs,
       [](sev::SevMachine& m) { m.hypervisor().set_versions(3, 4); },
       Termination{0, 1}},
      {"snp needs version 2", Mode::kSnp,
       [](sev::SevMachine& m) { m.hypervisor().set_versions(1, 1); },
       Termination{0, 2}},
      {"snp bit without es bit: no negotiation", Mode::kSnp,
       [](sev::SevMachine&) { hw::sim::set_msr(sev::kSevStatusMsrIndex, 0x5); },
       Termination{0, 2}},
      {"snp feature missing", Mode::kSnp,
       [](sev::SevMachine& m) { m.hypervisor().set_features(0); },
       Termination{0, 2}},
      {"features reply with another code", Mode::kSnp,
       [](sev::SevMachine& m) {
         m.hypervisor().inject(
             sev::Fault::wrong_code(sev::kFeaturesRequest, 0x083));
       },
       Termination{0, 2}},
      {"features reply with junk in the checked bits", Mode::kSnp,
       [](sev::SevMachine& m) {
         m.hypervisor().inject(sev::Fault::junk(sev::kFeaturesRequest, 0x800));
       },
       Termination{0, 2}},
      {"features beyond the checked bits are fine", Mode::kSnp,
       [](sev::SevMachine& m) {
         m.hypervisor().set_features(sev::kFeatureSnp | sev::kFeatureApHlt |
                                     1ull << 40);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    reset_guest_state();
    // guest() runs before arrange, so an MSR value, version range or fault set by the case
    // replaces the new machine's default before set-up looks at it.
    c.arrange(guest(c.mode));
    EXPECT_EQ(setup(), c.want);
    // A guest that is turned away must not have its mask yet: set-up records it only after these
    // checks.
    if (c.want) {
      EXPECT_EQ(encryption_mask, 0u);
    }
  }
}

TEST_F(SevSetup, BlobIsCheckedCopiedAndHandedOn) {
  guest(Mode::kSnp);
  make_blob();
  // A later entry for the same leaf wins; the hypervisor maximum has none
  // and keeps its value.
  hw::phys<snp_cpuid_table>(kCpuidTable)->fn[3] = entry(0, 0, 0x10, 0, 0, 0);
  // Set by hand because a reset leaves 0 here; a value other than 0 shows that set-up does not
  // clear a maximum the table lacks.
  snp_cpuid_hyp_max = 0x4000000A;
  blob_in_setup_data();
  EXPECT_EQ(setup(), std::nullopt);
  EXPECT_EQ(bp()->cc_blob_address, kBlob);
  EXPECT_EQ(cc_blob_phys, kBlob);
  EXPECT_EQ(snp_cpuid_copy.count, 4u);
  // The copy is byte for byte only because this guest runs at VMPL 0. Above it, set-up adds the
  // SVSM bit to the copied SEV leaf.
  EXPECT_EQ(std::memcmp(&snp_cpuid_copy, hw::phys<u8>(kCpuidTable),
                        sizeof snp_cpuid_copy),
            0);
  EXPECT_EQ(snp_cpuid_std_max, 0x10u);
  EXPECT_EQ(snp_cpuid_ext_max, 0x80000021u);
  EXPECT_EQ(snp_cpuid_hyp_max, 0x4000000Au);
  EXPECT_EQ(encryption_mask, 1ull << 51);
  EXPECT_EQ(svsm_guest_vmpl_level, 0u);
  // The SEV leaves after the copy came from the table: no CPUID exchange.
  m().trace().clear();
  hw::cpuid(0x8000001F, 0);
  EXPECT_EQ(exchanges(), 0u);
}

// Tries both sides of each limit: a cpuid_len of 4096 passes and 4095 does not; a count of 64
// passes, 0 and 65 do not. {1, 4} reports a bad CPUID table, {0, 2} a wrong magic.
TEST_F(SevSetup, BlobBoundaries) {
  struct Case {
    const char* name;
    std::function<void(cc_blob_sev_info&, snp_cpuid_table&)> spoil;
    std::optional<Termination> want;
  } cases[] = {
      {"cpuid_len 4096", [](auto& b, auto&) { b.cpuid_len = 4096; },
       std::nullopt},
      {"cpuid_len 4095", [](auto& b, auto&) { b.cpuid_len = 4095; },
       Termination{1, 4}},
      {"no cpuid table", [](auto& b, auto&) { b.cpuid_phys = 0; },
       Termination{1, 4}},
      {"count 64", [](auto&, auto& t) { t.count = 64; }, std::nullopt},
      {"count 0", [](auto&, auto& t) { t.count = 0; }, Termination{1, 4}},
      {"count 65", [](auto&, auto& t) { t.count = 65; }, Termination{1, 4}},
      // The magic is checked before the table: a bad table does not show.
      {"wrong magic",
       [](auto& b, auto& t) {
         b.magic = 0x45444D42;
         t.count = 0;
       },
       Termination{0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    reset_guest_state();
    guest(Mode::kSnp);
    // Fills all 64 entries, so the largest accepted count describes real ones.
    make_blob(kBlob, kCpuidTable, 64);
    c.spoil(*blob(), *hw::phys<snp_cpuid_table>(kCpuidTable));
    blob_in_setup_data();
    EXPECT_EQ(setup(), c.want);
    // The first case leaves kBlob in the boot parameters, which are not cleared between cases.
    // Reading 0 after the second therefore shows that set-up zeroes the field before it judges the
    // blob.
    if (c.want) {
      EXPECT_EQ(snp_cpuid_copy.count, 0u);
      EXPECT_EQ(bp()->cc_blob_address, 0u);
    }
  }
}

TEST_F(SevSetup, WhereTheBlobIsFound) {
  struct Case {
    const char* name;
    std::function<void(SevSetup&)> arrange;
    u64 blob;  // 0: none found
  } cases[] = {
      {"setup_data record", [](SevSetup& t) { t.blob_in_setup_data(); }, kBlob},
      {"EFI table before setup_data",
       [](SevSetup& t) {
         // Nothing is written at 0x50000, so following this record instead of the EFI table would
         // end the guest over the magic.
         t.blob_in_setup_data(0x50000);
         t.blob_in_efi_tables(kBlob);
       },
       kBlob},
      {"only the first record of the kind counts, even holding 0",
       [](SevSetup& t) {
         auto* first = hw::phys<cc_setup_data>(kSetupData);
         auto* second = hw::phys<cc_setup_data>(kSetupData + 0x100);
         first->header = {kSetupData + 0x100, SETUP_KIND_SEV_BLOB, 4};
         // An address of 0 means that there is no blob. The walk must stop at this record and not
         // go on to the second, which names a good one.
         first->cc_blob_address = 0;
         second->header = {0, SETUP_KIND_SEV_BLOB, 4};
         second->cc_blob_address = u32(kBlob);
         t.bp()->hdr.setup_data = kSetupData;
       },
       0},
      {"another kind first",
       [](SevSetup& t) {
         auto* first = hw::phys<cc_setup_data>(kSetupData + 0x200);
         first->header = {kSetupData, SETUP_KIND_DTB, 4};
         // A payload that must be ignored: the record's kind, not its content, decides whether it
         // names a blob.
         first->cc_blob_address = 0x60000;
         t.blob_in_setup_data();
         // Comes after blob_in_setup_data(), which points the head of the chain at its own record;
         // this puts the other kind in front again.
         t.bp()->hdr.setup_data = kSetupData + 0x200;
       },
       kBlob},
      // The walk ends after its bound (the alarm turns a hang into a
      // failure).
      {"a chain that links back into itself without the record",
       [](SevSetup& t) {
         auto* first = hw::phys<cc_setup_data>(kSetupData);
         auto* second = hw::phys<cc_setup_data>(kSetupData + 0x100);
         first->header = {kSetupData + 0x100, SETUP_KIND_DTB, 4};
         second->header = {kSetupData, SETUP_KIND_RNG_SEED, 4};
         t.bp()->hdr.setup_data = kSetupData;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    reset_guest_state();
    reset_setup_state();
    // Needed since the arena keeps its contents: the EFI fields of the second case would otherwise
    // win over setup_data in each later one, and the cases expecting no blob would find kBlob.
    std::memset(bp(), 0, sizeof *bp());
    guest(Mode::kSnp);
    make_blob();
    c.arrange(*this);
    alarm(20);
    // An SNP guest without a blob is no error: set-up returns normally in the cases that expect 0
    // too.
    EXPECT_EQ(setup(), std::nullopt);
    alarm(0);
    EXPECT_EQ(bp()->cc_blob_address, c.blob);
    EXPECT_EQ(cc_blob_phys, c.blob);
    EXPECT_EQ(snp_cpuid_copy.count, c.blob ? 4u : 0u);
  }
}

TEST_F(SevSetup, BlobAboveFourGibIsKeptButNotCutShort) {
  guest(Mode::kSnp);
  make_blob(kHighBlob, kHighBlob + 0x1000);
  blob_in_efi_tables(kHighBlob);
  EXPECT_EQ(setup(), std::nullopt);
  EXPECT_EQ(cc_blob_phys, kHighBlob);
  // The boot parameter field holds 32 bits. Cut to that size, 0x100002000 would become 0x2000, a
  // wrong address, so set-up leaves 0 there and keeps the full address in cc_blob_phys.
  EXPECT_EQ(bp()->cc_blob_address, 0u);
  EXPECT_EQ(snp_cpuid_copy.count, 4u);
}

TEST_F(SevSetup, NoRecordNoBlobAndNothingWritten) {
  guest(Mode::kSnp);
  EXPECT_EQ(terminates([] { sev_guest_setup(nullptr); }), std::nullopt);
  // Without a pointer to the boot parameters set-up cannot clear the loader's leftover, yet it
  // still reads the status.
  EXPECT_EQ(bp()->cc_blob_address, 0xdeadbeefu);
  EXPECT_EQ(sev_status_value, 0x7u);
  EXPECT_EQ(cc_blob_phys, 0u);
}

TEST_F(SevSetup, BlobContradictingTheMachineHalts) {
  // An SEV guest without SNP: the blob is refused (the VMPL probe, an SNP
  // instruction, is not tried).
  guest(Mode::kSev);
  make_blob();
  blob_in_setup_data();
  EXPECT_THROW(sev_guest_setup(bp()), Halted);
  EXPECT_EQ(lines(EventKind::kRmpadjust), std::vector<std::string>{});
  EXPECT_EQ(encryption_mask, 0u);

  // A #VC handler that believes the table (the firmware's, on the UEFI
  // road) while the table denies SEV.
  machine_.reset();
  reset_guest_state();
  guest(Mode::kSnp).set_vc_handler([](pt_regs* regs, u64) {
    cpuid_leaf leaf{u32(regs->ax), u32(regs->cx), 0, 0, 0, 0};
    // A result other than 0 means that the table gave no answer, which holds until set-up has
    // copied it; the MSR protocol serves those early leaves.
    if (snp_cpuid(snp_cpuid_msr_fallback, nullptr, &leaf) != 0)
      msr_protocol_cpuid(&leaf);
    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
    // CPUID is a two-byte instruction; without the step the guest would run it again on return.
    regs->ip += 2;
  });
  make_blob();
  // With EAX at 0 the SEV leaf no longer reports SEV. The blob has been handed on by the time
  // set-up reads it, which is why cc_blob_address holds kBlob at the halt while the status is
  // still 0.
  hw::phys<snp_cpuid_table>(kCpuidTable)->fn[2].eax = 0;
  blob_in_setup_data();
  EXPECT_THROW(sev_guest_setup(bp()), Halted);
  EXPECT_EQ(bp()->cc_blob_address, kBlob);
  EXPECT_EQ(sev_status_value, 0u);
}

TEST_F(SevSetup, SvsmFoundOnlyAboveVmplZero) {
  // At VMPL 0 the secrets page is never read: broken fields pass.
  for (u64 secrets_phys : {u64(0), kSecrets}) {
    machine_.reset();
    reset_guest_state();
    guest(Mode::kSnp);
    make_blob();
    blob()->secrets_phys = secrets_phys;
    // Above VMPL 0 this length, like the size of 0 below, would end the guest with a termination
    // of its own.
    blob()->secrets_len = 0;
    svsm_secrets(kCaa, 0, 0);
    blob_in_setup_data();
    EXPECT_EQ(setup(), std::nullopt);
    EXPECT_EQ(svsm_guest_vmpl_level, 0u);
    EXPECT_EQ(svsm_area_phys, 0u);
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i)
      EXPECT_EQ(snp_cpuid_copy.fn[i].eax & CPUID_SVSM_PRESENT, 0u);
  }

  // Above it, the SVSM as the secrets page describes it.
  machine_.reset();
  reset_guest_state();
  guest(Mode::kSnp).place_svsm(kCallingArea, 2);
  m().hypervisor().set_features(sev::kFeatureSnp | sev::kFeatureMultiVmpl);
  make_blob();
  svsm_secrets();
  blob_in_setup_data();
  EXPECT_EQ(setup(), std::nullopt);
  EXPECT_EQ(svsm_guest_vmpl_level, 2u);
  // The machine placed its calling area at kCallingArea; finding kCaa instead shows that set-up
  // took the address from the secrets page.
  EXPECT_EQ(svsm_area_phys, kCaa);
  // The SVSM bit must be set in the copied entry for leaf 0x8000001F and stay clear in the others.
  for (u32 i = 0; i < snp_cpuid_copy.count; ++i)
    EXPECT_EQ((snp_cpuid_copy.fn[i].eax & CPUID_SVSM_PRESENT) != 0,
              snp_cpuid_copy.fn[i].eax_in == 0x8000001F)
        << std::hex << snp_cpuid_copy.fn[i].eax_in;
}

TEST_F(SevSetup, SvsmSecretsChecks) {
  // Starts each case from a valid blob and secrets page and breaks one thing, so each reason code
  // can be tied to its check. kFeatureSnp stays set throughout, since without it the guest would
  // end earlier with {0, 2}.
  struct Case {
    const char* name;
    std::function<void(cc_blob_sev_info&, snp_secrets_page&)> spoil;
    u64 features;
    Termination want;
  } cases[] = {
      {"no secrets page",
       [](auto& b, auto&) { b.secrets_phys = 0; },
       sev::kFeatureSnp | sev::kFeatureMultiVmpl,
       {1, 6}},
      {"secrets page length",
       [](auto& b, auto&) { b.secrets_len = 4095; },
       sev::kFeatureSnp | sev::kFeatureMultiVmpl,
       {1, 6}},
      {"no SVSM area",
       [](auto&, auto& s) { s.svsm_size = 0; },
       sev::kFeatureSnp | sev::kFeatureMultiVmpl,
       {1, 7}},
      {"VMPL 0 named",
       [](auto&, auto& s) { s.svsm_guest_vmpl = 0; },
       sev::kFeatureSnp | sev::kFeatureMultiVmpl,
       {1, 8}},
      {"calling area not page-aligned",
       [](auto&, auto& s) { s.svsm_caa = 0x12345800; },
       sev::kFeatureSnp | sev::kFeatureMultiVmpl,
       {1, 9}},
      {"hypervisor without multiple VMPLs",
       [](auto&, auto&) {},
       sev::kFeatureSnp,
       {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.reset();
    reset_guest_state();
    guest(Mode::kSnp).place_svsm(kCallingArea, 1);
    m().hypervisor().set_features(c.features);
    make_blob();
    svsm_secrets();
    c.spoil(*blob(), *secrets());
    blob_in_setup_data();
    EXPECT_EQ(setup(), c.want);
  }
}

TEST_F(SevSetup, StatusReadAndUnsupportedBits) {
  struct Case {
    Mode mode;
    u64 status;  // programmed into the MSR
    u64 read, unsupported;
  } cases[] = {
      {Mode::kNone, 0x7, 0, 0},  // no SEV in CPUID: the MSR is not read
      {Mode::kSev, 0x1, 0x1, 0},
      {Mode::kSnp, 0x7, 0x7, 0},
      {Mode::kSnp, 0x7 | 0x8, 0xF, 0x8},
      {Mode::kSnp, 0x7 | 0x824B80, 0x824B87, 0},  // every tolerated bit
      {Mode::kSnp, 0x7 | 1ull << 63 | 1ull << 16, 0x8000000000010007,
       0x8000000000010000},
      {Mode::kSevEs, 0x3 | 0x10, 0x13, 0},  // no SNP: nothing unsupported
  };
  for (const Case& c : cases) {
    machine_.reset();
    guest(c.mode);
    hw::sim::set_msr(sev::kSevStatusMsrIndex, c.status);
    const u64 read = sev_status_read();
    EXPECT_EQ(read, c.read) << std::hex << c.status;
    EXPECT_EQ(snp_unsupported_status_bits(read), c.unsupported)
        << std::hex << c.status;
    // sev_status_read() returns the value and leaves storing it to its caller.
    EXPECT_EQ(sev_status_value, 0u);
  }
}

// CPUID 0x8000001F EBX bit 31 says the processor keeps caches coherent
// across encryption keys; without it a page is read once it was validated.
// Every road through detection sets the choice from the bit: with a CC
// blob, from the copied table that answers CPUID after it.
TEST_F(SevSetup, CoherencyBitDecidesTheTouchAfterValidation) {
  constexpr u32 kCoherent = 1u << 31;
  struct Road {
    const char* name;
    bool blob;
    std::function<void(SevSetup&)> detect;
  } const roads[] = {
      {"status read", false, [](SevSetup&) { sev_status_read(); }},
      {"SNP detection", false, [](SevSetup&) { snp_guest_detect(); }},
      {"set-up", false, [](SevSetup& t) { sev_guest_setup(t.bp()); }},
      {"set-up with a CC blob", true,
       [](SevSetup& t) { sev_guest_setup(t.bp()); }},
  };
  for (const Road& r : roads) {
    for (bool coherent : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (coherent ? ", coherent" : ""));
      machine_.reset();
      reset_guest_state();
      // Without this, a yes remembered from the first pass would let snp_guest_detect() return
      // before it reads the coherency bit.
      reset_setup_state();
      guest(Mode::kSnp);
      // The bit in the leaf detection reads; the live leaf says the
      // opposite when a copied table answers instead.
      const hw::CpuidRegs live = hw::sim::cpuid_table(0x8000001F, 0);
      // For example, with a blob and coherent true, the table has bit 31 set and the live leaf has
      // it clear. Detection that read the live leaf would choose to touch pages and fail the
      // check.
      const bool live_coherent = r.blob ? !coherent : coherent;
      // Replaces the whole leaf, so the other registers and the rest of EBX, which holds the C-bit
      // position, are passed through unchanged.
      hw::sim::set_cpuid(
          0x8000001F, 0,
          {live.eax,
           live_coherent ? live.ebx | kCoherent : live.ebx & ~kCoherent,
           live.ecx, live.edx});
      // Unlinks the blob of an earlier pass, which is still in the arena.
      bp()->hdr.setup_data = 0;
      if (r.blob) {
        make_blob();
        auto& leaf = hw::phys<snp_cpuid_table>(kCpuidTable)->fn[2];
        leaf.ebx = coherent ? leaf.ebx | kCoherent : leaf.ebx & ~kCoherent;
        blob_in_setup_data();
      }
      snp_touch_after_validate = coherent ? 1 : 0;  // the wrong choice
      EXPECT_EQ(terminates([&] { r.detect(*this); }), std::nullopt);
      EXPECT_EQ(int(snp_touch_after_validate), coherent ? 0 : 1);
    }
  }
}

TEST_F(SevSetup, SnpDetectionRemembersOnlyYes) {
  guest(Mode::kSnp);
  // Status 0x3 lacks the SNP bit. This no must not be stored, or the yes expected after the next
  // MSR write could not appear.
  hw::sim::set_msr(sev::kSevStatusMsrIndex, 0x3);
  EXPECT_FALSE(snp_guest_detect());
  EXPECT_EQ(snp_detected_once, 0u);
  hw::sim::set_msr(sev::kSevStatusMsrIndex, 0x7);
  EXPECT_TRUE(snp_guest_detect());
  // Asked again, the answer stands without a look at the machine.
  hw::sim::set_msr(sev::kSevStatusMsrIndex, 0x3);
  // CPUID raises #VC in this guest, so an unchanged count shows that detection did not run it
  // again.
  const unsigned vcs = m().trace().count(EventKind::kVc);
  EXPECT_TRUE(snp_guest_detect());
  EXPECT_EQ(m().trace().count(EventKind::kVc), vcs);
  EXPECT_EQ(svsm_guest_vmpl_level, 0u);
}

TEST_F(SevSetup, SnpDetectionLearnsOfAnSvsm) {
  guest(Mode::kSnp).place_svsm(kCallingArea, 1);
  EXPECT_TRUE(snp_guest_detect());
  EXPECT_EQ(svsm_area_phys, kCallingArea);
  // No blob exists here, so the address cannot stem from a secrets page. The level recorded is
  // 0xFF, not the 1 the guest runs at.
  EXPECT_EQ(svsm_guest_vmpl_level, 0xFFu);

  // An SVSM set-up already found keeps its values.
  machine_.reset();
  reset_guest_state();
  reset_setup_state();
  guest(Mode::kSnp).place_svsm(kCallingArea, 1);
  // Both values differ from what the machine would supply, so overwriting either would show.
  svsm_guest_vmpl_level = 3;
  svsm_area_phys = kCaa;
  EXPECT_TRUE(snp_guest_detect());
  EXPECT_EQ(svsm_area_phys, kCaa);
  EXPECT_EQ(svsm_guest_vmpl_level, 3u);
}

TEST_F(SevSetup, AcceptanceInAnSnpGuestValidatesEveryPage) {
  guest(Mode::kSnp);
  // guest() zeroed the status; acceptance has to see an SNP guest to validate pages.
  sev_status_value = 0x7;
  m().rmp().set(0x200000, 0x203000, {true, false});
  platform_accept_range(0x200000, 0x203000);
  for (u64 pa = 0x200000; pa < 0x203000; pa += 4096)
    EXPECT_TRUE(m().rmp().page(pa).validated) << std::hex << pa;
  // The end address is exclusive: 0x3000 bytes are three 4 KiB pages, with one PVALIDATE each.
  EXPECT_EQ(m().rmp().pvalidate_count(), 3u);
}

// Records what the hypervisor sees in the GHCB page at each call. The fields are copied on the
// spot because an answer is written over the request in the same page.
class UnsupportedReport : public SevSetup {
 protected:
  // The GHCB page as the hypervisor found it at the call.
  struct Seen {
    u64 gpa = 0, exit_code = 0, info1 = 0, info2 = 0;
    u64 valid[2] = {0, 0};
    u16 version = 0;
    u32 usage = 0;
  };
  // The hook belongs to the current machine's hypervisor, so this has to be called again after
  // each guest().
  void watch_ghcb_calls() {
    m().hypervisor().on_ghcb_page([this](u64 gpa) {
      const ghcb* g = hw::phys<const ghcb>(gpa);
      seen_.push_back({gpa,
                       g->save.sw_exit_code,
                       g->save.sw_exit_info_1,
                       g->save.sw_exit_info_2,
                       {g->save.valid_bitmap[0], g->save.valid_bitmap[1]},
                       g->protocol_version,
                       g->ghcb_usage});
    });
  }
  std::vector<Seen> seen_;
};

TEST_F(UnsupportedReport, NamesTheBitsThroughTheGhcbPageAndHalts) {
  guest(Mode::kSnp);
  watch_ghcb_calls();
  sev_status_value = 0x7 | 0x8 | 1ull << 40;
  negotiated_ghcb_version = 2;
  // Whatever an earlier call left in the page is invalidated first.
  stub_ghcb_ptr = hw::phys_addr(stub_ghcb_page);
  ghcb* page = reinterpret_cast<ghcb*>(stub_ghcb_page);
  page->save.valid_bitmap[0] = 1ull << 63;
  // Bit 33 of the second word is bit 97 of the bitmap. It and bit 63 belong to registers the
  // report does not send, so either would show up in the exact comparisons below.
  page->save.valid_bitmap[1] = 1ull << 33;
  page->protocol_version = 2;
  page->ghcb_usage = 0;
  EXPECT_THROW(snp_report_unsupported_and_halt(), Halted);
  ASSERT_EQ(seen_.size(), 1u);
  const Seen& s = seen_[0];
  EXPECT_EQ(s.gpa, stub_ghcb_ptr);
  EXPECT_EQ(s.exit_code, 0x8000FFFEu);
  EXPECT_EQ(s.info1, 0x20u);
  // The three mode bits of the status are left out; what remains is exactly the unsupported part.
  EXPECT_EQ(s.info2, 0x8 | 1ull << 40);
  // Exactly sw_exit_code, sw_exit_info_1 and sw_exit_info_2 (bits 114-116).
  EXPECT_EQ(s.valid[0], 0u);
  EXPECT_EQ(s.valid[1], 0x7ull << 50);
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.usage, 0u);
}

TEST_F(UnsupportedReport, SetsUpTheGhcbPageWhenThereIsNone) {
  guest(Mode::kSnp);
  watch_ghcb_calls();
  sev_status_value = 0x7 | 0x20;
  negotiated_ghcb_version = 2;
  EXPECT_THROW(snp_report_unsupported_and_halt(), Halted);
  EXPECT_EQ(stub_ghcb_ptr, hw::phys_addr(stub_ghcb_page));
  // Under SNP the hypervisor serves only a registered page, so the report has to register the one
  // it sets up before the call.
  EXPECT_EQ(m().hypervisor().registered_ghcb(), stub_ghcb_ptr);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].info2, 0x20u);
}

TEST_F(UnsupportedReport, ReturnsOrEndsWithoutTheReport) {
  struct Case {
    u64 status;
    u16 version;
    std::optional<Termination> want;
  } cases[] = {
      {0x3 | 0x8, 2, std::nullopt},  // not SNP
      {0x7 | 0x824B80, 2, std::nullopt},
      {0x7 | 0x8, 1, Termination{0, 2}},
  };
  for (const Case& c : cases) {
    machine_.reset();
    guest(Mode::kSnp);
    watch_ghcb_calls();
    sev_status_value = c.status;
    negotiated_ghcb_version = c.version;
    EXPECT_EQ(terminates([] { snp_report_unsupported_and_halt(); }), c.want);
    EXPECT_THAT(seen_, IsEmpty());
  }
}

}  // namespace
}  // namespace sevtest
