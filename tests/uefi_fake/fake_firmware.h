// A fake UEFI firmware for host tests of the UEFI stub, in the 64-bit and in
// the 32-bit layout, so that every stub test runs under both widths.
//
// What it models (UEFI 2.10 behaviour unless said otherwise):
//   - memory: an arena of simulated physical memory below 2 GiB (so that
//     32-bit firmware can address it) and, when Options ask for it,
//     conventional memory far above 4 GiB (high_memory_base); typed page and
//     pool allocation, and a memory map with descriptor stride 48 whose map
//     key changes with every allocation and free. Allocations that may lie
//     anywhere are taken top-down, so 64-bit firmware places them in the
//     high memory when there is some, 32-bit firmware never. Memory not
//     allocated is poisoned for AddressSanitizer; a pool buffer ends at the
//     end of its pages.
//   - the ledger: every page and pool allocation and every event the stub
//     makes. When the Firmware is destroyed, anything still live that was
//     neither installed as a configuration table nor declared with keep()
//     fails the test as a leak.
//   - configuration tables, a protocol database with device paths (an
//     interface installed as null is found, as null),
//     a variable store, the text console (captured output, scripted keys),
//     timers on a virtual clock (Stall and WaitForEvent advance it).
//   - ExitBootServices: a stale map key answers EFI_INVALID_PARAMETER (and
//     stale_map_key_at_exit scripts the firmware changing the map under the
//     caller). After a failed ExitBootServices only GetMemoryMap and
//     ExitBootServices may be called; after a successful one no call at all.
//     A forbidden call fails the test and is refused.
//   - Exit throws ImageExit with the status.
//   - Out-parameters of failed calls get scribbled over (0xbad...), so a
//     caller that uses them is caught.
//
// Scripting: every service the stub calls is a std::function in `services`
// that a test may replace or wrap (keep the old one to chain to it).
// Protocols: make_interface<P>(init) builds an interface of the firmware's
// width; init receives the typed pointer and binds its slots with bind():
//
//   void* rng = fw.make_interface<efi_rng_protocol>([&](auto* p) {
//     fw.bind(p->GetRNG, "GetRNG",
//             [](void*, const efi_guid_t*, u64 n, u8* out) { ...; });
//   });
//   fw.install(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, rng);
//
// On 32-bit firmware everything the stub hands over must lie below 4 GiB:
// the test binaries are linked at a low address and run their tests on a
// low stack (fake_main.cpp), so the stub's globals, string literals and
// locals qualify; heap memory (std::vector, test fixture members) does not.
// Give firmware-visible buffers from firmware_alloc() or the stack.
//
// One Firmware exists at a time; tests attach it to the stub with
// firmware_test.h.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/memory_map.h"
#include "efi/runtime_services.h"
#include "efi/simple_text.h"
#include "efi/system_table.h"
#include "fake_binding.h"

namespace uefi_fake {

enum class Width { x64, ia32 };
const char* width_name(Width width);
inline void PrintTo(Width width, std::ostream* os) { *os << width_name(width); }

// Thrown by the Exit service: the image has ended with `status`.
struct ImageExit {
  efi_status_t status;
};

struct Allocation {
  enum class Kind { pages, pool } kind;
  u64 address;  // start of the pages, or the pool buffer
  u64 size;     // bytes asked for (pages × 4096 for page allocations)
  u64 pages;
  u32 memory_type;
};

struct Variable {
  u32 attributes;
  std::vector<u8> data;
};

// One raw call through the 32-bit thunk.
struct RawCall32 {
  u32 function;
  u32 args[8];
};

// A device-path node for make_device_path: type, sub-type and the bytes
// after the 4-byte header.
struct PathNode {
  u8 type;
  u8 sub_type;
  std::vector<u8> data;
};

class Firmware {
 public:
  struct Options {
    u64 arena_size = 256ull << 20;
    // Bytes of conventional memory at high_memory_base; 0 for none.
    u64 high_memory = 0;
    u32 revision = (2u << 16) | 100;  // 2.100, as UEFI 2.10 reports it
    std::u16string vendor = u"Fake firmware";
  };

