// The seed table: its three sources in order, the variable counted only
// once deleted, an earlier table taken over (or not), and every unused seed
// byte wiped before its memory goes back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_seed_table.h"
#include "efi/rng.h"
#include "efi/runtime_services.h"
#include "memory_fixture.h"

namespace {

using namespace uefi_memory_test;
using uefi_fake::Allocation;

constexpr u32 VARIABLE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE |
                                    EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS;
const char FAILED[] =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI "
    "variable\r\n";
const char RETAINING[] =
    "EFI stub: WARNING: Retaining bootloader-supplied seed only";

std::vector<u8> pattern(u8 first, size_t n) {
  std::vector<u8> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = u8(first + i);
  return out;
}

class BootSeedTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // Every pool buffer handed back must hold no seed any more (past the
    // size field of a seed record).
    auto original = fw().services.FreePool;
    fw().services.FreePool = [this, original](void* buffer) {
      if (const Allocation* a = fw().allocation_at(hw::phys_addr(buffer))) {
        const u8* bytes = static_cast<const u8*>(buffer);
        for (u64 i = 4; i < a->size; ++i)
          if (bytes[i] != 0) {
            ADD_FAILURE() << "freed with seed byte " << i << " set";
            break;
          }
      }
      ++frees;
      return original(buffer);
    };
  }

  // An RNG protocol whose raw algorithm gives 0xa0, 0xa1, ... and whose
  // default one 0xd0, 0xd1, ...
  void install_rng(bool raw = true) {
    void* rng = fw().make_interface<efi_rng_protocol>([&](auto* p) {
      fw().bind(p->GetRNG, "GetRNG",
                [this, raw](void*, const efi_guid_t* algorithm, u64 length,
                            u8* out) -> efi_status_t {
                  const bool is_raw =
                      algorithm && *algorithm == EFI_RNG_ALGORITHM_RAW;
                  rng_algorithms.push_back(is_raw);
                  if (is_raw && !raw) return EFI_UNSUPPORTED;
                  for (u64 i = 0; i < length; ++i)
                    out[i] = u8((is_raw ? 0xa0 : 0xd0) + i);
                  return EFI_SUCCESS;
                });
    });
    fw().install(fw().new_handle(), EFI_RNG_PROTOCOL_GUID, rng);
  }
  void set_seed_variable(const std::vector<u8>& bytes) {
    fw().set_variable(u"RandomSeed", BOOT_SEED_TABLE_GUID, VARIABLE_ATTRIBUTES,
                      bytes);
  }
  // An earlier stage's table of `size` seed bytes 0x10, 0x11, ...: from the
  // firmware's pool (so it can be freed) or its own memory.
  korvo_efi_random_seed* install_previous(u32 size, bool pool) {
    void* p = nullptr;
    if (pool)
      EXPECT_EQ(fw().services.AllocatePool(EfiACPIReclaimMemory, 4 + size, &p),
                EFI_SUCCESS);
    else
      p = fw().firmware_alloc(4 + size);
    auto* seed = static_cast<korvo_efi_random_seed*>(p);
    seed->size = size;
    const auto bytes = pattern(0x10, size);
    std::copy(bytes.begin(), bytes.end(), seed->bits());
    fw().install_table(BOOT_SEED_TABLE_GUID, seed);
    return seed;
  }
  // A fresh firmware for the next part of a test.
  void restart() {
    frees = 0;
    rng_algorithms.clear();
    SetUp();
  }
  korvo_efi_random_seed* table() {
    return static_cast<korvo_efi_random_seed*>(
        fw().table(BOOT_SEED_TABLE_GUID));
  }
  std::vector<u8> seed_bytes() {
    korvo_efi_random_seed* t = table();
    return {t->bits(), t->bits() + t->size};
  }

  std::vector<bool> rng_algorithms;
  int frees = 0;
};

TEST_P(BootSeedTest, ProtocolOnly) {
  for (const bool raw : {true, false}) {
    restart();
    install_rng(raw);
    EXPECT_EQ(stash_boot_seed(), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(seed_bytes(), pattern(raw ? 0xa0 : 0xd0, 32));
    const Allocation* record = fw().allocation_at(hw::phys_addr(table()));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->memory_type, EfiACPIReclaimMemory);
    EXPECT_EQ(record->size, 4u + 32);
    const std::vector<bool> asked =
        raw ? std::vector<bool>{true} : std::vector<bool>{true, false};
    EXPECT_EQ(rng_algorithms, asked);
    EXPECT_EQ(fw().console_text(), "");
  }
}

