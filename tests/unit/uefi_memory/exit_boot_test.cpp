// Leaving boot services: the extension sized from a private map, the final
// map in efi_info, the one refresh after a stale key, and what happens on
// failure before and after the first ExitBootServices call.
#include "exit_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/bootparam.h"
#include "boot/setup_data.h"
#include "memory_fixture.h"
#include "memory_map_snapshot.h"
#include "stub_console.h"

namespace {

using namespace uefi_memory_test;
using uefi_fake::Allocation;

// Tests set map, call script_map and then run exit_boot on a boot_params from the fake firmware.
// The helpers watch that run from outside: which pools were asked for, and which services were
// called from the first exit on.
class ExitBootTest : public MemoryTest {
 public:
  boot_params* new_boot_params() { return fw().firmware_new<boot_params>(); }

  // Pool allocations in order: (memory type, size).
  void record_pools() {
    pools.clear();
    auto original = fw().services.AllocatePool;
    // Wraps whatever AllocatePool is set at this moment. The request is noted before it is passed
    // on, so a refused one is listed too.
    fw().services.AllocatePool = [this, original](u32 type, u64 size,
                                                  void** out) {
      pools.emplace_back(type, size);
      return original(type, size, out);
    };
  }
  // Calls from the first ExitBootServices on.
  std::vector<std::string> calls_from_first_exit() {
    const auto& all = fw().calls();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == "ExitBootServices") return calls_since(i);
    return {};
  }
  // After a halt nothing can be given back any more.
  void keep_everything() {
    for (const Allocation& a : fw().live_allocations()) fw().keep(a.address);
  }

  std::vector<std::pair<u32, u64>> pools;
};

// An extension is allocated from the 97th descriptor on although the table holds 128 entries: 96
// plus the 32 spare descriptors of the final snapshot make 128, so a map that grows within its
// buffer still fits. With 97 the extension is allocated but not chained; with 130 it carries the
// last two entries.
TEST_P(ExitBootTest, ExtensionBeyondNinetySixDescriptors) {
  struct Case {
    size_t descriptors;
    bool extension;
    u8 entries;
    u32 extension_len;  // 0: not chained
  };
  const Case cases[] = {
      {96, false, 96, 0},
      {97, true, 97, 0},
      {130, true, 128, 40},
  };
  for (const Case& c : cases) {
    start({});
    // Interrupts start on, so finding them off after exit_boot shows that it turned them off.
    hw::sti();
    // This global outlives a case; left set, it would make the next one look as if boot services
    // were already gone.
    boot_services_exit_called = 0;
    reset_neighbours();
    map = separate_pages(c.descriptors);
    script_map();
    record_pools();
    boot_params* bp = new_boot_params();

    ASSERT_EQ(exit_boot(fw().new_handle(), bp), EFI_SUCCESS) << c.descriptors;
    EXPECT_TRUE(fw().boot_services_exited());
    EXPECT_FALSE(interrupts_on());

    // The private map, then the extension, then the final map.
    ASSERT_GE(pools.size(), 2u);
    EXPECT_EQ(pools[0].first, EfiLoaderData);
    // One entry per descriptor over 96 and a header: 36 bytes for 97, 696 for 130.
    const u64 extension_size = (c.descriptors - 96) * 20 + 16;
    if (c.extension) {
      ASSERT_EQ(pools.size(), 3u);
      EXPECT_EQ(pools[1], std::make_pair(u32{EfiLoaderData}, extension_size));
    } else {
      EXPECT_EQ(pools.size(), 2u);
    }
    EXPECT_EQ(pools.back().first, EfiACPIReclaimMemory);
    EXPECT_EQ(neighbours().bitmap_tables, std::vector<u32>{u32(c.descriptors)});

    // efi_info names the installed final map.
    auto* final_map = static_cast<memory_map_snapshot*>(
        fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID));
    ASSERT_NE(final_map, nullptr);
    const efi_info& info = bp->efi_info;
    EXPECT_EQ(
        std::memcmp(&info.efi_loader_signature, is64() ? "EL64" : "EL32", 4),
        0);
    const u64 systab = hw::phys_addr(fw().system_table());
    EXPECT_EQ(info.efi_systab, u32(systab));
    EXPECT_EQ(info.efi_systab_hi, u32(systab >> 32));
    EXPECT_EQ(info.efi_memdesc_size, 48u);
    EXPECT_EQ(info.efi_memdesc_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    // efi_info takes the address of the descriptors inside the snapshot, not of the installed
    // table, which also holds the key and the sizes.
    const u64 descriptors = hw::phys_addr(final_map->descriptors());
    EXPECT_EQ(info.efi_memmap, u32(descriptors));
    EXPECT_EQ(info.efi_memmap_hi, u32(descriptors >> 32));
    // The bytes in use, not the capacity: 97 * 48 = 4656.
    EXPECT_EQ(info.efi_memmap_size, c.descriptors * 48);
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);

    EXPECT_EQ(bp->e820_entries, c.entries);
    EXPECT_EQ(bp->e820_table[0].addr, map[0].phys_addr);
    if (c.extension_len) {
      auto* record = hw::phys<setup_data>(bp->hdr.setup_data);
      EXPECT_EQ(record->type, SETUP_KIND_E820_EXTRA);
      EXPECT_EQ(record->len, c.extension_len);
    } else {
      EXPECT_EQ(bp->hdr.setup_data, 0u);
    }
    // The extension, used or not, stays for the kernel core; nothing else
    // may be left but the installed map.
    for (const Allocation& a : fw().live_allocations())
      if (a.size == extension_size && a.memory_type == EfiLoaderData)
        fw().keep(a.address);
  }
}

