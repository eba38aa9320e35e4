// Stopping PCI bus masters: which functions lose their drivers, which
// bridges their bus-master bit, in which order, and only with
// "efi=disable_early_pci_dma".
#include "pci_dma_quiesce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efi/pci_io.h"
#include "exit_boot.h"
#include "fake_pci_functions.h"
#include "memory_fixture.h"
#include "stub_option_state.h"

namespace {

using namespace uefi_memory_test;
using uefi_fake::PciFunction;

// Words at configuration offset 0x0a: the base class in the high byte, the subclass in the low
// one.
constexpr u16 NETWORK = 0x0200, VGA = 0x0300, BRIDGE = 0x0604;
// Bits of the command register at offset 0x04. A bridge with both sets on holds 0x0007 and must
// end at 0x0003, its decoding bits kept.
constexpr u16 MASTER = 0x0004, IO_MEM = 0x0003;

class PciQuiesceTest : public MemoryTest {
 protected:
  struct Row {
    const char* name;
    u64 bus;
    u16 class_word;
    u16 command;
    bool fail_location, fail_read, fail_write;
    bool disconnected;  // expected
    u16 command_after;  // expected
  };

  // The vector gets its full size before the first install, because the fake works on these very
  // elements: the tests read its writes back from them, and growing the vector later would move
  // them. Handles are pushed in row order, so index i means the same function in rows, functions
  // and handles.
  void install_all(const std::vector<Row>& rows) {
    functions.assign(rows.size(), PciFunction{});
    handles.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      PciFunction& f = functions[i];
      f.bus = rows[i].bus;
      f.set_word(0x0a, rows[i].class_word);
      f.set_word(0x04, rows[i].command);
      f.fail_location = rows[i].fail_location;
      f.fail_read = rows[i].fail_read;
      f.fail_write = rows[i].fail_write;
      handles.push_back(uefi_fake::install_pci_function(fw(), f));
    }
  }
  bool disconnected(efi_handle_t h) const {
    const auto& d = const_cast<PciQuiesceTest*>(this)->fw().disconnected();
    return std::find(d.begin(), d.end(), h) != d.end();
  }

  std::vector<PciFunction> functions;
  std::vector<efi_handle_t> handles;
};

// Off bus 0, a function is disconnected unless it is a display; on any bus, a bridge loses its
// mastering bit. A function whose location or reads fail is left as it was, and a failed bridge
// write does not stop the next bridge from being handled.
TEST_P(PciQuiesceTest, DisconnectsThenClearsBridgeMastering) {
  const std::vector<Row> rows = {
      {"network on bus 2", 2, NETWORK, MASTER | IO_MEM, false, false, false,
       true, MASTER | IO_MEM},
      {"network on bus 0", 0, NETWORK, MASTER, false, false, false, false,
       MASTER},
      {"VGA behind a bridge", 1, VGA, MASTER, false, false, false, false,
       MASTER},
      {"root bridge", 0, BRIDGE, MASTER | IO_MEM, false, false, false, false,
       IO_MEM},
      {"bridge on bus 1", 1, BRIDGE, MASTER, false, false, false, true, 0},
      {"bridge not mastering", 0, BRIDGE, IO_MEM, false, false, false, false,
       IO_MEM},
      {"location fails", 3, NETWORK, MASTER, true, false, false, false, MASTER},
      {"reads fail", 3, BRIDGE, MASTER, false, true, false, false, MASTER},
      {"bridge write fails", 0, BRIDGE, MASTER, false, false, true, false,
       MASTER},
      {"bridge after it", 0, BRIDGE, MASTER, false, false, false, false, 0},
  };
  install_all(rows);
  const size_t first = fw().calls().size();
  quiesce_pci_dma();

  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(disconnected(handles[i]), rows[i].disconnected) << rows[i].name;
    EXPECT_EQ(functions[i].word(0x04), rows[i].command_after) << rows[i].name;
    // Only a bridge that was mastering is written, and only its command.
    for (const auto& w : functions[i].writes) {
      EXPECT_EQ(w.offset, 0x04u) << rows[i].name;
      EXPECT_EQ(rows[i].class_word, BRIDGE) << rows[i].name;
    }
  }
  // Row 5 is the bridge whose mastering bit is already clear. The loop above would accept a write
  // of its command word, so the absence of one is checked here.
  EXPECT_TRUE(functions[5].writes.empty());

  // Every disconnection comes before the first configuration write.
  const auto calls = calls_since(first);
  // Searching from the back gives a reverse iterator; rend() minus it, minus 1, is the forward
  // index. With 10 calls and the last disconnection at index 3, that is 4 - 1 = 3.
  const auto last_disconnect =
      std::find(calls.rbegin(), calls.rend(), "DisconnectController");
  const auto first_write = std::find(calls.begin(), calls.end(), "Pci.Write");
  ASSERT_NE(last_disconnect, calls.rend());
  ASSERT_NE(first_write, calls.end());
  EXPECT_LT(calls.rend() - last_disconnect - 1, first_write - calls.begin());
  // The network card on bus 2 and the bridge on bus 1.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DisconnectController"), 2);

  // The whole console text is compared, so the message comes once, from the bridge whose write
  // fails; failing locations and reads print nothing.
  EXPECT_EQ(fw().console_text(),
            "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  // The handle list was freed (the ledger checks at the end).
}