  explicit Firmware(Width width);
  Firmware(Width width, Options options);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  static Firmware* current();

  Width width() const { return width_; }
  bool is64() const { return width_ == Width::x64; }
  // The system table in the firmware's layout.
  void* system_table() const { return system_table_; }

  // The services the stub calls, replaceable by tests.
  struct Services {
    handler<efi_sig::AllocatePages> AllocatePages;
    handler<efi_sig::FreePages> FreePages;
    handler<efi_sig::GetMemoryMap> GetMemoryMap;
    handler<efi_sig::AllocatePool> AllocatePool;
    handler<efi_sig::FreePool> FreePool;
    handler<efi_sig::CreateEvent> CreateEvent;
    handler<efi_sig::SetTimer> SetTimer;
    handler<efi_sig::WaitForEvent> WaitForEvent;
    handler<efi_sig::CloseEvent> CloseEvent;
    handler<efi_sig::HandleProtocol> HandleProtocol;
    handler<efi_sig::LocateDevicePath> LocateDevicePath;
    handler<efi_sig::InstallConfigurationTable> InstallConfigurationTable;
    handler<efi_sig::Exit> Exit;
    handler<efi_sig::ExitBootServices> ExitBootServices;
    handler<efi_sig::Stall> Stall;
    handler<efi_sig::DisconnectController> DisconnectController;
    handler<efi_sig::LocateHandleBuffer> LocateHandleBuffer;
    handler<efi_sig::LocateProtocol> LocateProtocol;
    handler<efi_sig::GetVariable> GetVariable;
    handler<efi_sig::SetVariable> SetVariable;
    handler<efi_sig::OutputString> OutputString;
    handler<efi_sig::ReadKeyStroke> ReadKeyStroke;
  } services;

  // Binds a slot of a table or interface of either width to a handler.
  template <class R, class... P, class F>
  void bind(R(EFIAPI*& slot)(P...), const char* name, F&& f);
  template <class R, class... A, class F>
  void bind(efi_fn32<R(A...)>& slot, const char* name, F&& f);

  // Sets a pointer field of either layout.
  template <class T, class V>
  static void put(T*& field, V* value) {
    field = value;
  }
  template <class T, class V>
  static void put(efi_ptr32<T>& field, V* value) {
    const u64 v = reinterpret_cast<uintptr_t>(value);
    detail::check_fits32(v, "pointer in a 32-bit table");
    field.address = static_cast<u32>(v);
  }

  // ---- Memory ----
  // Firmware-owned memory (tables, interfaces, strings, test buffers):
  // zeroed, outside the ledger, shown as EfiBootServicesData in the map.
  void* firmware_alloc(u64 size, u64 align = 16);
  template <class T>
  T* firmware_new() {
    return static_cast<T*>(
        firmware_alloc(sizeof(T), alignof(T) < 16 ? 16 : alignof(T)));
  }
  const efi_char16_t* firmware_string(std::u16string_view text);
  const char* firmware_string(std::string_view text);

  u64 arena_base() const { return arena_base_; }
  u64 arena_size() const { return options_.arena_size; }
  // Where the high memory lies: above 4 GiB and above AddressSanitizer's
  // shadow, so that it is real host memory the stub may write to.
  static constexpr u64 high_memory_base = 0x200000000000;
  u64 map_key() const { return map_key_; }
  static constexpr u64 descriptor_stride = 48;
  // The map as GetMemoryMap would report it now.
  std::vector<efi_memory_desc_t> memory_map() const;
  // A descriptor outside the arena (never allocated from).
  void add_descriptor(u32 type, u64 phys, u64 pages, u64 attribute = 0);

  // The ledger.
  std::vector<Allocation> live_allocations() const;
  const Allocation* allocation_at(u64 address) const;
  // The allocation holding `address` is expected to outlive the test.
  void keep(u64 address);
  void keep(const void* address) { keep(reinterpret_cast<uintptr_t>(address)); }
  size_t live_events() const;

