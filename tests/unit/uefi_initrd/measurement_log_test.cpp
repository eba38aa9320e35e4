// The event-log copy under the fake firmware of both widths. The logs are
// written here byte by byte from the TCG formats, so every size the stub
// works out is checked against the bytes that were laid down.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi/measurement.h"
#include "efi/tcg_event_log.h"
#include "fake_measurement.h"
#include "hw/phys.h"
#include "initrd_fixture.h"
#include "measurement_log_copy.h"

namespace {

using uefi_fake::FakeMeasurement;
using Bytes = std::vector<u8>;

// A digest algorithm as the header event lists it: its TCG identifier and its digest length in
// bytes. An agile event carries only the identifier, so the length has to come from the header.
struct Alg {
  u16 id;
  u16 size;
};
constexpr Alg SHA1{0x0004, 20}, SHA256{0x000b, 32}, SHA384{0x000c, 48};

// Appends the low `width` bytes of the value, lowest first, as the log formats store their
// integers.
void put(Bytes& b, u64 value, int width) {
  for (int i = 0; i < width; ++i) b.push_back(u8(value >> (8 * i)));
}

// The first event of a crypto-agile log: TCG 1.2 form, header event data
// (with a vendor-information size of 0 at its end).
Bytes spec_id_event(const std::vector<Alg>& algs,
                    const std::function<void(Bytes&)>& spoil = {}) {
  Bytes b;
  put(b, 0, 4);  // PCR
  put(b, 3, 4);  // EV_NO_ACTION
  // In the TCG 1.2 form the digest always has SHA-1's 20 bytes; the header event requires them to
  // be zero.
  b.insert(b.end(), 20, 0);
  // The 28 fixed bytes are 16 of signature, 4 of class, 4 single bytes and 4 of algorithm count;
  // each algorithm adds 4 and the vendor size 1. Two algorithms give 37, and with the 32 bytes
  // before the data the event takes 69.
  put(b, 28 + 4 * algs.size() + 1, 4);
  // Fifteen characters and the terminator fill the array exactly, and the terminator belongs to
  // the signature.
  const char signature[16] = "Spec ID Event03";
  b.insert(b.end(), signature, signature + 16);
  put(b, 0, 4);  // platform class
  put(b, 0, 1);
  put(b, 2, 1);  // spec version 2.0
  put(b, 0, 1);
  put(b, 2, 1);  // UINTN of 8 bytes
  put(b, algs.size(), 4);
  for (const Alg& a : algs) {
    put(b, a.id, 2);
    put(b, a.size, 2);
  }
  put(b, 0, 1);
  // Runs on the finished bytes, so a test can damage a field by its offset: PCR at 0, type at 4,
  // digest at 8 to 27, data size at 28, signature from 32.
  if (spoil) spoil(b);
  return b;
}

// The data size is written as given, but no more than 64 bytes of data are laid down. An event can
// thus claim nearly 4 GiB without occupying them; for such an event the vector's size is not the
// event's size.
Bytes agile_event(u32 type, const std::vector<Alg>& digests, u32 data_size) {
  Bytes b;
  put(b, 9, 4);
  put(b, type, 4);
  put(b, digests.size(), 4);
  for (const Alg& a : digests) {
    put(b, a.id, 2);
    b.insert(b.end(), a.size, 0xd1);
  }
  put(b, data_size, 4);
  b.insert(b.end(), std::min<u32>(data_size, 64), 0xe5);
  return b;
}

// The older form has a single 20-byte digest without an identifier, so an event takes 32 bytes
// plus its data: 72 for 40 bytes of data.
Bytes tcg12_event(u32 type, u32 data_size) {
  Bytes b;
  put(b, 9, 4);
  put(b, type, 4);
  b.insert(b.end(), 20, 0x5a);
  put(b, data_size, 4);
  b.insert(b.end(), data_size, 0x77);
  return b;
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<Alg> BOTH = {SHA1, SHA256};

// Needs no firmware, so it is a plain TEST that runs once rather than per width. A size of 0 is
// the answer for an event or a header that cannot be used.
TEST(CryptoAgileEventSize, DigestSizesFromTheSpecIdEvent) {
  const Bytes header = spec_id_event(BOTH);
  // Changes one byte of an otherwise valid header, so each case fails for a single reason. Offset
  // 27 is the last digest byte, and 32 + 14 is the final '3' of the signature.
  auto spoiled = [](size_t offset, u8 value) {
    return spec_id_event(BOTH, [=](Bytes& b) { b[offset] = value; });
  };
  struct Case {
    const char* what;
    Bytes first;
    Bytes event;
    u64 size;
  };
  // In the last case the header's data size is lowered to 32, which leaves room for one algorithm
  // after the 28 fixed bytes while the count still says two.
  const std::vector<Case> cases = {
      // 12 + (2 + 20) + (2 + 32) + 4 bytes before the data.
      {"both digests", header, agile_event(1, BOTH, 10), 82},
      {"digests in the other order", header, agile_event(1, {SHA256, SHA1}, 10),
       82},
      {"type 0 with data", header, agile_event(0, BOTH, 4), 76},
      {"no data", header, agile_event(1, BOTH, 0), 72},
      {"type 0 and no data", header, agile_event(0, BOTH, 0), 0},
      {"a digest too few", header, agile_event(1, {SHA1}, 10), 0},
      {"an algorithm the header does not list", header,
       agile_event(1, {SHA1, SHA384}, 10), 0},
      {"one algorithm", spec_id_event({SHA256}), agile_event(1, {SHA256}, 10),
       60},
      {"header PCR not 0", spoiled(0, 1), agile_event(1, BOTH, 10), 0},
      {"header type not EV_NO_ACTION", spoiled(4, 4), agile_event(1, BOTH, 10),
       0},
      {"header digest not zero", spoiled(27, 1), agile_event(1, BOTH, 10), 0},
      {"header signature", spoiled(32 + 14, '4'), agile_event(1, BOTH, 10), 0},
      {"header without algorithms", spec_id_event({}), agile_event(1, {}, 10),
       0},
      {"algorithm list past the header's data",
       spec_id_event(BOTH, [](Bytes& b) { b[28] = 28 + 4; }),
       agile_event(1, BOTH, 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crypto_agile_event_size(c.event.data(), c.first.data()), c.size);
    // The literal size is also compared with the bytes laid down, so an error in the event builder
    // cannot hide behind a matching expectation.
    if (c.size) {
      EXPECT_EQ(c.size, c.event.size());
    }
  }
}

class EventLogTest : public initrd_test::StubTest {
 protected:
  // `bytes` in firmware memory.
  u64 place(const Bytes& bytes) {
    // An empty log still asks for one byte, so it gets a real address.
    void* p = fw().firmware_alloc(bytes.size() ? bytes.size() : 1, 8);
    std::memcpy(p, bytes.data(), bytes.size());
    return hw::phys_addr(p);
  }
  // A final-events table: version 1, the count, then the events.
  void* final_table(u64 count, const std::vector<Bytes>& events) {
    // The count is independent of the events that follow, so a table can claim fewer or more than
    // it holds.
    Bytes b;
    put(b, 1, 8);
    put(b, count, 8);
    return hw::phys<void>(place(cat({b, cat(events)})));
  }
  // Null when no log table was installed, which is what the failing cases expect.
  const korvo_efi_tpm_eventlog* installed() {
    return static_cast<const korvo_efi_tpm_eventlog*>(
        fw().table(MEASUREMENT_LOG_TABLE_GUID));
  }
};

TEST_P(EventLogTest, WhichLogAndHowMuchOfIt) {
  using Answer = FakeMeasurement::LogAnswer;
  // Sizes for reading the cases: the header is 69 bytes, and an event with both digests is 72 plus
  // its data. The agile log is then 69 + 82 + 92 + 102 = 345 bytes.
  const Bytes header = spec_id_event(BOTH);
  const Bytes e1 = agile_event(1, BOTH, 10), e2 = agile_event(2, BOTH, 20),
              e3 = agile_event(3, BOTH, 30);
  // The header does not list SHA-384, so this event's size cannot be worked out. The copy then
  // ends where the event begins, at 69 + 82 + 92 = 243 bytes.
  const Bytes unknown_last = agile_event(3, {SHA1, SHA384}, 30);
  // The claimed data plus 72 bytes before it comes to 0x100000038, more than a 32-bit size can
  // hold, so no table is made.
  const Bytes huge_last = agile_event(3, BOTH, 0xfffffff0u);
  const Bytes t1 = tcg12_event(8, 40), t2 = tcg12_event(9, 50);
  const Bytes f1 = agile_event(5, BOTH, 1), f2 = agile_event(5, BOTH, 2),
              f3 = agile_event(5, BOTH, 3), f4 = agile_event(5, BOTH, 4);
  const Bytes malformed = agile_event(5, {SHA1}, 2);
  // This event alone is 0xffffffc8 bytes and still fits 32 bits. Added to the 73 bytes of f1 it
  // gives 0x100000011, so the sum must stop at f1.
  const Bytes f_huge = agile_event(5, BOTH, 0xffffff80u);

  enum class Log { agile, tcg12, unknown_last, huge_last, none };
  enum class Final { none, three, two, malformed, negative, zero, huge };
  struct Case {
    const char* what = "";
    bool tcg2 = false, cc = false;
    // The key is the log format asked for, 2 for crypto-agile and 1 for TCG 1.2. A format that is
    // missing from the map makes that request fail.
    std::map<u32, Log> tcg2_logs = {}, cc_logs = {};  // by format
    bool zero_log = false;         // the crypto-agile answer has address 0
    bool no_last_entry = false;    // the answer has last entry 0
    bool last_before_log = false;  // and one before the log
    Final tcg2_final = Final::none, cc_final = Final::none;
    // Expected; size 0 with `installed` false: no table.
    bool installed = true;
    Log copied = Log::agile;
    u64 size = 0;
    u64 preboot = 0;
    u8 version = 2;
  };
  const u64 agile_size = cat({header, e1, e2, e3}).size();
  const u64 tcg12_size = t1.size() + t2.size();
  const u64 f123 = f1.size() + f2.size() + f3.size();
  // A TCG 1.2 log expects a preboot size of 0 even with a final-events table present. When TCG2
  // exists but has no log, confidential computing is not tried in its place. When both
  // final-events tables are installed, only that of the protocol used is counted.
  const std::vector<Case> cases = {
      {.what = "crypto-agile log",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}},
       .tcg2_final = Final::three,
       .size = agile_size,
       .preboot = f123},
      {.what = "TCG 1.2 when the crypto-agile request fails",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{1, Log::tcg12}},
       .tcg2_final = Final::three,
       .copied = Log::tcg12,
       .size = tcg12_size,
       .version = 1},
      {.what = "TCG 1.2 when the crypto-agile log lies at 0",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}, {1, Log::tcg12}},
       .zero_log = true,
       .copied = Log::tcg12,
       .size = tcg12_size,
       .version = 1},
      {.what = "both requests fail",
       .tcg2 = true,
       .cc = true,
       .cc_logs = {{2, Log::agile}},
       .installed = false},
      {.what = "confidential computing without TCG2",
       .tcg2 = false,
       .cc = true,
       .cc_logs = {{2, Log::agile}},
       .tcg2_final = Final::three,
       .cc_final = Final::two,
       .size = agile_size,
       .preboot = f1.size() + f2.size()},
      {.what = "TCG2 before confidential computing",
       .tcg2 = true,
       .cc = true,
       .tcg2_logs = {{2, Log::agile}},
       .cc_logs = {{2, Log::tcg12}},
       .tcg2_final = Final::three,
       .cc_final = Final::two,
       .size = agile_size,
       .preboot = f123},
      {.what = "no last entry: an empty copy",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}},
       .no_last_entry = true,
       .tcg2_final = Final::three,
       .size = 0,
       .preboot = f123},
      {.what = "last entry of an algorithm the header does not list",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::unknown_last}},
       .copied = Log::unknown_last,
       .size = cat({header, e1, e2}).size()},
      {.what = "malformed second final event",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}},
       .tcg2_final = Final::malformed,
       .size = agile_size,
       .preboot = f1.size()},
      {.what = "final-events count negative as a 32-bit number",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}},
       .tcg2_final = Final::negative,
       .size = agile_size},
      {.what = "no final events yet",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}},
       .tcg2_final = Final::zero,
       .size = agile_size},
      {.what = "final event too large for the 32-bit sum",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}},
       .tcg2_final = Final::huge,
       .size = agile_size,
       .preboot = f1.size()},
      {.what = "no measurement protocol",
       .tcg2 = false,
       .cc = false,
       .installed = false},
      {.what = "last entry before the log",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::agile}},
       .last_before_log = true,
       .installed = false},
      {.what = "log too large for the record",
       .tcg2 = true,
       .cc = false,
       .tcg2_logs = {{2, Log::huge_last}},
       .installed = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    struct Placed {
      u64 start, last, size;
    };
    std::map<Log, Placed> logs;
    // The last entry is the address where the last event starts, not the log's end. For the agile
    // log that is 345 - 102 = 243 bytes in, and the stub has to add that event's size itself.
    auto lay = [&](Log which, const std::vector<Bytes>& events) {
      const Bytes all = cat(events);
      const u64 start = place(all);
      logs[which] = {start, start + all.size() - events.back().size(),
                     all.size()};
    };
    lay(Log::agile, {header, e1, e2, e3});
    lay(Log::tcg12, {t1, t2});
    lay(Log::unknown_last, {header, e1, e2, unknown_last});
    lay(Log::huge_last, {header, e1, huge_last});
    auto answers = [&](const std::map<u32, Log>& by_format) {
      std::map<u32, Answer> out;
      for (const auto& [format, which] : by_format) {
        Answer a{EFI_SUCCESS, logs[which].start, logs[which].last};
        // Only the crypto-agile answer loses its address, so the TCG 1.2 log is still there to
        // fall back on.
        if (format == 2 && c.zero_log) a.location = 0;
        if (c.no_last_entry) a.last_entry = 0;
        // An address below the log would make the length negative; the stub must then install
        // nothing.
        if (c.last_before_log) a.last_entry = a.location - 16;
        out[format] = a;
      }
      return out;
    };
    std::optional<FakeMeasurement> tcg2, cc;
    if (c.tcg2) {
      tcg2.emplace(fw(), FakeMeasurement::Kind::tcg2);
      tcg2->logs = answers(c.tcg2_logs);
    }
    if (c.cc) {
      cc.emplace(fw(), FakeMeasurement::Kind::cc);
      cc->logs = answers(c.cc_logs);
    }
    // Called only after restart, because the table is placed in the current firmware's memory. In
    // the cases of two and three, further events lie beyond the count and would enlarge the sum if
    // the count were ignored.
    auto table = [&](Final f) -> void* {
      switch (f) {
        case Final::none:
          return nullptr;
        case Final::three:
          return final_table(3, {f1, f2, f3, f4});
        case Final::two:
          return final_table(2, {f1, f2, f3, f4});
        case Final::malformed:
          // The count is 3 and the third event is valid, but without a size for the second it
          // cannot be found. Only f1's 73 bytes count.
          return final_table(3, {f1, malformed, f3});
        case Final::negative:
          // The count has bit 31 set, so it is negative as a signed 32-bit number, and no event is
          // summed although two valid ones follow.
          return final_table(0x80000000u, {f1, f2});
        case Final::zero:
          return final_table(0, {f1});
        case Final::huge:
          return final_table(2, {f1, f_huge});
      }
      return nullptr;
    };
    if (void* t = table(c.tcg2_final))
      fw().install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, t);
    if (void* t = table(c.cc_final))
      fw().install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, t);

    copy_measurement_log();
    EXPECT_EQ(new_output(), "");
    const korvo_efi_tpm_eventlog* record = installed();
    if (!c.installed) {
      EXPECT_EQ(record, nullptr);
      // Where nothing is installed, nothing may stay allocated either.
      EXPECT_TRUE(fw().live_allocations().empty());
      continue;
    }
    ASSERT_NE(record, nullptr);
    const auto* pool = fw().allocation_at(hw::phys_addr(record));
    ASSERT_NE(pool, nullptr);
    // The log has to outlive the boot services, and the kernel may reclaim this memory type only
    // once it has finished with the tables.
    EXPECT_EQ(pool->memory_type, EfiACPIReclaimMemory);
    // The pool holds 12 bytes more than the log, so an empty copy still has a complete record of
    // 12 bytes.
    EXPECT_EQ(pool->size, 12 + c.size);
    EXPECT_EQ(record->size, c.size);
    EXPECT_EQ(record->final_events_preboot_size, c.preboot);
    EXPECT_EQ(record->version, c.version);
    const u8* log = hw::phys<u8>(logs[c.copied].start);
    EXPECT_EQ(Bytes(record->log, record->log + c.size),
              Bytes(log, log + c.size));
    // The three bytes after the log must be zero, so the end of the allocation carries no leftover
    // contents.
    EXPECT_EQ(Bytes(record->log + c.size, record->log + c.size + 3), Bytes(3));
  }
}