TEST_P(ExitBootTest, StaleKeyRefreshesTheMapOnce) {
  map = separate_pages(3);
  script_map();
  fw().stale_map_key_at_exit(1);
  // The firmware's map changes under the first ExitBootServices.
  auto original = fw().services.ExitBootServices;
  fw().services.ExitBootServices = [this, original](efi_handle_t h, u64 key) {
    // Only the first call finds three descriptors, so the map changes once and the retry sees the
    // same five that the refresh read.
    if (map.size() == 3) map = separate_pages(5);
    return original(h, key);
  };
  boot_params* bp = new_boot_params();
  ASSERT_EQ(exit_boot(fw().new_handle(), bp), EFI_SUCCESS);
  EXPECT_TRUE(fw().boot_services_exited());
  EXPECT_FALSE(interrupts_on());
  EXPECT_EQ(calls_from_first_exit(),
            (std::vector<std::string>{"ExitBootServices", "GetMemoryMap",
                                      "ExitBootServices"}));
  EXPECT_EQ(bp->efi_info.efi_memmap_size, 5u * 48);
  EXPECT_EQ(bp->e820_entries, 5u);
  auto* final_map = static_cast<memory_map_snapshot*>(
      fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID));
  ASSERT_NE(final_map, nullptr);
  EXPECT_EQ(final_map->MapKey, fw().map_key());
  // Three descriptors plus 32 spare, 1680 bytes: the buffer was sized before the map changed, and
  // the refreshed five, 240 bytes, fit in it without a new allocation.
  EXPECT_EQ(final_map->capacity, (3u + 32) * 48);
}

// From the first ExitBootServices call on, whatever it answered, a failure
// disables interrupts and halts; nothing but the refresh and the retry is
// called, and nothing is printed.
TEST_P(ExitBootTest, FailureAfterTheFirstExitHalts) {
  using Calls = std::vector<std::string>;
  const Calls exit_only = {"ExitBootServices"};
  const Calls refresh = {"ExitBootServices", "GetMemoryMap"};
  const Calls retry = {"ExitBootServices", "GetMemoryMap", "ExitBootServices"};
  struct Case {
    const char* name;
    void (*arrange)(ExitBootTest&);
    const Calls& calls;  // from the first ExitBootServices on
  };
  const Case cases[] = {
      {"second stale key",
       [](ExitBootTest& t) { t.fw().stale_map_key_at_exit(2); }, retry},
      {"first exit fails otherwise",
       [](ExitBootTest& t) {
         auto original = t.fw().services.ExitBootServices;
         // The original's status is dropped for one that does not mean a stale key, so neither a
         // refresh nor a second exit may follow.
         t.fw().services.ExitBootServices = [original](efi_handle_t h, u64) {
           original(h, 0);  // the fake now takes the exit as failed
           return EFI_DEVICE_ERROR;
         };
       },
       exit_only},
      {"refresh fails",
       [](ExitBootTest& t) {
         t.fw().stale_map_key_at_exit(1);
         // The first four GetMemoryMap calls come before the exit, so the fifth is the refresh.
         fail_call(t.fw().services.GetMemoryMap, 5, EFI_DEVICE_ERROR);
       },
       refresh},
      {"refresh with a short stride",
       [](ExitBootTest& t) {
         t.fw().stale_map_key_at_exit(1);
         auto original = t.fw().services.GetMemoryMap;
         // Held on the heap because the wrapper is called after this function has returned.
         auto count = std::make_shared<int>(0);
         t.fw().services.GetMemoryMap = [original, count](
                                            u64* s, efi_memory_desc_t* m,
                                            u64* k, u64* d, u32* v) {
           const efi_status_t status = original(s, m, k, d, v);
           // The call still succeeds, but a stride of 24 is less than a descriptor, so the
           // refreshed map has to be refused for its stride.
           if (++*count == 5) *d = 24;
           return status;
         };
       },
       refresh},
      {"e820 extension too small",
       [](ExitBootTest& t) {
         // 100 descriptors reserve 4 * 20 + 16 = 96 bytes. With 140 the conversion has 12 left at
         // the 129th and needs 12 * 20 + 16 = 256, which shows up only after boot services are
         // gone.
         t.map = separate_pages(100);
         // The map grows between the private and the final snapshot.
         neighbours().create_bitmap = [&t](u32, memory_map_snapshot*) {
           t.map = separate_pages(140);
           return EFI_SUCCESS;
         };
       },
       exit_only},
  };
  for (const Case& c : cases) {
    start({});
    hw::sti();
    boot_services_exit_called = 0;
    reset_neighbours();
    map = separate_pages(3);
    script_map();
    // Runs after script_map so that its wrappers sit on top of the scripted services, and its map
    // replaces the one above.
    c.arrange(*this);
    boot_params* bp = new_boot_params();

    EXPECT_THROW(exit_boot(fw().new_handle(), bp), Halted) << c.name;
    EXPECT_FALSE(interrupts_on()) << c.name;
    EXPECT_EQ(calls_from_first_exit(), c.calls) << c.name;
    // What the main flow would print is dropped (the fake refuses any
    // console call now).
    const size_t before = fw().calls().size();
    // The literal starts with the byte 1 and then the digit 3, since an octal escape takes at most
    // three digits.
    EXPECT_EQ(stub_log("\0013ERROR: exit_boot() failed!\n"), 0) << c.name;
    EXPECT_TRUE(calls_since(before).empty()) << c.name;
    keep_everything();
  }
}

