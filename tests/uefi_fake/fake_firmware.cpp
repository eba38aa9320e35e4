#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "efi/device_path.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace uefi_fake {

namespace {

Firmware* g_current = nullptr;

// The arena: simulated physical memory at a fixed address below 2 GiB
// (AddressSanitizer's shadow starts just under 2 GiB), above the test
// binary and the low test stack (fake_main.cpp).
constexpr u64 ARENA_BASE = 0x10000000;
// Firmware-owned memory at the arena's start.
constexpr u64 FIRMWARE_REGION = 8ull << 20;
constexpr u64 CONFIG_CAPACITY = 64;
constexpr u64 NORMAL_ATTRIBUTES =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

u64 pages_for(u64 bytes) { return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// A pool buffer takes whole pages and ends where they end (8-byte aligned).
u64 pool_block(u64 size) { return size ? (size + 7) & ~7ull : 8; }

std::string hex(u64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(value));
  return text;
}

std::string guid_key(const efi_guid_t& guid) {
  return std::string(reinterpret_cast<const char*>(&guid), sizeof guid);
}

bool valid_memory_type(u32 type) {
  if (type >= 0x70000000u) return true;  // OEM and OS ranges
  return type < EfiMaxMemoryType && type != EfiConventionalMemory &&
         type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

void append_utf8(std::string& out, u32 cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Services a caller may still use after a failed ExitBootServices: the
// memory allocation services and ExitBootServices itself (UEFI 2.10,
// section 7.4).
bool allowed_after_failed_exit(const std::string& name) {
  return name == "GetMemoryMap" || name == "ExitBootServices" ||
         name == "AllocatePages" || name == "FreePages" ||
         name == "AllocatePool" || name == "FreePool";
}

}  // namespace

const char* width_name(Width width) {
  return width == Width::x64 ? "x64" : "ia32";
}

Firmware* Firmware::current() { return g_current; }

Firmware::Firmware(Width width) : Firmware(width, Options{}) {}

Firmware::Firmware(Width width, Options options)
    : width_(width), options_(std::move(options)) {
  if (g_current) {
    std::fprintf(stderr, "fake firmware: only one Firmware at a time\n");
    std::abort();
  }
  options_.arena_size = pages_for(options_.arena_size) * EFI_PAGE_SIZE;
  void* arena = mmap(
      reinterpret_cast<void*>(ARENA_BASE), options_.arena_size,
      PROT_READ | PROT_WRITE,
      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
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
  regions_[arena_base_] = {FIRMWARE_REGION / EFI_PAGE_SIZE, EfiBootServicesData,
                           NORMAL_ATTRIBUTES, true};
  regions_[firmware_end_] = {
      (options_.arena_size - FIRMWARE_REGION) / EFI_PAGE_SIZE,
      EfiConventionalMemory, NORMAL_ATTRIBUTES, true};
  install_default_services();
  if (is64())
    build_tables<efi_w64>();
  else
    build_tables<efi_w32>();
}

Firmware::~Firmware() {
  check_ledger();
  for (auto& release : releases_) release();
  unpoison(arena_base_, options_.arena_size);
  munmap(reinterpret_cast<void*>(arena_base_), options_.arena_size);
  g_current = nullptr;
}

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

  st->hdr = {EFI_SYSTEM_TABLE_SIGNATURE, options_.revision,
             static_cast<u32>(sizeof *st), 0, 0};
  put(st->FirmwareVendor, firmware_string(options_.vendor));
  st->FirmwareRevision = 0x10000;
  put(st->ConsoleInHandle, new_handle());
  put(st->ConIn, in);
  put(st->ConsoleOutHandle, new_handle());
  put(st->ConOut, out);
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

  key_event_ = firmware_alloc(16);
  events_[key_event_] = Event{true};
  put(in->WaitForKey, key_event_);
}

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
    void* found = find_protocol(*handle, *g);
    if (!found) {
      scribble(i);
      return EFI_UNSUPPORTED;
    }
    *i = found;
    return EFI_SUCCESS;
  };
  services.LocateDevicePath = [this](const efi_guid_t* g, efi_device_path_t** p,
                                     efi_handle_t* d) {
    return locate_device_path(g, p, d);
  };
  services.InstallConfigurationTable = [this](const efi_guid_t* g, void* t) {
    return install_configuration_table(g, t);
  };
  services.Exit = [](efi_handle_t, efi_status_t status, u64,
                     efi_char16_t*) -> efi_status_t {
    throw ImageExit{status};
  };
  services.ExitBootServices = [this](efi_handle_t h, u64 k) {
    return exit_boot_services(h, k);
  };
  services.Stall = [this](u64 microseconds) {
    now_ += microseconds * 10;
    return EFI_SUCCESS;
  };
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
    for (auto& [address, handle] : handles_) {
      if (void* found = find_protocol(handle, *g)) {
        *i = found;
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
  if (!table) return EFI_NOT_FOUND;
  if (config_.size() == CONFIG_CAPACITY) return EFI_OUT_OF_RESOURCES;
  config_.emplace_back(*guid, table);
  write_config_tables();
  return EFI_SUCCESS;
}

// ---- Memory ----

void Firmware::poison(u64 start, u64 size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(start), size);
#else
  (void)start;
  (void)size;
#endif
}

void Firmware::unpoison(u64 start, u64 size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(start), size);
#else
  (void)start;
  (void)size;
#endif
}