// The two cases fail on either side of the record's allocation. Without pool there is an error
// message; a refused table is silent, but the record that was already filled has to be freed.
TEST_P(EventLogTest, NoPoolOrNoTable) {
  const Bytes log = cat({spec_id_event(BOTH), agile_event(1, BOTH, 10)});
  struct Case {
    bool pool_fails;
    std::string printed;
  };
  for (const Case& c :
       {Case{true,
             "EFI stub: ERROR: Unable to allocate memory for event log\n"},
        Case{false, ""}}) {
    SCOPED_TRACE(c.pool_fails);
    restart();
    FakeMeasurement tpm(fw(), FakeMeasurement::Kind::tcg2);
    const u64 start = place(log);
    // The last entry starts right after the 69-byte header, which makes the log one header and one
    // 82-byte event.
    tpm.logs[2] = {EFI_SUCCESS, start, start + spec_id_event(BOTH).size()};
    if (c.pool_fails)
      fw().services.AllocatePool = [](u32, u64, void**) {
        return EFI_OUT_OF_RESOURCES;
      };
    else
      fw().services.InstallConfigurationTable = [](const efi_guid_t*, void*) {
        // The installation is refused whatever the GUID, so the table looked up below is missing
        // for that reason alone.
        return EFI_OUT_OF_RESOURCES;
      };
    copy_measurement_log();
    EXPECT_EQ(new_output(), c.printed);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(fw().live_allocations().empty());
  }
}

UEFI_FAKE_BOTH_WIDTHS(EventLogTest);

}  // namespace
