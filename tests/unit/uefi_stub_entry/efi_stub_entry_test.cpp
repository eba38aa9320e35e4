// efi_stub_entry under the fake firmware of both widths: the record it
// builds (PE roads) or keeps (handover roads), the placement it derives from
// the seed, the veto words and old AMI firmware, every failure exit with its
// messages, status and what stays allocated, and the order of its steps.
#include "efi_stub_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "boot/bootparam.h"
#include "boot_seed_table.h"
#include "efi/device_path.h"
#include "efi/dxe_services.h"
#include "efi/file_system.h"
#include "efi/graphics_output.h"
#include "efi/korvo_initrd.h"
#include "efi/load_file.h"
#include "efi/loaded_image.h"
#include "efi/measurement.h"
#include "efi/memory_attribute.h"
#include "efi/pci_io.h"
#include "efi/rng.h"
#include "efi/runtime_services.h"
#include "efi/smbios.h"
#include "efi/vendor_protocols.h"
#include "efi_paging_switch.h"
#include "fake_file_system.h"
#include "fake_graphics.h"
#include "fake_load_file2.h"
#include "fake_measurement.h"
#include "fake_text_paths.h"
#include "fake_vendor_protocols.h"
#include "hwsim.h"
#include "kernel_image_protection.h"
#include "payload_constants.h"
#include "stub_entry_fixture.h"

namespace stub_entry_test {
namespace {

using uefi_fake::FakeLoadFile2;
using uefi_fake::FakeMemoryAcceptance;
using uefi_fake::PathNode;

constexpr u32 VARIABLE_ACCESS = 0x6;  // boot-service and runtime access
// The kernel core span the placement examples are worked for.
constexpr u64 EXAMPLE_SPAN = 0x4230000;

std::vector<PathNode> initrd_media_nodes() {
  std::vector<u8> guid(sizeof(efi_guid_t));
  std::memcpy(guid.data(), &KORVO_EFI_INITRD_MEDIA_GUID, guid.size());
  return {{EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, guid}};
}

std::vector<u8> initrd_bytes(size_t n) {
  std::vector<u8> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<u8>(i * 13 + 5);
  return bytes;
}

std::string command_line(const boot_params& bp) {
  const u64 address = bp.hdr.cmd_line_ptr | (u64{bp.ext_cmd_line_ptr} << 32);
  return address ? reinterpret_cast<const char*>(address) : "(none)";
}

// The offset formula written out independently of the stub's helper.
u64 expected_offset(u64 seed, u64 span) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(0x3f000000 - span) * (seed >> 32);
  return (0x1000000 + static_cast<u64>(product >> 32)) & ~0x1fffffull;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

// The memory attribute protocol: SetMemoryAttributes and
// ClearMemoryAttributes answer `status` and record the ranges.
struct FakeMemoryAttributes {
  FakeMemoryAttributes(uefi_fake::Firmware& fw, efi_status_t answer)
      : status(answer) {
    void* p = fw.make_interface<efi_memory_attribute_protocol>([&](auto* m) {
      fw.bind(m->SetMemoryAttributes, "SetMemoryAttributes",
              [this](void*, u64 base, u64 length, u64) {
                set.push_back({base, length});
                return status;
              });
      fw.bind(m->ClearMemoryAttributes, "ClearMemoryAttributes",
              [this](void*, u64, u64, u64) { return status; });
    });
    fw.install(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, p);
  }
  efi_status_t status;
  std::vector<std::pair<u64, u64>> set;
};

TEST_P(StubEntryTest, PeRoadBuildsTheRecordAndEntersTheCore) {
  load_options(u"console=ttyS0 mem_encrypt=on");
  install_rng(0x123456789abcdef0ull);
  fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, VARIABLE_ACCESS,
                    {1});
  fw().set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, VARIABLE_ACCESS,
                    {0});
  FakeLoadFile2 initrd(fw(), initrd_media_nodes(), initrd_bytes(100));
  FakeMemoryAttributes attributes(fw(), EFI_SUCCESS);

  const Outcome r = run();
  ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
  keep_everything();

