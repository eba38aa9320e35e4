/*
 * Runs efi_stub_entry against a fake firmware and simulated hardware, and turns the way it ends
 * into an Outcome. The stub's globals and the simulation are reset before the firmware starts;
 * prepare() then sets up a payload and wraps the boot services, so it needs a running firmware.
 * The wrappers log calls in trace, record successful allocations and let a test refuse one through
 * refuse. Kernel entry and halting are hooks that throw, and run() catches them along with the
 * firmware's image exit.
 */
#include "stub_entry_fixture.h"

#include <algorithm>
#include <map>
#include <memory>

#include "boot_seed_table.h"
#include "cmdline.h"
#include "efi/graphics_output.h"
#include "efi/load_file.h"
#include "efi/measurement.h"
#include "efi/memory_attribute.h"
#include "efi/pci_io.h"
#include "efi/rng.h"
#include "efi/vendor_protocols.h"
#include "efi_paging_switch.h"
#include "efi_stub_entry.h"
#include "firmware_call.h"
#include "firmware_tables.h"
#include "graphics_output_setup.h"
#include "hwsim.h"
#include "kaslr.h"
#include "kernel_image_protection.h"
#include "memory_map_snapshot.h"
#include "option_files_load.h"
#include "payload_constants.h"
#include "payload_fixture.h"
#include "sev_guest_setup.h"
#include "stub_cmdline.h"
#include "stub_console.h"
#include "stub_heap.h"
#include "stub_option_state.h"