TEST_P(BootSeedTest, VariableCountsOnlyOnceDeleted) {
  const auto bytes = pattern(0x60, 64);
  set_seed_variable(bytes);
  EXPECT_EQ(stash_boot_seed(), EFI_SUCCESS);
  EXPECT_EQ(fw().variable(u"RandomSeed", BOOT_SEED_TABLE_GUID), nullptr);
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(seed_bytes(), bytes);

  // The delete fails: nothing is installed, the variable stays, and the
  // record is wiped before it is freed.
  restart();
  set_seed_variable(bytes);
  fw().services.SetVariable = [](const efi_char16_t*, const efi_guid_t*, u32,
                                 u64, const void*) { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(stash_boot_seed(), EFI_DEVICE_ERROR);
  EXPECT_EQ(table(), nullptr);
  ASSERT_NE(fw().variable(u"RandomSeed", BOOT_SEED_TABLE_GUID), nullptr);
  EXPECT_EQ(fw().variable(u"RandomSeed", BOOT_SEED_TABLE_GUID)->data, bytes);
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(fw().console_text(), FAILED);
}

// The protocol found with a null interface is no source: nothing is called
// through it, no room is reserved for it, and with no other source nothing
// is made and the status is that of a missing protocol.
TEST_P(BootSeedTest, ProtocolWithoutAnInterfaceIsNoSource) {
  fw().install(fw().new_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
  EXPECT_EQ(stash_boot_seed(), EFI_NOT_FOUND);
  for (const std::string& call : fw().calls()) EXPECT_NE(call, "AllocatePool");
  EXPECT_EQ(table(), nullptr);

  const auto bytes = pattern(0x60, 64);
  set_seed_variable(bytes);
  EXPECT_EQ(stash_boot_seed(), EFI_SUCCESS);
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(seed_bytes(), bytes);
  EXPECT_EQ(fw().allocation_at(hw::phys_addr(table()))->size, 4u + 64);
}

TEST_P(BootSeedTest, AllThreeSourcesInOrder) {
  install_rng();
  set_seed_variable(pattern(0x60, 16));
  korvo_efi_random_seed* previous = install_previous(100, true);
  const u64 previous_address = hw::phys_addr(previous);

  // The earlier seed is wiped when it is handed back.
  EXPECT_EQ(stash_boot_seed(), EFI_SUCCESS);
  ASSERT_NE(table(), previous);
  std::vector<u8> expected = pattern(0xa0, 32);
  for (u8 b : pattern(0x60, 16)) expected.push_back(b);
  for (u8 b : pattern(0x10, 100)) expected.push_back(b);
  EXPECT_EQ(seed_bytes(), expected);
  EXPECT_EQ(fw().allocation_at(previous_address), nullptr);
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(fw().allocation_at(hw::phys_addr(table()))->size, 4u + 148);
}

TEST_P(BootSeedTest, LargerPreviousTableIsLeftAlone) {
  install_rng();
  korvo_efi_random_seed* previous = install_previous(600, false);
  EXPECT_EQ(stash_boot_seed(), EFI_SUCCESS);
  ASSERT_NE(table(), previous);
  EXPECT_EQ(seed_bytes(), pattern(0xa0, 32));
  EXPECT_EQ(frees, 0);
  EXPECT_EQ(previous->size, 600u);
  EXPECT_EQ(previous->bits()[599], u8(0x10 + 599));
}

// The variable grows between the probe and the read: the firmware answers
// EFI_BUFFER_TOO_SMALL with the larger size. The bytes wiped are the ones
// reserved (a wipe of the size written back would run past the record).
TEST_P(BootSeedTest, GrownVariableIsWipedOverTheRoomReserved) {
  install_rng();
  set_seed_variable(pattern(0x60, 64));
  auto original = fw().services.GetVariable;
  int reads = 0;
  fw().services.GetVariable = [&](const efi_char16_t* name,
                                  const efi_guid_t* vendor, u32* attributes,
                                  u64* size, void* data) {
    if (++reads == 2) set_seed_variable(pattern(0x70, 4096));
    const efi_status_t status = original(name, vendor, attributes, size, data);
    if (reads == 2) {
      EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
      // What a firmware may leave in the buffer before it answers.
      if (data) std::memset(data, 0x77, 64);
    }
    return status;
  };
  EXPECT_EQ(stash_boot_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed_bytes(), pattern(0xa0, 32));
  const u8* room = table()->bits() + 32;
  for (int i = 0; i < 64; ++i) EXPECT_EQ(room[i], 0) << i;
  EXPECT_NE(fw().variable(u"RandomSeed", BOOT_SEED_TABLE_GUID), nullptr);
}

TEST_P(BootSeedTest, FailuresKeepTheBootGoing) {
  // No source at all: the protocol lookup's status, nothing allocated.
  EXPECT_EQ(stash_boot_seed(), EFI_NOT_FOUND);
  for (const std::string& call : fw().calls()) EXPECT_NE(call, "AllocatePool");
  EXPECT_EQ(table(), nullptr);

  // The record cannot be allocated; an earlier table stays.
  install_rng();
  korvo_efi_random_seed* previous = install_previous(100, true);
  fail_call(fw().services.AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stash_boot_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw().console_text(),
            std::string("EFI stub: WARNING: Failed to allocate memory for RNG "
                        "seed.\r\n") +
                RETAINING);
  EXPECT_EQ(table(), previous);

  // The install fails: the new record is wiped and freed, the earlier table
  // keeps its seed.
  restart();
  install_rng();
  previous = install_previous(100, true);
  fail_call(fw().services.InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stash_boot_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(table(), previous);
  EXPECT_EQ(previous->bits()[99], u8(0x10 + 99));
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(fw().console_text(), std::string(FAILED) + RETAINING);
}

UEFI_FAKE_BOTH_WIDTHS(BootSeedTest);

}  // namespace