  // A zeroed LoaderData page with the four header values and the command
  // line; nothing of the image's own header.
  const Alloc* page = first_allocation(true, EfiLoaderData);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.bp), page->address);
  const boot_params& bp = *r.bp;
  EXPECT_EQ(bp.hdr.root_flags, 1);
  EXPECT_EQ(bp.hdr.vid_mode, 0xffff);
  EXPECT_EQ(bp.hdr.type_of_loader, 0x21);
  EXPECT_EQ(bp.hdr.initrd_addr_max, 0x7fffffffu);
  EXPECT_EQ(bp.hdr.header, 0u);
  EXPECT_EQ(bp.hdr.version, 0);
  EXPECT_EQ(bp.hdr.kernel_alignment, 0u);
  EXPECT_EQ(command_line(bp), "console=ttyS0 mem_encrypt=on");
  EXPECT_EQ(bp.hdr.xloadflags, XLOAD_MEM_ENCRYPT);
  EXPECT_EQ(bp.hdr.loadflags, LOADFLAG_RANDOMIZED);
  EXPECT_EQ(bp.secure_boot, 3);

  // The initrd the firmware's provider gave, as its table records it.
  const auto* table = static_cast<const korvo_efi_initrd*>(
      fw().table(KORVO_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, 100u);
  EXPECT_EQ(bp.hdr.ramdisk_image | (u64{bp.ext_ramdisk_image} << 32),
            table->base);
  EXPECT_EQ(bp.hdr.ramdisk_size | (u64{bp.ext_ramdisk_size} << 32), 100u);

  // Boot services left with the map described in efi_info, the e820 table
  // made from it.
  EXPECT_EQ(bp.efi_info.efi_loader_signature,
            is64() ? 0x34364c45u : 0x32334c45u);
  EXPECT_GT(bp.e820_entries, 0);
  EXPECT_TRUE(fw().boot_services_exited());

  // The kernel buffer: EfiLoaderCode, 2 MiB aligned at or above 16 MiB,
  // the core's span rounded up; its text and init text made executable;
  // entered at the unpacker's entry offset with interrupts off.
  const Alloc* buffer = first_allocation(true, EfiLoaderCode);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->address % 0x200000, 0u);
  EXPECT_GE(buffer->address, 0x1000000u);
  EXPECT_EQ(buffer->size, 0x600000u);
  EXPECT_EQ(r.entry, buffer->address + core_fixture::kEntryOffset);
  EXPECT_FALSE(r.interrupts);
  const std::vector<std::pair<u64, u64>> protected_ranges = {
      {buffer->address, 0x2000}, {buffer->address + 0x4000, 0x1000}};
  EXPECT_EQ(attributes.set, protected_ranges);

  EXPECT_NE(stub_loaded_image, nullptr);
  EXPECT_EQ(r.console, "");
}

TEST_P(StubEntryTest, HandoverRoadKeepsTheLoadersRecord) {
  boot_params* bp = loader_record("nokaslr mem_encrypt=off");
  bp->hdr.root_flags = 0;
  bp->hdr.vid_mode = 3;
  bp->hdr.type_of_loader = 0x72;
  bp->hdr.initrd_addr_max = 0x37ffffff;
  bp->hdr.loadflags = 0x01;
  bp->hdr.xloadflags = 0x1b;
  bp->secure_boot = 3;
  bp->hdr.ramdisk_image = 0x5000000;
  bp->hdr.ramdisk_size = 0x1000;
  const boot_params before = *bp;
  fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, VARIABLE_ACCESS,
                    {0});
  install_rng(~0ull);

  const Outcome r = run(bp);
  ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
  keep_everything();

  EXPECT_EQ(r.bp, bp);
  EXPECT_EQ(bp->hdr.cmd_line_ptr, before.hdr.cmd_line_ptr);
  EXPECT_EQ(bp->ext_cmd_line_ptr, before.ext_cmd_line_ptr);
  EXPECT_EQ(bp->hdr.root_flags, 0);
  EXPECT_EQ(bp->hdr.vid_mode, 3);
  EXPECT_EQ(bp->hdr.type_of_loader, 0x72);
  EXPECT_EQ(bp->hdr.initrd_addr_max, 0x37ffffffu);
  // "nokaslr" and "mem_encrypt=off" leave the flags as they came.
  EXPECT_EQ(bp->hdr.loadflags, 0x01);
  EXPECT_EQ(bp->hdr.xloadflags, 0x1b);
  // The loader's Secure Boot state and initrd stay; no variable is read and
  // no image interface asked for.
  EXPECT_EQ(bp->secure_boot, 3);
  EXPECT_EQ(bp->hdr.ramdisk_image, 0x5000000u);
  EXPECT_EQ(bp->hdr.ramdisk_size, 0x1000u);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "GetVariable SecureBoot"),
            0);
  EXPECT_EQ(
      std::count(trace.begin(), trace.end(), "HandleProtocol LoadedImage"), 0);
  EXPECT_EQ(stub_loaded_image, nullptr);
  // The firmware has no memory attribute protocol: nothing of the failed
  // lookup (which the fake firmware scribbles over) is kept.
  EXPECT_EQ(memory_attribute_service, nullptr);

  // Without randomisation: the first slot at 16 MiB of virtual offset, and
  // the firmware's generator asked for the seed table's bytes only.
  EXPECT_EQ(kernel_buffer(), first_slot);
  EXPECT_EQ(virtual_offset(kernel_buffer()), 0x1000000u);
  EXPECT_EQ(rng_requests, 1u);
}

