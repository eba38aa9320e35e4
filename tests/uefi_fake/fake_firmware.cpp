/*
 * Sets up a simulated UEFI machine in the test process and takes it down again. Construction maps
 * the memory at fixed addresses, describes it in regions_, fills `services` with default handlers
 * and then builds the system, boot and runtime tables in the chosen width. A call through a table
 * slot first passes enter(), which records it and may refuse it, and then runs whatever handler
 * `services` holds at that moment. Configuration tables live in config_ and are mirrored into the
 * firmware's array after each change. ExitBootServices sets the flags that enter() checks from
 * then on.
 */
#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "efi/device_path.h"
#include "fake_internal.h"

namespace uefi_fake {

using namespace detail;

namespace {

// The one live instance, or null. It is set once the arena is mapped and cleared as the
// destructor's last step.
Firmware* g_current = nullptr;

// The arena: simulated physical memory at a fixed address below 2 GiB
// (AddressSanitizer's shadow starts just under 2 GiB), above the low test
// stack (fake_main.cpp) and below the test binary and its heap
// (add_uefi_stub_test in CMakeLists.txt).
constexpr u64 ARENA_BASE = 0x10000000;
// Firmware-owned memory at the arena's start.
constexpr u64 FIRMWARE_REGION = 8ull << 20;
// Room in the firmware's configuration table array, which is allocated once at this size and
// rewritten in place, so its address in the system table stays the same.
constexpr u64 CONFIG_CAPACITY = 64;
constexpr u64 NORMAL_ATTRIBUTES =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

// Services the stub may still use after a failed ExitBootServices: the
// refresh of the memory map and the retry itself. (The firmware would
// allow the memory allocation services too; the stub never needs them
// there.)
bool allowed_after_failed_exit(const std::string& name) {
  // The names must match those that FAKE_BIND passes to bind(), since enter() compares by name.
  return name == "GetMemoryMap" || name == "ExitBootServices";
}

}  // namespace

const char* width_name(Width width) {
  return width == Width::x64 ? "x64" : "ia32";
}

Firmware* Firmware::current() { return g_current; }

Firmware::Firmware(Width width) : Firmware(width, Options{}) {}

Firmware::Firmware(Width width, Options options)
    : width_(width), options_(std::move(options)) {
  // The arena has a fixed address and g_current holds a single pointer, so a second instance
  // cannot coexist with the first.
  if (g_current) {
    std::fprintf(stderr, "fake firmware: only one Firmware at a time\n");
    std::abort();
  }
  // Made a whole number of pages, because regions_ counts in pages and the destructor unmaps with
  // this same value.
  options_.arena_size = pages_for(options_.arena_size) * EFI_PAGE_SIZE;
  // MAP_FIXED_NOREPLACE fails where plain MAP_FIXED would silently replace an existing mapping,
  // and MAP_NORESERVE keeps a large arena cheap until it is touched.
  void* arena = mmap(
      reinterpret_cast<void*>(ARENA_BASE), options_.arena_size,
      PROT_READ | PROT_WRITE,
      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  // Comparing with the wanted address catches MAP_FAILED as well as a kernel that takes the
  // address as a mere hint and maps elsewhere.
  if (arena != reinterpret_cast<void*>(ARENA_BASE)) {
    std::fprintf(stderr, "fake firmware: cannot map the arena at 0x%llx\n",
                 static_cast<unsigned long long>(ARENA_BASE));
    std::abort();
  }
  g_current = this;
  arena_base_ = ARENA_BASE;
  poison(arena_base_, options_.arena_size);
  firmware_next_ = arena_base_;
  firmware_end_ = arena_base_ + FIRMWARE_REGION;
  // The arena is split in two: with the default 256 MiB, 2048 firmware pages start at 0x10000000
  // and 63488 conventional pages at 0x10800000.
  regions_[arena_base_] = {FIRMWARE_REGION / EFI_PAGE_SIZE, EfiBootServicesData,
                           NORMAL_ATTRIBUTES, true};
  regions_[firmware_end_] = {
      (options_.arena_size - FIRMWARE_REGION) / EFI_PAGE_SIZE,
      EfiConventionalMemory, NORMAL_ATTRIBUTES, true};
  options_.high_memory = pages_for(options_.high_memory) * EFI_PAGE_SIZE;
  // High memory is a separate mapping and a region of its own; with a size of 0 nothing is mapped
  // and no region appears.
  if (options_.high_memory) {
    void* high =
        mmap(reinterpret_cast<void*>(high_memory_base), options_.high_memory,
             PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE,
             -1, 0);
    if (high != reinterpret_cast<void*>(high_memory_base)) {
      std::fprintf(stderr,
                   "fake firmware: cannot map the high memory at 0x%llx\n",
                   static_cast<unsigned long long>(high_memory_base));
      std::abort();
    }
    poison(high_memory_base, options_.high_memory);
    regions_[high_memory_base] = {options_.high_memory / EFI_PAGE_SIZE,
                                  EfiConventionalMemory, NORMAL_ATTRIBUTES,
                                  true};
  }
  install_default_services();
  if (is64())
    build_tables<efi_w64>();
  else
    build_tables<efi_w32>();
}

Firmware::~Firmware() {
  // The ledger is checked first, while the memory and the bindings still exist.
  check_ledger();
  // Gives back the entry points that bind() claimed; their handlers capture this object and must
  // not outlive it.
  for (auto& release : releases_) release();
  // Poison belongs to the addresses and not to the mapping, so it is lifted before the range is
  // given up for reuse, for instance by the next Firmware.
  unpoison(arena_base_, options_.arena_size);
  munmap(reinterpret_cast<void*>(arena_base_), options_.arena_size);
  if (options_.high_memory) {
    unpoison(high_memory_base, options_.high_memory);
    munmap(reinterpret_cast<void*>(high_memory_base), options_.high_memory);
  }
  g_current = nullptr;
}

// Returns whether the call may go on; on false the bound function returns a refusal without
// running its handler. The name is recorded before the checks, so refused calls show up in calls()
// too.
bool Firmware::enter(const char* name) {
  calls_.push_back(name);
  if (exited_) {
    detail::fail(std::string("firmware call after ExitBootServices: ") + name);
    return false;
  }
  if (exit_failed_ && !allowed_after_failed_exit(name)) {
    detail::fail(std::string("firmware call after a failed "
                             "ExitBootServices: ") +
                 name);
    return false;
  }
  return true;
}

// ---- Tables ----

template <class W>
void Firmware::build_tables() {
  // firmware_new returns zeroed memory, so the service slots not bound below stay null.
  auto* st = firmware_new<efi_system_table<W>>();
  auto* bs = firmware_new<efi_boot_services<W>>();
  auto* rt = firmware_new<efi_runtime_services<W>>();
  auto* out = firmware_new<efi_simple_text_output_protocol<W>>();
  auto* in = firmware_new<efi_simple_text_input_protocol<W>>();
  system_table_ = st;
  boot_services_ = bs;
  runtime_services_ = rt;
  con_out_ = out;
  con_in_ = in;

  // The header's checksum and reserved fields stay 0.
  st->hdr = {EFI_SYSTEM_TABLE_SIGNATURE, options_.revision,
             static_cast<u32>(sizeof *st), 0, 0};
  put(st->FirmwareVendor, firmware_string(options_.vendor));
  st->FirmwareRevision = 0x10000;
  put(st->ConsoleInHandle, new_handle());
  put(st->ConIn, in);
  put(st->ConsoleOutHandle, new_handle());
  put(st->ConOut, out);
  // Error output has no handle of its own but shares ConOut's protocol, so its text is captured
  // together with normal output.
  put(st->StandardErrorHandle, static_cast<void*>(nullptr));
  put(st->StdErr, out);
  put(st->RuntimeServices, rt);
  put(st->BootServices, bs);
  config_array_ = firmware_alloc(CONFIG_CAPACITY * sizeof(efi_config_table<W>));
  put(st->ConfigurationTable, static_cast<efi_config_table<W>*>(config_array_));
  st->NumberOfTableEntries = 0;

  bs->hdr = {EFI_BOOT_SERVICES_SIGNATURE, options_.revision,
             static_cast<u32>(sizeof *bs), 0, 0};
  rt->hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, options_.revision,
             static_cast<u32>(sizeof *rt), 0, 0};

// The lambda looks up services.name at call time, so a handler that a test swaps in later takes
// effect without binding the slot again.
#define FAKE_BIND(table, name) \
  bind(table->name, #name, [this](auto... a) { return services.name(a...); })
  FAKE_BIND(bs, AllocatePages);
  FAKE_BIND(bs, FreePages);
  FAKE_BIND(bs, GetMemoryMap);
  FAKE_BIND(bs, AllocatePool);
  FAKE_BIND(bs, FreePool);
  FAKE_BIND(bs, CreateEvent);
  FAKE_BIND(bs, SetTimer);
  FAKE_BIND(bs, WaitForEvent);
  FAKE_BIND(bs, CloseEvent);
  FAKE_BIND(bs, HandleProtocol);
  FAKE_BIND(bs, LocateDevicePath);
  FAKE_BIND(bs, InstallConfigurationTable);
  FAKE_BIND(bs, Exit);
  FAKE_BIND(bs, ExitBootServices);
  FAKE_BIND(bs, Stall);
  FAKE_BIND(bs, DisconnectController);
  FAKE_BIND(bs, LocateHandleBuffer);
  FAKE_BIND(bs, LocateProtocol);
  FAKE_BIND(rt, GetVariable);
  FAKE_BIND(rt, SetVariable);
  FAKE_BIND(out, OutputString);
  FAKE_BIND(in, ReadKeyStroke);
#undef FAKE_BIND

  // The key event is entered in events_ directly and marked as the key event. Its handle is the
  // address of a firmware block, which keeps it unique and, on 32-bit firmware, small enough for
  // the WaitForKey field.
  key_event_ = firmware_alloc(16);
  events_[key_event_] = Event{true};
  put(in->WaitForKey, key_event_);
}

// Fills `services` with handlers that mostly forward to the private members. They capture this,
// which stays valid because a Firmware can be neither copied nor moved.
void Firmware::install_default_services() {
  services.AllocatePages = [this](u32 t, u32 m, u64 n, u64* a) {
    return allocate_pages(t, m, n, a);
  };
  services.FreePages = [this](u64 a, u64 n) { return free_pages(a, n); };
  services.GetMemoryMap = [this](u64* s, efi_memory_desc_t* m, u64* k, u64* d,
                                 u32* v) {
    return get_memory_map(s, m, k, d, v);
  };
  services.AllocatePool = [this](u32 m, u64 s, void** b) {
    return allocate_pool(m, s, b);
  };
  services.FreePool = [this](void* b) { return free_pool(b); };
  services.CreateEvent = [this](u32 t, u32 p, void* n, void* c,
                                efi_event_t* e) {
    return create_event(t, p, n, c, e);
  };
  services.SetTimer = [this](efi_event_t e, u32 t, u64 v) {
    return set_timer(e, t, v);
  };
  services.WaitForEvent = [this](u64 n, efi_event_t* e, u64* i) {
    return wait_for_event(n, e, i);
  };
  services.CloseEvent = [this](efi_event_t e) { return close_event(e); };
  services.HandleProtocol = [this](efi_handle_t h, const efi_guid_t* g,
                                   void** i) -> efi_status_t {
    if (!g || !i) return EFI_INVALID_PARAMETER;
    Handle* handle = find_handle(h);
    if (!handle) {
      scribble(i);
      return EFI_INVALID_PARAMETER;
    }
    // Presence is tested apart from the lookup, because a protocol installed with a null interface
    // must be found and a null result alone could not tell the two cases apart.
    if (!has_protocol(*handle, *g)) {
      scribble(i);
      return EFI_UNSUPPORTED;
    }
    *i = find_protocol(*handle, *g);
    return EFI_SUCCESS;
  };
  services.LocateDevicePath = [this](const efi_guid_t* g, efi_device_path_t** p,
                                     efi_handle_t* d) {
    return locate_device_path(g, p, d);
  };
  services.InstallConfigurationTable = [this](const efi_guid_t* g, void* t) {
    return install_configuration_table(g, t);
  };
  // Exit must not return to its caller, so the exception unwinds the image's frames up to whoever
  // catches it.
  services.Exit = [](efi_handle_t, efi_status_t status, u64,
                     efi_char16_t*) -> efi_status_t {
    throw ImageExit{status};
  };
  services.ExitBootServices = [this](efi_handle_t h, u64 k) {
    return exit_boot_services(h, k);
  };
  // The clock counts units of 100 ns, ten to a microsecond: Stall(1000) moves now_ on by 10000
  // without any real waiting.
  services.Stall = [this](u64 microseconds) {
    now_ += microseconds * 10;
    return EFI_SUCCESS;
  };
  // Only records the handle; its protocols stay installed, and the driver and child arguments are
  // ignored.
  services.DisconnectController = [this](efi_handle_t h, efi_handle_t,
                                         efi_handle_t) {
    if (!find_handle(h)) return EFI_INVALID_PARAMETER;
    disconnected_.push_back(h);
    return EFI_SUCCESS;
  };
  services.LocateHandleBuffer = [this](u32 s, const efi_guid_t* g, void* k,
                                       u64* n, efi_handle_t** b) {
    return locate_handle_buffer(s, g, k, n, b);
  };
  services.LocateProtocol = [this](const efi_guid_t* g, void*,
                                   void** i) -> efi_status_t {
    if (!g || !i) return EFI_INVALID_PARAMETER;
    // The first handle in handles_ that has the protocol wins, even if its interface is null.
    for (auto& [address, handle] : handles_) {
      if (has_protocol(handle, *g)) {
        *i = find_protocol(handle, *g);
        return EFI_SUCCESS;
      }
    }
    scribble(i);
    return EFI_NOT_FOUND;
  };
  services.GetVariable = [this](const efi_char16_t* n, const efi_guid_t* v,
                                u32* a, u64* s, void* d) {
    return get_variable(n, v, a, s, d);
  };
  services.SetVariable = [this](const efi_char16_t* n, const efi_guid_t* v,
                                u32 a, u64 s, const void* d) {
    return set_variable_service(n, v, a, s, d);
  };
  services.OutputString = [this](void*,
                                 const efi_char16_t* text) -> efi_status_t {
    if (!text) return EFI_INVALID_PARAMETER;
    output_calls_.emplace_back(text);
    return EFI_SUCCESS;
  };
  services.ReadKeyStroke = [this](void* self, efi_input_key_t* key) {
    return read_key(self, key);
  };
}

// Rewrites the array from config_ in the firmware's layout. After removing the second of three
// entries, the third moves to index 1 and the count becomes 2; index 2 keeps its old bytes but no
// longer counts.
void Firmware::write_config_tables() {
  auto write = [&](auto* entries) {
    for (size_t i = 0; i < config_.size(); ++i) {
      entries[i].vendor_guid = config_[i].first;
      put(entries[i].vendor_table, config_[i].second);
    }
  };
  if (is64()) {
    write(static_cast<efi_config_table<efi_w64>*>(config_array_));
    static_cast<efi_system_table<efi_w64>*>(system_table_)
        ->NumberOfTableEntries = config_.size();
  } else {
    write(static_cast<efi_config_table<efi_w32>*>(config_array_));
    static_cast<efi_system_table<efi_w32>*>(system_table_)
        ->NumberOfTableEntries = static_cast<u32>(config_.size());
  }
}

// The test's way in: replaces the entry with the same GUID or appends one. A null table is stored
// as an entry here, whereas the service takes null as a removal.
void Firmware::install_table(const efi_guid_t& guid, void* table) {
  for (auto& entry : config_) {
    if (entry.first == guid) {
      entry.second = table;
      write_config_tables();
      return;
    }
  }
  config_.emplace_back(guid, table);
  write_config_tables();
}

// Null means either that the GUID is absent or that its entry holds a null table.
void* Firmware::table(const efi_guid_t& guid) const {
  for (auto& entry : config_)
    if (entry.first == guid) return entry.second;
  return nullptr;
}

u64 Firmware::table_count() const { return config_.size(); }

efi_status_t Firmware::install_configuration_table(const efi_guid_t* guid,
                                                   void* table) {
  if (!guid) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < config_.size(); ++i) {
    if (config_[i].first == *guid) {
      if (table)
        config_[i].second = table;
      else
        config_.erase(config_.begin() + static_cast<long>(i));
      write_config_tables();
      return EFI_SUCCESS;
    }
  }
  // Reached only for a GUID not yet present, so replacing or removing an entry still works when
  // the array is full, while a 65th entry is refused.
  if (!table) return EFI_NOT_FOUND;
  if (config_.size() == CONFIG_CAPACITY) return EFI_OUT_OF_RESOURCES;
  config_.emplace_back(*guid, table);
  write_config_tables();
  return EFI_SUCCESS;
}

// ---- Leaving boot services ----

efi_status_t Firmware::exit_boot_services(efi_handle_t, u64 key) {
  // Acts out a map change just before the exit. If the caller holds key 7, map_key_ becomes 8 and
  // the call fails; a retry with 7 then fails the check below until GetMemoryMap has supplied the
  // new key.
  if (stale_exits_ > 0) {
    --stale_exits_;
    ++map_key_;
    exit_failed_ = true;
    return EFI_INVALID_PARAMETER;
  }
  if (key != map_key_) {
    exit_failed_ = true;
    return EFI_INVALID_PARAMETER;
  }
  // exit_failed_ keeps its value, so a test can still see that an earlier attempt failed; enter()
  // checks exited_ first.
  exited_ = true;
  return EFI_SUCCESS;
}

}  // namespace uefi_fake