  // ---- Configuration tables ----
  void install_table(const efi_guid_t& guid, void* table);
  void* table(const efi_guid_t& guid) const;
  u64 table_count() const;

  // ---- Protocols ----
  efi_handle_t new_handle();
  // A null interface is installed as such: the lookups find the protocol
  // and answer EFI_SUCCESS with a null interface.
  void install(efi_handle_t handle, const efi_guid_t& guid, void* interface);
  void uninstall(efi_handle_t handle, const efi_guid_t& guid);
  template <template <class> class P, class Init>
  void* make_interface(Init&& init) {
    if (is64()) {
      auto* p = firmware_new<P<efi_w64>>();
      init(p);
      return p;
    }
    auto* p = firmware_new<P<efi_w32>>();
    init(p);
    return p;
  }
  // A device path in firmware memory: the nodes and an end node.
  efi_device_path_t* make_device_path(const std::vector<PathNode>& nodes);
  const std::vector<efi_handle_t>& disconnected() const {
    return disconnected_;
  }

  // ---- Variables ----
  void set_variable(std::u16string_view name, const efi_guid_t& vendor,
                    u32 attributes, std::vector<u8> data);
  const Variable* variable(std::u16string_view name,
                           const efi_guid_t& vendor) const;

  // ---- Console ----
  // Every OutputString call, as given.
  const std::vector<std::u16string>& output_calls() const {
    return output_calls_;
  }
  // All output as UTF-8 (unpaired surrogates as U+FFFD).
  std::string console_text() const;
  void remove_con_out();
  void remove_con_in();
  // A key that arrives at virtual time `at` (100 ns units).
  void queue_key(efi_input_key_t key, u64 at);
  u64 now() const { return now_; }

  // ---- Leaving boot services ----
  // The next `times` ExitBootServices calls find that the firmware changed
  // the map (the key moves on) and answer EFI_INVALID_PARAMETER.
  void stale_map_key_at_exit(unsigned times) { stale_exits_ = times; }
  bool boot_services_exited() const { return exited_; }
  bool exit_boot_services_failed() const { return exit_failed_; }

  // ---- Calls ----
  // Names of the services and members called, in order.
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  const std::vector<RawCall32>& raw_calls32() const { return raw_calls32_; }
  void scribble_on_failure(bool on) { scribble_ = on; }

  // Internal: the call gate of every bound function and the thunk's record.
  bool enter(const char* name);
  void record_raw32(const RawCall32& call) { raw_calls32_.push_back(call); }

 private:
  struct Region {
    u64 pages;
    u32 type;
    u64 attribute;
    bool backed;
  };
  struct Event {
    bool key;  // ConIn's WaitForKey
    bool armed = false;
    u64 deadline = 0;
    u64 period = 0;
  };
  struct Handle {
    std::vector<std::pair<efi_guid_t, void*>> protocols;
  };
  struct Key {
    efi_input_key_t key;
    u64 at;
  };
  template <class W>
  void build_tables();
  void install_default_services();
  void write_config_tables();

  // Memory.
  efi_status_t allocate_pages(u32 type, u32 memory_type, u64 pages,
                              u64* address);
  efi_status_t free_pages(u64 address, u64 pages);
  efi_status_t get_memory_map(u64* size, efi_memory_desc_t* map, u64* key,
                              u64* descriptor_size, u32* version);
  efi_status_t allocate_pool(u32 memory_type, u64 size, void** buffer);
  efi_status_t free_pool(void* buffer);
  bool carve(u64 start, u64 pages, u32 type);
  void release(u64 start, u64 pages);
  bool find_free(u32 allocate_type, u64 pages, u64 limit, u64* start) const;
  void poison(u64 start, u64 size);
  void unpoison(u64 start, u64 size);