TEST_P(StubEntryTest, PlacementFollowsTheSeed) {
  enum class Rng { none, gives, fails, null_interface };
  struct Case {
    const char* what;
    Rng rng;
    u64 seed;
    bool first_slot;
  };
  const Case cases[] = {
      {"upper half 0", Rng::gives, 0x0000000000000000ull, true},
      {"upper half 0x80000000", Rng::gives, 0x8000000000000000ull, true},
      {"all ones", Rng::gives, ~0ull, false},
      {"lower half picks a later slot", Rng::gives, 0x80000000ull, false},
      // Without a generator's answer the seed is the stub's own entropy.
      {"no generator", Rng::none, 0, false},
      {"generator fails", Rng::fails, 0, false},
      // Found with no interface: nothing is called through it, neither for
      // the placement nor for the seed table.
      {"generator without an interface", Rng::null_interface, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    kernel_total_size = EXAMPLE_SPAN;
    load_options(u"");
    if (c.rng == Rng::null_interface)
      fw().install(fw().new_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
    else if (c.rng != Rng::none)
      install_rng(c.seed, c.rng == Rng::fails);

    const Outcome r = run();
    ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
    keep_everything();
    ASSERT_TRUE(own_entropy.has_value());
    const u64 seed = c.rng == Rng::gives ? c.seed : *own_entropy;
    EXPECT_EQ(virtual_offset(kernel_buffer()),
              expected_offset(seed, EXAMPLE_SPAN));
    if (c.rng == Rng::gives) {
      EXPECT_EQ(kernel_buffer() == first_slot, c.first_slot);
    }
    EXPECT_EQ(r.bp->hdr.loadflags & LOADFLAG_RANDOMIZED, LOADFLAG_RANDOMIZED);
    EXPECT_EQ(fw().table(BOOT_SEED_TABLE_GUID) != nullptr, c.rng == Rng::gives);
  }
  // The worked examples of the formula for this span.
  EXPECT_EQ(expected_offset(0, EXAMPLE_SPAN), 0x1000000u);
  EXPECT_EQ(expected_offset(0x8000000000000000ull, EXAMPLE_SPAN), 0x1e600000u);
  EXPECT_EQ(expected_offset(~0ull, EXAMPLE_SPAN), 0x3bc00000u);
}

// A veto word in the line or old AMI firmware takes the first physical slot
// and keeps the virtual offset random; the message shows at its level.
TEST_P(StubEntryTest, VetoWordsAndOldAmiFirmwareTakeTheFirstSlot) {
  constexpr u32 REVISION_2_0 = 0x20000;
  const std::u16string ami = u"American Megatrends";
  struct Case {
    std::u16string options;
    u32 revision;
    std::u16string vendor;
    bool first_slot;
    std::string message;
  };
  const std::string mem_msg =
      "EFI stub: mem= detected on the kernel command line - disabling "
      "physical KASLR\n";
  const std::string ami_msg =
      "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling "
      "physical KASLR\n";
  const Case cases[] = {
      {u"efi=debug mem=1G", 0, u"", true, mem_msg},
      {u"mem=1G", 0, u"", true, ""},  // information hides by default
      {u"efi=debug root=/dev/sda hugepages=4", 0, u"", true,
       "EFI stub: hugepages= detected on the kernel command line - "
       "disabling physical KASLR\n"},
      {u"efi=debug xmem=1G", 0, u"", false, ""},
      {u"efi=debug iomem=relaxed mem=2G", 0, u"", true, mem_msg},
      // Two in the table's order: the message names the table's first.
      {u"efi=debug memmap=64M$0 hugepages=4", 0, u"", true,
       "EFI stub: memmap= detected on the kernel command line - disabling "
       "physical KASLR\n"},
      {u"efi=debug", REVISION_2_0, ami, true, ami_msg},
      {u"efi=debug mem=1G", REVISION_2_0, ami, true, ami_msg},
      {u"efi=debug", REVISION_2_0 + 1, ami, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options.begin(), c.options.end()) + " rev " +
                 std::to_string(c.revision));
    uefi_fake::Firmware::Options options;
    if (c.revision) {
      options.revision = c.revision;
      options.vendor = c.vendor;
    }
    restart(options);
    kernel_total_size = EXAMPLE_SPAN;
    load_options(c.options);
    install_rng(0x8000000080000000ull);

    const Outcome r = run();
    ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
    keep_everything();
    EXPECT_EQ(kernel_buffer() == first_slot, c.first_slot);
    EXPECT_EQ(virtual_offset(kernel_buffer()), 0x1e600000u);
    EXPECT_EQ(count(r.console, "disabling physical KASLR"),
              c.message.empty() ? 0u : 1u)
        << r.console;
    if (!c.message.empty()) {
      EXPECT_NE(r.console.find(c.message), std::string::npos);
    }
  }
}

TEST_P(StubEntryTest, DxeServicesTableKeptOnlyWithItsSignature) {
  struct Case {
    const char* what;
    u64 signature;
    std::u16string options;
    bool kept;
  };
  const Case cases[] = {
      {"valid", DXE_SERVICES_SIGNATURE, u"", true},
      {"bad", 0x1234, u"", false},
      // The warning comes before the options are parsed.
      {"bad, quiet", 0x1234, u"quiet", false},
  };
  const std::string warning =
      "EFI stub: WARNING: Ignoring DXE services table: invalid signature\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    load_options(c.options);
    // Its memory-space walk finds nothing (the protection steps then leave
    // memory as it is).
    void* table = fw().make_interface<efi_dxe_services_table>([&](auto* t) {
      t->hdr.signature = c.signature;
      fw().bind(t->GetMemorySpaceDescriptor, "GetMemorySpaceDescriptor",
                [](u64, void*) { return EFI_NOT_FOUND; });
    });
    fw().install_table(DXE_SERVICES_TABLE_GUID, table);

    const Outcome r = run();
    ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
    keep_everything();
    EXPECT_EQ(dxe_services, c.kept ? table : nullptr);
    EXPECT_EQ(std::count(fw().calls().begin(), fw().calls().end(),
                         "GetMemorySpaceDescriptor") != 0,
              c.kept);
    EXPECT_EQ(r.console, c.kept ? "" : warning);
  }
}