void* Firmware::firmware_alloc(u64 size, u64 align) {
  const u64 start = (firmware_next_ + align - 1) & ~(align - 1);
  if (start + size > firmware_end_) {
    std::fprintf(stderr, "fake firmware: firmware memory exhausted\n");
    std::abort();
  }
  firmware_next_ = start + size;
  unpoison(start, size);
  void* p = reinterpret_cast<void*>(start);
  std::memset(p, 0, size);
  return p;
}

const efi_char16_t* Firmware::firmware_string(std::u16string_view text) {
  auto* p = static_cast<efi_char16_t*>(
      firmware_alloc((text.size() + 1) * sizeof(efi_char16_t), 2));
  std::copy(text.begin(), text.end(), p);
  return p;
}

const char* Firmware::firmware_string(std::string_view text) {
  auto* p = static_cast<char*>(firmware_alloc(text.size() + 1, 1));
  std::copy(text.begin(), text.end(), p);
  return p;
}

void Firmware::add_descriptor(u32 type, u64 phys, u64 pages, u64 attribute) {
  const u64 end = phys + pages * EFI_PAGE_SIZE;
  if (end > arena_base_ && phys < arena_base_ + options_.arena_size) {
    detail::fail("add_descriptor: the range overlaps the arena");
    return;
  }
  regions_[phys] = {pages, type, attribute, false};
  ++map_key_;
}

std::vector<efi_memory_desc_t> Firmware::memory_map() const {
  std::vector<efi_memory_desc_t> map;
  for (auto& [start, region] : regions_)
    map.push_back({region.type, 0, start, 0, region.pages, region.attribute});
  return map;
}

// Gives [start, start + pages) the type `type`, splitting and merging
// regions of the arena.
bool Firmware::carve(u64 start, u64 pages, u32 type) {
  const u64 end = start + pages * EFI_PAGE_SIZE;
  auto it = regions_.upper_bound(start);
  if (it == regions_.begin()) return false;
  --it;
  const u64 r_start = it->first;
  Region r = it->second;
  const u64 r_end = r_start + r.pages * EFI_PAGE_SIZE;
  if (!r.backed || end > r_end) return false;
  regions_.erase(it);
  if (r_start < start)
    regions_[r_start] = {(start - r_start) / EFI_PAGE_SIZE, r.type, r.attribute,
                         true};
  regions_[start] = {pages, type, r.attribute, true};
  if (end < r_end)
    regions_[end] = {(r_end - end) / EFI_PAGE_SIZE, r.type, r.attribute, true};
  // Merge neighbours of the same kind.
  for (auto cur = regions_.begin(); cur != regions_.end();) {
    auto next = std::next(cur);
    if (next == regions_.end()) break;
    const Region& a = cur->second;
    const Region& b = next->second;
    if (a.backed && b.backed && a.type == b.type &&
        a.attribute == b.attribute &&
        cur->first + a.pages * EFI_PAGE_SIZE == next->first) {
      cur->second.pages += b.pages;
      regions_.erase(next);
    } else {
      cur = next;
    }
  }
  return true;
}

void Firmware::release(u64 start, u64 pages) {
  poison(start, pages * EFI_PAGE_SIZE);
  carve(start, pages, EfiConventionalMemory);
  ++map_key_;
}