  // Events and console.
  efi_status_t create_event(u32 type, u32 tpl, void* notify, void* context,
                            efi_event_t* event);
  efi_status_t set_timer(efi_event_t event, u32 type, u64 trigger);
  efi_status_t wait_for_event(u64 count, efi_event_t* events, u64* index);
  efi_status_t close_event(efi_event_t event);
  efi_status_t read_key(void* self, efi_input_key_t* key);
  bool key_ready() const;

  // Protocols.
  Handle* find_handle(efi_handle_t handle);
  bool has_protocol(const Handle& handle, const efi_guid_t& guid) const;
  void* find_protocol(const Handle& handle, const efi_guid_t& guid) const;
  efi_status_t locate_device_path(const efi_guid_t* guid,
                                  efi_device_path_t** path,
                                  efi_handle_t* device);
  efi_status_t locate_handle_buffer(u32 search, const efi_guid_t* guid,
                                    void* key, u64* count,
                                    efi_handle_t** buffer);

  // Variables.
  efi_status_t get_variable(const efi_char16_t* name, const efi_guid_t* vendor,
                            u32* attributes, u64* size, void* data);
  efi_status_t set_variable_service(const efi_char16_t* name,
                                    const efi_guid_t* vendor, u32 attributes,
                                    u64 size, const void* data);

  efi_status_t install_configuration_table(const efi_guid_t* guid, void* table);
  efi_status_t exit_boot_services(efi_handle_t image, u64 key);

  void check_ledger();
  // 32-bit firmware writes only four bytes of a pointer-width variable.
  template <class T>
  void scribble(T* out) {
    if (!scribble_ || !out) return;
    std::memset(out, 0xba, sizeof(T));
    if (!is64() && sizeof(T) == 8)
      std::memset(reinterpret_cast<u8*>(out) + 4, 0, 4);
  }

  Width width_;
  Options options_;
  u64 arena_base_ = 0;
  u64 firmware_next_ = 0;
  u64 firmware_end_ = 0;
  std::map<u64, Region> regions_;
  std::map<u64, Allocation> ledger_;
  std::vector<u64> kept_;
  u64 map_key_ = 1;
  std::map<efi_event_t, Event> events_;
  efi_event_t key_event_ = nullptr;
  std::vector<std::pair<efi_handle_t, Handle>> handles_;
  std::vector<std::pair<efi_guid_t, void*>> config_;
  void* config_array_ = nullptr;
  std::map<std::pair<std::u16string, std::string>, Variable> variables_;
  std::vector<std::u16string> output_calls_;
  std::vector<Key> keys_;
  u64 now_ = 0;
  unsigned stale_exits_ = 0;
  bool exited_ = false;
  bool exit_failed_ = false;
  bool scribble_ = true;
  std::vector<std::string> calls_;
  std::vector<RawCall32> raw_calls32_;
  std::vector<efi_handle_t> disconnected_;
  std::vector<std::function<void()>> releases_;

  void* system_table_ = nullptr;
  void* boot_services_ = nullptr;
  void* runtime_services_ = nullptr;
  void* con_out_ = nullptr;
  void* con_in_ = nullptr;
};

template <class R, class... P, class F>
void Firmware::bind(R(EFIAPI*& slot)(P...), const char* name, F&& f) {
  std::function<R(P...)> body = std::forward<F>(f);
  std::function<void()> release;
  slot = detail::entries64<R, P...>::claim(
      [name, body](P... args) -> R {
        if (!detail::enter_call(name)) return detail::refused<R>();
        return body(args...);
      },
      &release);
  releases_.push_back(std::move(release));
}

template <class R, class... A, class F>
void Firmware::bind(efi_fn32<R(A...)>& slot, const char* name, F&& f) {
  using L = typename logical<R(A...)>::type;
  std::function<L> body = std::forward<F>(f);
  const u32 address = detail::register32([name, body](const u32* args) -> u32 {
    if (!detail::enter_call(name))
      return detail::result32(detail::refused<R>());
    return detail::call32<R, A...>(body, args, std::index_sequence_for<A...>{});
  });
  slot.address = address;
  releases_.push_back([address] { detail::unregister32(address); });
}

}  // namespace uefi_fake