namespace stub_entry_test {

namespace {

// Thrown by the kernel entry hook. Interrupt state and CR4 are sampled at the throw, so they show
// the CPU as the kernel would find it, whatever changes while the stack unwinds.
struct KernelEntered {
  u64 entry, rsi;
  bool interrupts;
  unsigned long cr4;
};
// Thrown from the hlt hook, which gets control out of a halt that would otherwise never return to
// the test.
struct Halted {};

constexpr u64 MIN_SLOT = 0x1000000;
constexpr u64 SLOT_ALIGN = 0x200000;

const char* guid_name(const efi_guid_t* guid) {
  struct Named {
    const efi_guid_t* guid;
    const char* name;
  };
  static const Named names[] = {
      {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
      {&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, "MemoryAttribute"},
      {&EFI_RNG_PROTOCOL_GUID, "Rng"},
      {&EFI_LOAD_FILE2_PROTOCOL_GUID, "LoadFile2"},
      {&EFI_TCG2_PROTOCOL_GUID, "Tcg2"},
      {&EFI_CC_MEASUREMENT_PROTOCOL_GUID, "CcMeasurement"},
      {&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "GraphicsOutput"},
      {&EFI_PCI_IO_PROTOCOL_GUID, "PciIo"},
      {&UNACCEPTED_MEMORY_PROTOCOL_GUID, "UnacceptedMemory"},
      {&MEMORY_MAP_SNAPSHOT_TABLE_GUID, "MemoryMapSnapshot"},
      {&BOOT_SEED_TABLE_GUID, "Seed"},
  };
  if (!guid) return "null";
  // Compares GUIDs by value, since callers may pass their own copy rather than the address listed
  // here.
  for (const Named& n : names)
    if (*n.guid == *guid) return n.name;
  return "other";
}

// Keeps the low byte of each 16-bit unit, so the result is faithful for ASCII names only. A null
// name gives an empty string.
std::string utf8(const efi_char16_t* name) {
  std::string out;
  for (; name && *name; ++name) out += static_cast<char>(*name);
  return out;
}

std::string strip_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The stub's state as the image's zero-initialised data gives it.
void reset_stub() {
  stub_option_state = {};
  // Unlike the other scalars here, this one does not start at zero.
  stub_loglevel = 5;
  kaslr_veto_hit = nullptr;
  stub_loaded_image = nullptr;
  dxe_services = nullptr;
  memory_attribute_service = nullptr;
  text_to_path_service = nullptr;
  active_boot_params = nullptr;
  boot_services_exit_called = 0;
  depth_switch_page = 0;
  efifb_request = {};
  unaccepted_bitmap_table = nullptr;
  sev_status_value = 0;
  encryption_mask = 0;
  cc_blob_phys = 0;
  snp_detected_once = 0;
  stub_heap_start = stub_heap_end = stub_heap_cursor = 0;
  stub_heap_live = 0;
}

}  // namespace

void StubEntryTest::SetUp() {
  hw::sim::reset();
  reset_stub();
  uefi_fake::FirmwareTest::SetUp();
  prepare();
}

void StubEntryTest::TearDown() {
  uefi_fake::FirmwareTest::TearDown();
  reset_stub();
  hw::sim::reset();
  core_fixture::clear_payload();
  core_text_span = core_init_text_start = core_init_text_span = 0;
}

// Repeats the SetUp order with different firmware options. The image handle is replaced and refuse
// is cleared, so load_options() and any refusal must be set after this call.
void StubEntryTest::restart(uefi_fake::Firmware::Options options) {
  stop();
  hw::sim::reset();
  reset_stub();
  start(std::move(options));
  prepare();
}

void StubEntryTest::prepare() {
  hw::sim::set_hlt_hook([] { throw Halted{}; });
  hw::sim::set_kernel_entry_hook([](u64 entry, u64 rsi) {
    throw KernelEntered{entry, rsi, hw::sim::interrupts_enabled(),
                        hw::read_cr4()};
  });
  hw::sti();  // the firmware runs with interrupts on

  core = core_fixture::make_core({{0x10}, {}, {}, {}});
  payload = core_fixture::gzip(core.inflated);
  core_fixture::use_payload(core, payload);
  kernel_total_size = 0x600000;
  core_text_span = 0x2000;
  core_init_text_start = 0x4000;
  core_init_text_span = 0x1000;

  allocations.clear();
  refuse = nullptr;
  trace.clear();
  own_entropy.reset();
  rng_requests = 0;
  image = fw().new_handle();

  // Zero means no slot was found, which is unambiguous because a real slot is at least MIN_SLOT.
  first_slot = 0;
  for (const efi_memory_desc_t& d : fw().memory_map()) {
    const u64 end = d.phys_addr + d.num_pages * EFI_PAGE_SIZE;
    u64 start = std::max(d.phys_addr, MIN_SLOT);
    // Rounds up to 2 MiB: 0x1234000 becomes 0x1400000, while a region starting at 0x100000 is
    // first raised to 0x1000000, already aligned. Only the start has to lie inside the region; the
    // kernel's size is not considered.
    start = (start + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);
    if (d.type == EfiConventionalMemory && start < end && !first_slot)
      first_slot = start;
  }

  // Each wrapper captures the service it replaces by value and forwards to it. The counts are held
  // by shared pointer because both allocation wrappers update one map after prepare() has
  // returned.
  auto& s = fw().services;
  // Counts of allocations by kind and memory type, for `refuse`.
  auto counts = std::make_shared<std::map<std::pair<bool, u32>, unsigned>>();
  auto pages = s.AllocatePages;
  s.AllocatePages = [this, pages, counts](u32 type, u32 memory_type, u64 n,
                                          u64* address) -> efi_status_t {
    trace.push_back("AllocatePages " + std::to_string(memory_type));
    // Counting comes before the refusal, so nth starts at 1 and includes refused requests: after a
    // refused first try, the retry is number 2.
    const unsigned nth = ++(*counts)[{true, memory_type}];
    if (refuse)
      if (auto status = refuse(true, memory_type, nth)) return *status;
    const efi_status_t status = pages(type, memory_type, n, address);
    if (status == EFI_SUCCESS)
      allocations.push_back({true, memory_type, *address, n * EFI_PAGE_SIZE});
    return status;
  };
  auto pool = s.AllocatePool;
  s.AllocatePool = [this, pool, counts](u32 memory_type, u64 size,
                                        void** buffer) -> efi_status_t {
    // Pool requests are counted apart from page requests of the same memory type, and they leave
    // no entry in trace.
    const unsigned nth = ++(*counts)[{false, memory_type}];
    if (refuse)
      if (auto status = refuse(false, memory_type, nth)) return *status;
    const efi_status_t status = pool(memory_type, size, buffer);
    if (status == EFI_SUCCESS)
      allocations.push_back(
          {false, memory_type, reinterpret_cast<uintptr_t>(*buffer), size});
    return status;
  };
  auto locate = s.LocateProtocol;
  s.LocateProtocol = [this, locate](const efi_guid_t* guid, void* key,
                                    void** out) {
    trace.push_back(std::string("LocateProtocol ") + guid_name(guid));
    // Samples the stub's own entropy once, at the first RNG lookup, so that install_rng() can
    // cancel it out of the seed.
    if (guid && *guid == EFI_RNG_PROTOCOL_GUID && !own_entropy)
      own_entropy = kaslr_get_random_long(nullptr);
    return locate(guid, key, out);
  };
  auto handle = s.HandleProtocol;
  s.HandleProtocol = [this, handle](efi_handle_t h, const efi_guid_t* guid,
                                    void** out) {
    trace.push_back(std::string("HandleProtocol ") + guid_name(guid));
    return handle(h, guid, out);
  };
  auto handles = s.LocateHandleBuffer;
  s.LocateHandleBuffer = [this, handles](u32 search, const efi_guid_t* guid,
                                         void* key, u64* count,
                                         efi_handle_t** buffer) {
    trace.push_back(std::string("LocateHandleBuffer ") + guid_name(guid));
    return handles(search, guid, key, count, buffer);
  };
  auto path = s.LocateDevicePath;
  s.LocateDevicePath = [this, path](const efi_guid_t* guid,
                                    efi_device_path_t** p, efi_handle_t* h) {
    trace.push_back(std::string("LocateDevicePath ") + guid_name(guid));
    return path(guid, p, h);
  };
  auto get = s.GetVariable;
  s.GetVariable = [this, get](const efi_char16_t* name,
                              const efi_guid_t* vendor, u32* attributes,
                              u64* size, void* data) {
    trace.push_back("GetVariable " + utf8(name));
    return get(name, vendor, attributes, size, data);
  };
  auto install = s.InstallConfigurationTable;
  s.InstallConfigurationTable = [this, install](const efi_guid_t* guid,
                                                void* table) {
    trace.push_back(std::string("InstallConfigurationTable ") +
                    guid_name(guid));
    return install(guid, table);
  };
  auto exit = s.ExitBootServices;
  s.ExitBootServices = [this, exit](efi_handle_t h, u64 key) {
    // Logged before forwarding, so a failed attempt followed by a retry shows up twice.
    trace.push_back("ExitBootServices");
    return exit(h, key);
  };
}

// The buffer has room for one extra unit that LoadOptionsSize leaves out: "quiet" allocates 12
// bytes and reports 10.
void StubEntryTest::load_options(std::u16string_view options,
                                 efi_handle_t device) {
  auto* text = static_cast<efi_char16_t*>(
      fw().firmware_alloc((options.size() + 1) * 2, 2));
  std::copy(options.begin(), options.end(), text);
  void* loaded = fw().make_interface<efi_loaded_image_protocol>([&](auto* p) {
    uefi_fake::Firmware::put(p->DeviceHandle, device);
    uefi_fake::Firmware::put(p->LoadOptions, text);
    p->LoadOptionsSize = static_cast<u32>(options.size() * 2);
  });
  fw().install(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded);
}

boot_params* StubEntryTest::loader_record(const char* cmdline) {
  auto* bp = fw().firmware_new<boot_params>();
  if (cmdline) {
    const u64 address =
        reinterpret_cast<uintptr_t>(fw().firmware_string(cmdline));
    // The boot protocol splits the address into two 32-bit halves: 0x123456789 is stored as
    // 0x23456789 here and 0x1 in the extension field.
    bp->hdr.cmd_line_ptr = static_cast<u32>(address);
    bp->ext_cmd_line_ptr = static_cast<u32>(address >> 32);
  }
  return bp;
}

// Stub globals, trace and allocation counts are not reset here, so a second run in one test
// continues from the first unless restart() comes between. Other exception types pass through to
// the caller.
Outcome StubEntryTest::run(boot_params* bp) {
  Outcome r;
  try {
    efi_stub_entry(image, fw().system_table(), bp);
  } catch (const KernelEntered& k) {
    r.end = Outcome::End::entered;
    r.entry = k.entry;
    // RSI carries the boot_params address under the 64-bit boot protocol.
    r.bp = reinterpret_cast<boot_params*>(static_cast<uintptr_t>(k.rsi));
    r.interrupts = k.interrupts;
    r.cr4 = k.cr4;
  } catch (const uefi_fake::ImageExit& exit) {
    r.end = Outcome::End::exited;
    r.status = exit.status;
  } catch (const Halted&) {
    r.end = Outcome::End::halted;
  }
  r.console = strip_cr(fw().console_text());
  return r;
}

void StubEntryTest::install_rng(u64 seed, bool fail) {
  void* rng = fw().make_interface<efi_rng_protocol>([&](auto* p) {
    fw().bind(p->GetRNG, "GetRNG",
              [this, seed, fail](void*, const efi_guid_t*, u64 length,
                                 u8* out) -> efi_status_t {
                ++rng_requests;
                if (fail) {
                  // Fills the buffer even though the call fails, so output used despite the error
                  // is recognisable.
                  std::memset(out, 0xee, length);
                  return EFI_DEVICE_ERROR;
                }
                // Gives a predictable pattern, 0x40, 0x41 and so on, wrapping to zero after 192
                // bytes.
                for (u64 i = 0; i < length; ++i) out[i] = u8(0x40 + i);
                if (length == 8) {
                  // An eight-byte request yields the seed once the caller XORs in the same own
                  // entropy: seed 5 with entropy 3 returns 6, and 6 ^ 3 is 5. Without a prior
                  // lookup the seed is returned unchanged.
                  const u64 value = seed ^ own_entropy.value_or(0);
                  std::memcpy(out, &value, 8);
                }
                return EFI_SUCCESS;
              });
  });
  fw().install(fw().new_handle(), EFI_RNG_PROTOCOL_GUID, rng);
}

void StubEntryTest::give_la57() {
  // Leaf 0 reports the highest supported leaf, which must reach 7 for the LA57 bit, ECX bit 16 of
  // leaf 7, to count.
  hw::sim::set_cpuid(0, 0, {0xd, 0, 0, 0});
  hw::sim::set_cpuid(7, 0, {0, 0, 1u << 16, 0});
}

// The result points into allocations, so do not hold it across another run() or a restart().
const Alloc* StubEntryTest::first_allocation(bool pages,
                                             u32 memory_type) const {
  for (const Alloc& a : allocations)
    if (a.pages == pages && a.memory_type == memory_type) return &a;
  return nullptr;
}

// Takes the first successful EfiLoaderCode page allocation as the kernel's buffer; zero means
// there was none.
u64 StubEntryTest::kernel_buffer() const {
  const Alloc* a = first_allocation(true, EfiLoaderCode);
  return a ? a->address : 0;
}

// Compares the word at 0x10, the offset prepare() gives make_core, in the placed kernel and in the
// linked image. If it grew by 0x1000000, the result is kLoadBase + 0x1000000. The buffer must be
// non-zero and already hold the kernel.
u64 StubEntryTest::virtual_offset(u64 buffer) const {
  u64 placed, linked;
  std::memcpy(&placed, reinterpret_cast<const u8*>(buffer) + 0x10, 8);
  std::memcpy(&linked, core.image.data() + 0x10, 8);
  return placed - linked + core_fixture::kLoadBase;
}

// Covers only what is live at the moment of the call, so call it after run().
void StubEntryTest::keep_everything() {
  for (const uefi_fake::Allocation& a : fw().live_allocations())
    fw().keep(a.address);
}

}  // namespace stub_entry_test