// Before ExitBootServices every failure comes back with its status and
// nothing of the step left: no snapshot installed, no extension allocated.
TEST_P(ExitBootTest, FailureBeforeTheExitIsReturned) {
  struct Case {
    const char* name;
    void (*arrange)(ExitBootTest&);
    efi_status_t expected;
  };
  const Case cases[] = {
      {"private map",
       [](ExitBootTest& t) {
         // Pools are asked for in a fixed order, private map, extension, final map, so the cases
         // fail the first, second and third request.
         fail_call(t.fw().services.AllocatePool, 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES},
      {"extension",
       [](ExitBootTest& t) {
         fail_call(t.fw().services.AllocatePool, 2, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES},
      {"unaccepted-memory table",
       [](ExitBootTest&) {
         neighbours().create_bitmap = [](u32, memory_map_snapshot*) {
           return EFI_UNSUPPORTED;
         };
       },
       EFI_UNSUPPORTED},
      {"final map",
       [](ExitBootTest& t) {
         fail_call(t.fw().services.AllocatePool, 3, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES},
      {"install",
       [](ExitBootTest& t) {
         fail_call(t.fw().services.InstallConfigurationTable, 1,
                   EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES},
      {"final GetMemoryMap",
       [](ExitBootTest& t) {
         fail_call(t.fw().services.GetMemoryMap, 4, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR},
      {"short stride", [](ExitBootTest& t) { t.script_map(32); },
       EFI_LOAD_ERROR},
  };
  for (const Case& c : cases) {
    start({});
    hw::sti();
    reset_neighbours();
    // 97 is the smallest count that needs an extension; with fewer, the second request would be
    // the final map's and there would be no third.
    map = separate_pages(97);
    script_map();
    // Comes after script_map so that the short-stride case can script the map again with 32. That
    // stride gives EFI_LOAD_ERROR, not the converter's EFI_INVALID_PARAMETER, so it is refused
    // before the conversion.
    c.arrange(*this);
    boot_params* bp = new_boot_params();

    EXPECT_EQ(exit_boot(fw().new_handle(), bp), c.expected) << c.name;
    EXPECT_TRUE(calls_from_first_exit().empty()) << c.name;
    EXPECT_EQ(boot_services_exit_called, 0) << c.name;
    EXPECT_TRUE(interrupts_on()) << c.name;
    EXPECT_EQ(fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID), nullptr) << c.name;
    EXPECT_TRUE(fw().live_allocations().empty()) << c.name;
  }
}

TEST_P(ExitBootTest, CallbackFailureUninstallsTheSnapshotBeforeFreeingIt) {
  map = separate_pages(4);
  script_map();
  auto original = fw().services.FreePool;
  int frees = 0;
  fw().services.FreePool = [&](void* buffer) {
    ++frees;
    // Checked at the moment of the free: a table entry still pointing at the buffer would leave
    // the firmware with a dangling address.
    EXPECT_NE(fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID), buffer);
    return original(buffer);
  };
  // The callback gets a snapshot that is already filled, 4 * 48 = 192 bytes, and its status has to
  // come back unchanged as the result.
  const auto failing = [](memory_map_snapshot* m, void* context) {
    EXPECT_EQ(m->MemoryMapSize, 4u * 48);
    EXPECT_EQ(context, nullptr);
    return EFI_ABORTED;
  };
  EXPECT_EQ(leave_boot_services_with_retry(fw().new_handle(), nullptr, failing),
            EFI_ABORTED);
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(fw().table(MEMORY_MAP_SNAPSHOT_TABLE_GUID), nullptr);
  EXPECT_TRUE(calls_from_first_exit().empty());
  EXPECT_EQ(boot_services_exit_called, 0);
}

UEFI_FAKE_BOTH_WIDTHS(ExitBootTest);

}  // namespace