bool Firmware::find_free(u32 allocate_type, u64 pages, u64 limit,
                         u64* start) const {
  const u64 bytes = pages * EFI_PAGE_SIZE;
  if (allocate_type == AllocateAddress) {
    const u64 want = *start;
    for (auto& [s, r] : regions_) {
      const u64 e = s + r.pages * EFI_PAGE_SIZE;
      if (r.backed && r.type == EfiConventionalMemory && want >= s &&
          want + bytes <= e && want + bytes > want)
        return true;
    }
    return false;
  }
  // Top-down below the limit.
  const u64 top_limit = limit == ~0ull ? ~0ull : ((limit + 1) & ~0xfffull);
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    const Region& r = it->second;
    if (!r.backed || r.type != EfiConventionalMemory) continue;
    const u64 s = it->first;
    u64 e = s + r.pages * EFI_PAGE_SIZE;
    if (top_limit != ~0ull && e > top_limit) e = top_limit;
    if (e < s + bytes || e <= s) continue;
    *start = e - bytes;
    return true;
  }
  return false;
}

efi_status_t Firmware::allocate_pages(u32 type, u32 memory_type, u64 pages,
                                      u64* address) {
  if (!address || type > AllocateAddress || !valid_memory_type(memory_type) ||
      pages == 0)
    return EFI_INVALID_PARAMETER;
  u64 start = *address;
  if (type == AllocateAddress && (start & 0xfff)) return EFI_NOT_FOUND;
  const u64 limit =
      type == AllocateMaxAddress ? start : (is64() ? ~0ull : 0xffffffffull);
  if (!find_free(type, pages, limit, &start)) {
    scribble(address);
    return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  carve(start, pages, memory_type);
  ledger_[start] = {Allocation::Kind::pages, start, pages * EFI_PAGE_SIZE,
                    pages, memory_type};
  ++map_key_;
  unpoison(start, pages * EFI_PAGE_SIZE);
  std::memset(reinterpret_cast<void*>(start), 0xcc, pages * EFI_PAGE_SIZE);
  *address = start;
  return EFI_SUCCESS;
}

efi_status_t Firmware::free_pages(u64 address, u64 pages) {
  auto it = ledger_.find(address);
  if (it == ledger_.end() || it->second.kind != Allocation::Kind::pages ||
      it->second.pages != pages) {
    detail::fail("FreePages of " + std::to_string(pages) + " pages at " +
                 hex(address) + ", which were not allocated so");
    return EFI_NOT_FOUND;
  }
  ledger_.erase(it);
  release(address, pages);
  return EFI_SUCCESS;
}

efi_status_t Firmware::get_memory_map(u64* size, efi_memory_desc_t* map,
                                      u64* key, u64* descriptor_size,
                                      u32* version) {
  if (!size) return EFI_INVALID_PARAMETER;
  const u64 needed = regions_.size() * descriptor_stride;
  if (*size < needed) {
    *size = needed;
    if (descriptor_size) *descriptor_size = descriptor_stride;
    if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    scribble(key);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !key || !descriptor_size || !version)
    return EFI_INVALID_PARAMETER;
  u8* at = reinterpret_cast<u8*>(map);
  for (auto& [start, r] : regions_) {
    std::memset(at, 0xa5, descriptor_stride);
    const efi_memory_desc_t d{r.type, 0, start, 0, r.pages, r.attribute};
    std::memcpy(at, &d, sizeof d);
    at += descriptor_stride;
  }
  *size = needed;
  *key = map_key_;
  *descriptor_size = descriptor_stride;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

efi_status_t Firmware::allocate_pool(u32 memory_type, u64 size, void** buffer) {
  if (!buffer || !valid_memory_type(memory_type)) return EFI_INVALID_PARAMETER;
  const u64 block = pool_block(size);
  const u64 pages = pages_for(block);
  u64 start = 0;
  if (block < size || !find_free(AllocateAnyPages, pages,
                                 is64() ? ~0ull : 0xffffffffull, &start)) {
    scribble(buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  carve(start, pages, memory_type);
  // The buffer ends where its pages end, so running past it faults.
  const u64 address = start + pages * EFI_PAGE_SIZE - block;
  ledger_[address] = {Allocation::Kind::pool, address, size, pages,
                      memory_type};
  ++map_key_;
  unpoison(address, size);
  std::memset(reinterpret_cast<void*>(address), 0xcc, size);
  *buffer = reinterpret_cast<void*>(address);
  return EFI_SUCCESS;
}

efi_status_t Firmware::free_pool(void* buffer) {
  const u64 address = reinterpret_cast<uintptr_t>(buffer);
  auto it = ledger_.find(address);
  if (it == ledger_.end() || it->second.kind != Allocation::Kind::pool) {
    detail::fail("FreePool of " + hex(address) +
                 ", which is no pool allocation");
    return EFI_INVALID_PARAMETER;
  }
  const u64 pages = it->second.pages;
  const u64 start =
      address + pool_block(it->second.size) - pages * EFI_PAGE_SIZE;
  ledger_.erase(it);
  release(start, pages);
  return EFI_SUCCESS;
}

std::vector<Allocation> Firmware::live_allocations() const {
  std::vector<Allocation> live;
  for (auto& [address, a] : ledger_) live.push_back(a);
  return live;
}

const Allocation* Firmware::allocation_at(u64 address) const {
  for (auto& [start, a] : ledger_) {
    const u64 first = a.address;
    const u64 end = a.kind == Allocation::Kind::pages
                        ? a.address + a.pages * EFI_PAGE_SIZE
                        : a.address + (a.size ? a.size : 1);
    if (address >= first && address < end) return &a;
  }
  return nullptr;
}

void Firmware::keep(u64 address) {
  if (!allocation_at(address)) {
    detail::fail("keep: no live allocation holds " + hex(address));
    return;
  }
  kept_.push_back(address);
}

size_t Firmware::live_events() const {
  size_t n = 0;
  for (auto& [event, e] : events_) n += !e.key;
  return n;
}

void Firmware::check_ledger() {
  std::ostringstream leaks;
  unsigned count = 0;
  for (auto& [address, a] : ledger_) {
    bool kept = false;
    for (u64 k : kept_) kept |= allocation_at(k) == &a;
    for (auto& entry : config_)
      kept |= allocation_at(reinterpret_cast<uintptr_t>(entry.second)) == &a;
    if (kept) continue;
    ++count;
    leaks << "\n  " << (a.kind == Allocation::Kind::pages ? "pages" : "pool")
          << " at " << hex(a.address) << ", " << a.size << " bytes, type "
          << a.memory_type;
  }
  if (count)
    detail::fail(
        "leak: " + std::to_string(count) +
        " allocation(s) never freed, installed or kept:" + leaks.str());
  if (size_t events = live_events())
    detail::fail("leak: " + std::to_string(events) + " event(s) never closed");
}

// ---- Events, timers and keys ----

efi_status_t Firmware::create_event(u32 type, u32, void* notify, void*,
                                    efi_event_t* event) {
  if (!event) return EFI_INVALID_PARAMETER;
  if (type != EVT_TIMER || notify) {
    detail::fail("CreateEvent: only plain timer events are modelled");
    return EFI_UNSUPPORTED;
  }
  efi_event_t e = firmware_alloc(16);
  events_[e] = Event{false};
  *event = e;
  return EFI_SUCCESS;
}

efi_status_t Firmware::set_timer(efi_event_t event, u32 type, u64 trigger) {
  auto it = events_.find(event);
  if (it == events_.end() || it->second.key || type > TimerRelative)
    return EFI_INVALID_PARAMETER;
  Event& e = it->second;
  e.armed = type != TimerCancel;
  e.deadline = now_ + trigger;
  e.period = type == TimerPeriodic ? trigger : 0;
  return EFI_SUCCESS;
}

bool Firmware::key_ready() const {
  for (auto& k : keys_)
    if (k.at <= now_) return true;
  return false;
}

efi_status_t Firmware::wait_for_event(u64 count, efi_event_t* events,
                                      u64* index) {
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  std::vector<Event*> list;
  for (u64 i = 0; i < count; ++i) {
    efi_event_t e = is64()
                        ? events[i]
                        : reinterpret_cast<efi_event_t>(static_cast<uintptr_t>(
                              reinterpret_cast<const u32*>(events)[i]));
    auto it = events_.find(e);
    if (it == events_.end()) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    list.push_back(&it->second);
  }
  for (;;) {
    for (u64 i = 0; i < count; ++i) {
      Event& e = *list[i];
      const bool signalled =
          e.key ? key_ready() : (e.armed && e.deadline <= now_);
      if (!signalled) continue;
      if (!e.key) {
        if (e.period)
          e.deadline += e.period;
        else
          e.armed = false;
      }
      *index = i;
      return EFI_SUCCESS;
    }
    u64 next = ~0ull;
    for (Event* e : list) {
      if (e->key) {
        for (auto& k : keys_) next = std::min(next, k.at);
      } else if (e->armed) {
        next = std::min(next, e->deadline);
      }
    }
    if (next == ~0ull) {
      detail::fail("WaitForEvent on events that are never signalled");
      scribble(index);
      return EFI_UNSUPPORTED;
    }
    now_ = std::max(now_, next);
  }
}

efi_status_t Firmware::close_event(efi_event_t event) {
  auto it = events_.find(event);
  if (it == events_.end() || it->second.key) return EFI_INVALID_PARAMETER;
  events_.erase(it);
  return EFI_SUCCESS;
}

void Firmware::queue_key(efi_input_key_t key, u64 at) {
  keys_.push_back({key, at});
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const Key& a, const Key& b) { return a.at < b.at; });
}

efi_status_t Firmware::read_key(void*, efi_input_key_t* key) {
  if (!key) return EFI_INVALID_PARAMETER;
  if (keys_.empty() || keys_.front().at > now_) {
    scribble(key);
    return EFI_NOT_READY;
  }
  *key = keys_.front().key;
  keys_.erase(keys_.begin());
  return EFI_SUCCESS;
}

// ---- Console ----

std::string Firmware::console_text() const {
  std::string out;
  for (auto& call : output_calls_) {
    for (size_t i = 0; i < call.size(); ++i) {
      u32 unit = call[i];
      if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < call.size() &&
          call[i + 1] >= 0xdc00 && call[i + 1] <= 0xdfff) {
        append_utf8(
            out, 0x10000 + ((unit - 0xd800) << 10) + (call[i + 1] - 0xdc00u));
        ++i;
      } else if (unit >= 0xd800 && unit <= 0xdfff) {
        append_utf8(out, 0xfffd);
      } else {
        append_utf8(out, unit);
      }
    }
  }
  return out;
}

void Firmware::remove_con_out() {
  if (is64()) {
    static_cast<efi_system_table<efi_w64>*>(system_table_)->ConOut = nullptr;
  } else {
    static_cast<efi_system_table<efi_w32>*>(system_table_)->ConOut.address = 0;
  }
}

void Firmware::remove_con_in() {
  if (is64()) {
    static_cast<efi_system_table<efi_w64>*>(system_table_)->ConIn = nullptr;
  } else {
    static_cast<efi_system_table<efi_w32>*>(system_table_)->ConIn.address = 0;
  }
}

// ---- Protocols ----

efi_handle_t Firmware::new_handle() {
  efi_handle_t h = firmware_alloc(16);
  handles_.emplace_back(h, Handle{});
  return h;
}

Firmware::Handle* Firmware::find_handle(efi_handle_t handle) {
  for (auto& [address, h] : handles_)
    if (address == handle) return &h;
  return nullptr;
}

void* Firmware::find_protocol(const Handle& handle,
                              const efi_guid_t& guid) const {
  for (auto& [g, interface] : handle.protocols)
    if (g == guid) return interface;
  return nullptr;
}

void Firmware::install(efi_handle_t handle, const efi_guid_t& guid,
                       void* interface) {
  Handle* h = find_handle(handle);
  if (!h) {
    detail::fail("install: unknown handle");
    return;
  }
  for (auto& [g, i] : h->protocols) {
    if (g == guid) {
      i = interface;
      return;
    }
  }
  h->protocols.emplace_back(guid, interface);
}

void Firmware::uninstall(efi_handle_t handle, const efi_guid_t& guid) {
  Handle* h = find_handle(handle);
  if (!h) return;
  std::erase_if(h->protocols, [&](auto& p) { return p.first == guid; });
}

efi_device_path_t* Firmware::make_device_path(
    const std::vector<PathNode>& nodes) {
  size_t total = 4;
  for (auto& n : nodes) total += 4 + n.data.size();
  u8* p = static_cast<u8*>(firmware_alloc(total, 2));
  u8* at = p;
  for (auto& n : nodes) {
    const u16 length = static_cast<u16>(4 + n.data.size());
    at[0] = n.type;
    at[1] = n.sub_type;
    std::memcpy(at + 2, &length, 2);
    std::memcpy(at + 4, n.data.data(), n.data.size());
    at += length;
  }
  at[0] = EFI_DEV_END_PATH;
  at[1] = EFI_DEV_END_ENTIRE;
  at[2] = 4;
  at[3] = 0;
  return reinterpret_cast<efi_device_path_t*>(p);
}

efi_status_t Firmware::locate_device_path(const efi_guid_t* guid,
                                          efi_device_path_t** path,
                                          efi_handle_t* device) {
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  const u8* want = reinterpret_cast<const u8*>(*path);
  efi_handle_t best = nullptr;
  size_t best_length = 0;
  for (auto& [address, h] : handles_) {
    if (!find_protocol(h, *guid)) continue;
    const u8* have =
        static_cast<const u8*>(find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (!have) continue;
    size_t offset = 0;
    bool match = true;
    while (have[offset] != EFI_DEV_END_PATH) {
      const u16 length =
          static_cast<u16>(have[offset + 2] | (have[offset + 3] << 8));
      if (std::memcmp(have + offset, want + offset, 4) != 0 ||
          std::memcmp(have + offset, want + offset, length) != 0) {
        match = false;
        break;
      }
      offset += length;
    }
    if (match && (!best || offset > best_length)) {
      best = address;
      best_length = offset;
    }
  }
  if (!best) {
    scribble(device);
    return EFI_NOT_FOUND;
  }
  *device = best;
  *path =
      reinterpret_cast<efi_device_path_t*>(const_cast<u8*>(want) + best_length);
  return EFI_SUCCESS;
}

efi_status_t Firmware::locate_handle_buffer(u32 search, const efi_guid_t* guid,
                                            void*, u64* count,
                                            efi_handle_t** buffer) {
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  if (search != AllHandles && search != ByProtocol) return EFI_UNSUPPORTED;
  if (search == ByProtocol && !guid) return EFI_INVALID_PARAMETER;
  std::vector<efi_handle_t> found;
  for (auto& [address, h] : handles_)
    if (search == AllHandles || find_protocol(h, *guid))
      found.push_back(address);
  if (found.empty()) {
    scribble(count);
    return EFI_NOT_FOUND;
  }
  const u64 element = is64() ? 8 : 4;
  void* list = nullptr;
  const efi_status_t status =
      allocate_pool(EfiBootServicesData, found.size() * element, &list);
  if (status != EFI_SUCCESS) return status;
  for (size_t i = 0; i < found.size(); ++i) {
    if (is64()) {
      static_cast<efi_handle_t*>(list)[i] = found[i];
    } else {
      const u64 v = reinterpret_cast<uintptr_t>(found[i]);
      static_cast<u32*>(list)[i] = static_cast<u32>(v);
    }
  }
  *count = found.size();
  *buffer = static_cast<efi_handle_t*>(list);
  return EFI_SUCCESS;
}

// ---- Variables ----

void Firmware::set_variable(std::u16string_view name, const efi_guid_t& vendor,
                            u32 attributes, std::vector<u8> data) {
  variables_[{std::u16string(name), guid_key(vendor)}] = {attributes,
                                                          std::move(data)};
}

const Variable* Firmware::variable(std::u16string_view name,
                                   const efi_guid_t& vendor) const {
  auto it = variables_.find({std::u16string(name), guid_key(vendor)});
  return it == variables_.end() ? nullptr : &it->second;
}

efi_status_t Firmware::get_variable(const efi_char16_t* name,
                                    const efi_guid_t* vendor, u32* attributes,
                                    u64* size, void* data) {
  if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
  auto it = variables_.find({std::u16string(name), guid_key(*vendor)});
  if (it == variables_.end()) {
    scribble(size);
    scribble(attributes);
    return EFI_NOT_FOUND;
  }
  const Variable& v = it->second;
  if (*size < v.data.size()) {
    *size = v.data.size();
    scribble(attributes);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attributes) *attributes = v.attributes;
  return EFI_SUCCESS;
}

efi_status_t Firmware::set_variable_service(const efi_char16_t* name,
                                            const efi_guid_t* vendor,
                                            u32 attributes, u64 size,
                                            const void* data) {
  if (!name || !vendor || !*name) return EFI_INVALID_PARAMETER;
  const auto key = std::make_pair(std::u16string(name), guid_key(*vendor));
  if (size == 0 || !(attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS))) {
    return variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  const u8* bytes = static_cast<const u8*>(data);
  variables_[key] = {attributes, std::vector<u8>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

// ---- Leaving boot services ----

efi_status_t Firmware::exit_boot_services(efi_handle_t, u64 key) {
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
  exited_ = true;
  return EFI_SUCCESS;
}

}  // namespace uefi_fake