TEST_P(PciQuiesceTest, NoHandlesEndsWithTheMessage) {
  // No PCI function is installed here, so the search for handles finds none.
  quiesce_pci_dma();
  EXPECT_EQ(fw().console_text(),
            "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
  // A buffer handed back together with a failure is freed all the same.
  fw().services.LocateHandleBuffer = [this](u32, const efi_guid_t*, void*,
                                            u64* count, efi_handle_t** buffer) {
    // Taken from the fake's own pool, so that a list left unfreed shows up in live_allocations().
    void* list = nullptr;
    EXPECT_EQ(fw().services.AllocatePool(EfiBootServicesData, 8, &list),
              EFI_SUCCESS);
    *buffer = static_cast<efi_handle_t*>(list);
    *count = 0;
    return EFI_DEVICE_ERROR;
  };
  quiesce_pci_dma();
  EXPECT_TRUE(fw().live_allocations().empty());
}

// Leaving boot services quiesces bus masters first, and only when told to.
TEST_P(PciQuiesceTest, OnlyWithTheOption) {
  const std::vector<Row> rows = {
      {"network on bus 2", 2, NETWORK, MASTER, false, false, false, true,
       MASTER},
      {"bridge", 0, BRIDGE, MASTER, false, false, false, false, 0},
  };
  // Refusing in the callback ends each round with EFI_ABORTED instead of a completed exit.
  const auto callback = [](memory_map_snapshot*, void*) { return EFI_ABORTED; };
  for (const bool option : {false, true}) {
    start({});
    // This clears stub_option_state as well, so the option can only be set after it.
    reset_neighbours();
    stub_option_state.disable_early_pci_dma = option;
    install_all(rows);
    EXPECT_EQ(
        leave_boot_services_with_retry(fw().new_handle(), nullptr, callback),
        EFI_ABORTED);
    const auto& calls = fw().calls();
    const auto locate =
        std::find(calls.begin(), calls.end(), "LocateHandleBuffer");
    EXPECT_EQ(locate != calls.end(), option);
    // Fetching the handle list allocates pool memory, which changes the memory map, so it has to
    // come before the map whose key is used to leave boot services.
    if (option) {
      EXPECT_LT(locate - calls.begin(),
                std::find(calls.begin(), calls.end(), "GetMemoryMap") -
                    calls.begin());
    }
    EXPECT_EQ(disconnected(handles[0]), option);
    EXPECT_EQ(functions[1].word(0x04), option ? 0 : MASTER);
  }
}

UEFI_FAKE_BOTH_WIDTHS(PciQuiesceTest);

}  // namespace