// Every exit other than the jump: what is printed, the status Exit gets
// and what stays allocated (anything else left is a leak).
TEST_P(StubEntryTest, FailureExits) {
  enum Kept : unsigned { NOTHING = 0, RECORD = 1, BUFFER = 2 };
  const std::string common = "EFI stub: ERROR: efi_stub_entry() failed!\n";
  const std::string decompress =
      "EFI stub: ERROR: Failed to decompress kernel\n";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string printed;
    efi_status_t status;
    unsigned kept;
    bool x64_only = false;
  };
  auto refuse_nth = [this](bool pages, u32 type, unsigned nth,
                           efi_status_t status) {
    refuse = [=](bool p, u32 t, unsigned n) -> std::optional<efi_status_t> {
      if (p == pages && t == type && n == nth) return status;
      return std::nullopt;
    };
  };
  std::optional<FakeLoadFile2> provider;
  std::optional<FakeMemoryAttributes> attributes;
  std::optional<FakeMemoryAcceptance> acceptance;
  std::vector<u8> corrupt;
  const Case cases[] = {
      {"system table signature",
       [&] { *static_cast<u64*>(fw().system_table()) ^= 1; }, "",
       EFI_INVALID_PARAMETER, NOTHING},
      {"no loaded image", [&] { image = fw().new_handle(); },
       "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n",
       EFI_UNSUPPORTED, NOTHING},
      {"no page for boot_params",
       [&] { refuse_nth(true, EfiLoaderData, 1, EFI_OUT_OF_RESOURCES); }, "",
       EFI_OUT_OF_RESOURCES, NOTHING},
      {"command line not built",
       [&] { refuse_nth(false, EfiLoaderData, 1, EFI_NOT_FOUND); }, "",
       EFI_OUT_OF_RESOURCES, NOTHING},
      {"unsupported SEV-SNP features",
       [&] {
         hw::sim::set_cpuid(0x80000000, 0, {0x8000001f, 0, 0, 0});
         hw::sim::set_cpuid(0x8000001f, 0, {0x2, 0, 0, 0});
         hw::sim::set_msr(0xc0010131, 0x7 | 0x8);
       },
       "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\n",
       EFI_UNSUPPORTED, RECORD},
      {"paging-switch pages",
       [&] {
         give_la57();
         refuse_nth(true, EfiLoaderData, 2, EFI_OUT_OF_RESOURCES);
       },
       "EFI stub: ERROR: efi_setup_5level_paging() failed!\n" + common,
       EFI_OUT_OF_RESOURCES, RECORD, true},
      {"option parse",
       [&] { refuse_nth(false, EfiLoaderData, 2, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to parse options\n" + common,
       EFI_OUT_OF_RESOURCES, RECORD},
      {"kernel buffer",
       [&] { refuse_nth(true, EfiLoaderCode, 1, EFI_NOT_FOUND); },
       decompress + common, EFI_NOT_FOUND, RECORD},
      {"gzip stage",
       [&] {
         corrupt = payload;
         corrupt[0] = 0;
         input_data = corrupt.data();
       },
       "EFI stub: WARNING: Decompression failed: Not a gzip file\n" +
           decompress + common,
       EFI_LOAD_ERROR, RECORD},
      {"protection of the text",
       [&] { attributes.emplace(fw(), EFI_ACCESS_DENIED); },
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n" +
           decompress + common,
       EFI_ACCESS_DENIED, RECORD | BUFFER},
      {"initrd",
       [&] {
         provider.emplace(fw(), initrd_media_nodes(), initrd_bytes(10));
         provider->answer = [](const FakeLoadFile2::Call& call)
             -> std::optional<efi_status_t> {
           if (call.buffer) return EFI_DEVICE_ERROR;
           return std::nullopt;
         };
       },
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n" + common,
       EFI_LOAD_ERROR, RECORD | BUFFER},
      {"exit_boot",
       [&] {
         // The map cannot be read once the step before exit_boot has run.
         acceptance.emplace(fw());
         auto map = fw().services.GetMemoryMap;
         fw().services.GetMemoryMap =
             [&, map](u64* size, efi_memory_desc_t* out, u64* key, u64* stride,
                      u32* version) -> efi_status_t {
           if (acceptance->calls && out) return EFI_DEVICE_ERROR;
           return map(size, out, key, stride, version);
         };
       },
       "EFI stub: ERROR: exit_boot() failed!\n" + common, EFI_DEVICE_ERROR,
       RECORD | BUFFER},
  };
  for (const Case& c : cases) {
    if (c.x64_only && !is64()) continue;
    SCOPED_TRACE(c.what);
    provider.reset();
    attributes.reset();
    acceptance.reset();
    restart();
    load_options(u"console=ttyS0");
    c.arrange();

    const Outcome r = run();
    ASSERT_EQ(r.end, Outcome::End::exited) << r.console;
    EXPECT_EQ(r.console, c.printed);
    EXPECT_EQ(r.status, c.status);
    if (!is64()) {
      // 32-bit firmware gets the status narrowed.
      ASSERT_FALSE(fw().raw_calls32().empty());
      EXPECT_EQ(fw().raw_calls32().back().args[1], efi_narrow_status(c.status));
    }
    // What the Part leaves allocated; the ledger finds anything else.
    const Alloc* page = first_allocation(true, EfiLoaderData);
    const Alloc* line = first_allocation(false, EfiLoaderData);
    if (c.kept & RECORD) {
      ASSERT_TRUE(page && line);
      EXPECT_NE(fw().allocation_at(page->address), nullptr);
      fw().keep(page->address);
      fw().keep(line->address);
    }
    if (c.kept & BUFFER) {
      ASSERT_NE(kernel_buffer(), 0u);
      EXPECT_NE(fw().allocation_at(kernel_buffer()), nullptr);
      fw().keep(kernel_buffer());
    }
    // The ledger is checked here, in this case's scope.
    provider.reset();
    attributes.reset();
    acceptance.reset();
    restart();
  }
}

// What one boot showed of itself, for comparing two boots: how it ended,
// what it printed, the members and services it called (lookups aside, as
// a protocol found without an interface takes lookups of its own), what
// stayed allocated and the initrd it handed over.
struct Seen {
  Outcome::End end;
  efi_status_t status;
  std::string console;
  std::vector<std::string> calls;
  std::vector<std::tuple<int, u32, u64>> live;  // kind, memory type, size
  u64 ramdisk_size;

  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os) {
  *os << "end " << static_cast<int>(seen.end) << " status 0x" << std::hex
      << seen.status << std::dec << " ramdisk " << seen.ramdisk_size
      << "\nconsole:\n"
      << seen.console << "calls:";
  for (const std::string& call : seen.calls) *os << ' ' << call;
  *os << "\nlive:";
  for (const auto& [kind, type, size] : seen.live)
    *os << " (" << kind << ' ' << type << ' ' << size << ')';
}

// Every protocol the boot reads, found with a null interface, is as good as
// missing: the boot goes on, or fails, exactly as without the protocol,
// nothing is called through null, and nothing more stays allocated.
TEST_P(StubEntryTest, ProtocolsWithoutAnInterfaceCountAsMissing) {
  using uefi_fake::FakeGop;
  using uefi_fake::FakeMeasurement;
  using uefi_fake::FakeTextToPath;
  using uefi_fake::FakeVolume;
  struct Case {
    const char* what;
    // Sets up the firmware for a boot; with `null` the case's protocol is
    // installed without an interface, else left out.
    std::function<void(bool null)> arrange;
    // The initrd the boot without the protocol hands over (it enters the
    // kernel core unless the case says otherwise).
    u64 ramdisk = 0;
    uefi_fake::Firmware::Options options = {};
    Outcome::End end = Outcome::End::entered;
  };
  const PathNode disk2 = {1, 1, {0, 2}};
  // Fakes that must outlive the boot.
  std::optional<FakeVolume> volume, other_volume;
  std::optional<FakeTextToPath> text_paths;
  std::optional<FakeMeasurement> measurement;
  std::optional<FakeLoadFile2> provider;
  std::optional<FakeGop> gop;
  auto null_on = [this](efi_handle_t handle, const efi_guid_t& guid,
                        bool null) {
    if (null) fw().install(handle, guid, nullptr);
  };
  auto null_alone = [this, null_on](const efi_guid_t& guid, bool null) {
    null_on(fw().new_handle(), guid, null);
  };
  // The image's volume with the files the cases name.
  auto image_volume = [&](const char16_t* options) {
    volume.emplace(fw());
    volume->add_file(u"initrd", initrd_bytes(300));
    volume->add_file(u"disk2-initrd", initrd_bytes(200));
    load_options(options, volume->handle());
  };
  auto cc_protocol = [&] {
    measurement.emplace(fw(), FakeMeasurement::Kind::cc);
    measurement->mr_index = {{9, 2}};
    measurement->logs[2] = {
        EFI_SUCCESS, reinterpret_cast<uintptr_t>(fw().firmware_alloc(64)), 0};
  };
  uefi_fake::Firmware::Options apple;
  apple.vendor = u"Apple";
  const Case cases[] = {
      // The image's own interface: the boot ends as for a failed lookup,
      // with its error and the firmware's status.
      {"loaded image",
       [&](bool null) { null_on(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, null); },
       0,
       {},
       Outcome::End::exited},
      // Measurement: the load options and the initrd are measured, the log
      // copied, through whichever protocol has an interface.
      {"TCG2 alone",
       [&](bool null) {
         image_volume(u"initrd=initrd");
         null_alone(EFI_TCG2_PROTOCOL_GUID, null);
       },
       300},
      {"TCG2 beside a CC protocol",
       [&](bool null) {
         image_volume(u"initrd=initrd");
         cc_protocol();
         null_alone(EFI_TCG2_PROTOCOL_GUID, null);
       },
       300},
      {"CC alone",
       [&](bool null) {
         image_volume(u"initrd=initrd");
         null_alone(EFI_CC_MEASUREMENT_PROTOCOL_GUID, null);
       },
       300},
      // The initrd: without a provider's interface the files are read.
      {"Load File 2",
       [&](bool null) {
         image_volume(u"initrd=initrd");
         if (!null) return;
         provider.emplace(fw(), initrd_media_nodes(), initrd_bytes(10));
         fw().install(provider->handle(), EFI_LOAD_FILE2_PROTOCOL_GUID,
                      nullptr);
       },
       300},
      // Names are not converted; the image's volume serves them as written.
      {"device path from text",
       [&](bool null) {
         image_volume(u"initrd=disk2-initrd");
         null_alone(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, null);
       },
       200},
      // The volume a converted name leads to: without its interface the
      // name stays as written and goes to the image's volume.
      {"file system of a converted name",
       [&](bool null) {
         image_volume(u"initrd=disk2-initrd");
         text_paths.emplace(fw());
         text_paths->add(u"disk2-initrd",
                         {disk2, uefi_fake::file_path_node(u"\\initrd")});
         other_volume.emplace(fw(), std::vector<PathNode>{disk2});
         other_volume->add_file(u"initrd", initrd_bytes(100));
         fw().uninstall(other_volume->handle(),
                        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
         null_on(other_volume->handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                 null);
       },
       200},
      // The image's device without a file system: its error, no initrd,
      // the boot goes on.
      {"file system of the image's device",
       [&](bool null) {
         const efi_handle_t device = fw().new_handle();
         load_options(u"initrd=initrd", device);
         null_on(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, null);
       }},
      {"random-number generator",
       [&](bool null) {
         load_options(u"");
         null_alone(EFI_RNG_PROTOCOL_GUID, null);
       }},
      {"memory attributes",
       [&](bool null) {
         load_options(u"");
         null_alone(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, null);
       }},
      {"graphics output",
       [&](bool null) {
         load_options(u"");
         null_alone(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, null);
       }},
      {"EDID",
       [&](bool null) {
         load_options(u"");
         gop.emplace(fw(),
                     std::vector<uefi_fake::GopMode>{
                         {800, 600, PixelBlueGreenRedReserved8BitPerColor}});
         null_on(gop->handle(), EFI_EDID_ACTIVE_PROTOCOL_GUID, null);
         null_on(gop->handle(), EFI_EDID_DISCOVERED_PROTOCOL_GUID, null);
       }},
      {"PCI I/O",
       [&](bool null) {
         load_options(u"");
         null_alone(EFI_PCI_IO_PROTOCOL_GUID, null);
       }},
      {"Apple device properties",
       [&](bool null) {
         load_options(u"");
         null_alone(DEVICE_PROPERTIES_PROTOCOL_GUID, null);
       },
       0, apple},
      {"SMBIOS",
       [&](bool null) {
         load_options(u"");
         null_alone(EFI_SMBIOS_PROTOCOL_GUID, null);
       },
       0, apple},
      {"unaccepted memory",
       [&](bool null) {
         load_options(u"");
         null_alone(UNACCEPTED_MEMORY_PROTOCOL_GUID, null);
       }},
  };
  auto drop_fakes = [&] {
    volume.reset();
    other_volume.reset();
    text_paths.reset();
    measurement.reset();
    provider.reset();
    gop.reset();
  };
  auto boot = [&](const Case& c, bool null) {
    restart(c.options);
    c.arrange(null);
    const Outcome r = run();
    Seen seen{r.end, r.status, r.console, {}, {}, 0};
    for (const std::string& call : fw().calls())
      if (call != "HandleProtocol" && call != "LocateProtocol" &&
          call != "LocateDevicePath" && call != "LocateHandleBuffer" &&
          call != "FreePool")
        seen.calls.push_back(call);
    for (const uefi_fake::Allocation& a : fw().live_allocations())
      seen.live.emplace_back(static_cast<int>(a.kind), a.memory_type, a.size);
    std::sort(seen.live.begin(), seen.live.end());
    if (r.end == Outcome::End::entered) {
      seen.ramdisk_size = r.bp->hdr.ramdisk_size;
      keep_everything();
    }
    // The ledger is checked here, in the case's scope.
    drop_fakes();
    restart();
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen missing = boot(c, false);
    EXPECT_EQ(missing.end, c.end) << missing.console;
    EXPECT_EQ(missing.ramdisk_size, c.ramdisk);
    const Seen without_interface = boot(c, true);
    EXPECT_EQ(without_interface, missing);
  }
}

// Memory above 4 GiB holds the last slots of the map, and a seed whose low
// half is all ones takes the very last slot there is. On 32-bit firmware
// the buffer must still end below 4 GiB; 64-bit firmware takes the slot
// above.
TEST_P(StubEntryTest, KernelBufferStaysBelow4GiBOn32BitFirmware) {
  constexpr u64 FOUR_GIB = 1ull << 32;
  uefi_fake::Firmware::Options options;
  options.high_memory = 64ull << 20;
  restart(options);
  load_options(u"");
  install_rng(0xffffffffull);
  bool high_conventional = false;
  for (const efi_memory_desc_t& d : fw().memory_map())
    high_conventional |=
        d.type == EfiConventionalMemory && d.phys_addr >= FOUR_GIB;
  ASSERT_TRUE(high_conventional);

  const Outcome r = run();
  ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
  keep_everything();
  const Alloc* buffer = first_allocation(true, EfiLoaderCode);
  ASSERT_NE(buffer, nullptr);
  if (is64()) {
    EXPECT_GE(buffer->address, uefi_fake::Firmware::high_memory_base);
  } else {
    EXPECT_LE(buffer->address + buffer->size, FOUR_GIB);
  }
  EXPECT_EQ(r.entry, buffer->address + core_fixture::kEntryOffset);
}

// 5-level paging needs LA57 in leaf 7 and a highest basic leaf above 6; a
// processor that reports only up to leaf 6 gets 4 levels whatever its leaf
// 7 says. (32-bit firmware never switches.)
TEST_P(StubEntryTest, FiveLevelPagingNeedsLeafSevenReported) {
  struct Case {
    u32 highest_leaf;
    bool five_level_on_x64;
  };
  const Case cases[] = {{6, false}, {7, true}, {0xd, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("highest basic leaf " + std::to_string(c.highest_leaf));
    restart();
    hw::sim::set_cpuid(0, 0, {c.highest_leaf, 0, 0, 0});
    hw::sim::set_cpuid(7, 0, {0, 0, 1u << 16, 0});
    load_options(u"");

    const Outcome r = run();
    ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
    keep_everything();
    const bool five_level = is64() && c.five_level_on_x64;
    EXPECT_EQ((r.cr4 & (1ul << 12)) != 0, five_level);
    EXPECT_EQ(depth_switch_page != 0, five_level);
  }
}

// A loader's record may come with screen and EDID data of its own; without
// a graphics output device both are handed over zeroed.
TEST_P(StubEntryTest, StaleScreenAndEdidInfoAreZeroedWithoutGraphics) {
  boot_params* bp = loader_record("console=ttyS0");
  std::memset(&bp->screen_info, 0x5a, sizeof bp->screen_info);
  std::memset(&bp->edid_info, 0xa5, sizeof bp->edid_info);

  const Outcome r = run(bp);
  ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
  keep_everything();
  ASSERT_EQ(r.bp, bp);
  EXPECT_NE(std::find(trace.begin(), trace.end(),
                      "LocateHandleBuffer GraphicsOutput"),
            trace.end());
  const auto* screen = reinterpret_cast<const u8*>(&bp->screen_info);
  const auto* edid = reinterpret_cast<const u8*>(&bp->edid_info);
  EXPECT_EQ(std::vector<u8>(screen, screen + sizeof bp->screen_info),
            std::vector<u8>(sizeof bp->screen_info, 0));
  EXPECT_EQ(std::vector<u8>(edid, edid + sizeof bp->edid_info),
            std::vector<u8>(sizeof bp->edid_info, 0));
}

// The steps in the Part's order, as the firmware sees their first calls;
// the paging switch and the jump come after boot services are gone.
TEST_P(StubEntryTest, StepsRunInOrder) {
  give_la57();
  load_options(u"efi=debug");
  install_rng(0x1111111122222222ull);
  FakeLoadFile2 initrd(fw(), initrd_media_nodes(), initrd_bytes(64));
  FakeMemoryAttributes attributes(fw(), EFI_SUCCESS);
  // A failing acceptance call is reported and the boot goes on.
  FakeMemoryAcceptance acceptance(fw(), EFI_DEVICE_ERROR);

  const Outcome r = run();
  ASSERT_EQ(r.end, Outcome::End::entered) << r.console;
  keep_everything();

  std::vector<std::string> steps = {
      "HandleProtocol LoadedImage",
      "AllocatePages 2",  // boot_params
      "LocateProtocol MemoryAttribute",
  };
  if (is64()) steps.push_back("AllocatePages 2");  // the paging switch
  for (const char* s : {
           "LocateProtocol Rng",
           "AllocatePages 1",  // the kernel buffer
           "LocateDevicePath LoadFile2",
           "GetVariable SecureBoot",
           "GetVariable MemoryOverwriteRequestControl",
           "GetVariable RandomSeed",
           "LocateProtocol Tcg2",
           "LocateHandleBuffer GraphicsOutput",
           "LocateHandleBuffer PciIo",
           "LocateProtocol UnacceptedMemory",
           "ExitBootServices",
       })
    steps.push_back(s);
  size_t at = 0;
  for (const std::string& step : steps) {
    const auto found =
        std::find(trace.begin() + static_cast<long>(at), trace.end(), step);
    ASSERT_NE(found, trace.end()) << step << " not after step " << at;
    at = static_cast<size_t>(found - trace.begin()) + 1;
  }
  EXPECT_EQ(acceptance.calls, 1u);
  EXPECT_NE(
      r.console.find("EFI stub: ERROR: Memory acceptance protocol failed\n"),
      std::string::npos)
      << r.console;
  EXPECT_FALSE(r.interrupts);
  // 5-level paging on 64-bit firmware; 32-bit firmware has no switch.
  EXPECT_EQ((r.cr4 & (1ul << 12)) != 0, is64());
}

UEFI_FAKE_BOTH_WIDTHS(StubEntryTest);

}  // namespace
}  // namespace stub_entry_test
