// The core unpacker on payloads built by the test: inflation, segment
// placement, relocation, and every failure of its table.
#include "unpack_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_models.h"
#include "core_fixture.h"
#include "payload_constants.h"
#include "payload_fixture.h"
#include "stub_heap.h"

namespace {

using console_test::Halted;
using core_fixture::Core;
using core_fixture::Relocations;

std::vector<std::string> g_errors;
void record_error(const char* message) { g_errors.emplace_back(message); }

const Relocations kRelocs = {
    // 64-bit: in each segment, one at the very start, one ending at the
    // last placed byte, and one exactly at the upper bound.
    {0x0, 0x10, 0x2008, 0x37f8, 0x4100, 0x4800},
    // 32-bit: the wrapping one at 0x3000, one ending at the last byte.
    {0x20, 0x1004, 0x3000, 0x47f0},
    {},
    {},
};

class Unpack : public console_test::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    serial_on();
    g_errors.clear();
    stub_heap_use_area();
  }
  void TearDown() override {
    core_fixture::clear_payload();
    ConsoleFixture::TearDown();
  }
  // Make payload the image's payload; the buffer gets room for the output.
  void use(const Core& core, const std::vector<u8>& payload) {
    payload_ = payload;
    core_fixture::use_payload(core, payload_);
    buffer_.assign(core.inflated.size() + 64, 0x5a);
  }
  u64 run(u64 virt_addr) {
    return unpack_core_image(buffer_.data(), virt_addr, record_error);
  }
  std::vector<u8> output() const {
    return {buffer_.begin(), buffer_.begin() + output_len};
  }

  std::vector<u8> payload_;
  std::vector<u8> buffer_;
};

TEST_F(Unpack, NoDeltaPlacesSegmentsAndLeavesEveryField) {
  const Core core = core_fixture::make_core(kRelocs);
  use(core, core_fixture::gzip(core.inflated));
  const int live = stub_heap_live;
  EXPECT_EQ(run(core_fixture::kLoadBase), core_fixture::kEntryOffset);
  EXPECT_TRUE(g_errors.empty());
  EXPECT_EQ(output(), core_fixture::expected_output(core, 0));
  // The segments carry exactly the placed image.
  EXPECT_TRUE(core_fixture::segments_placed(core, buffer_.data()));
  // Nothing written past the inflated data.
  for (size_t i = output_len; i < buffer_.size(); ++i)
    ASSERT_EQ(buffer_[i], 0x5a) << i;
  EXPECT_EQ(stub_heap_live, live);
  EXPECT_EQ(com1.tx, "Parsing ELF... No relocation needed... ");
}

TEST_F(Unpack, DeltaShiftsExactlyTheListedFields) {
  const Core core = core_fixture::make_core(kRelocs);
  use(core, core_fixture::gzip(core.inflated));
  for (u64 delta :
       {0x200000ull, 0x3200000ull, 0x100200000ull, 0xfffffffe00000000ull}) {
    SCOPED_TRACE(delta);
    com1.tx.clear();
    EXPECT_EQ(run(core_fixture::kLoadBase + delta), core_fixture::kEntryOffset);
    EXPECT_EQ(output(), core_fixture::expected_output(core, delta));
    EXPECT_EQ(com1.tx, "Parsing ELF... Performing relocations... ");
  }
  // The 32-bit field at 0x3000 wrapped.
  EXPECT_EQ(core_fixture::get<u32>(buffer_.data() + 0x3000),
            static_cast<u32>(0xfff00000u + 0xfffffffe00000000ull));
}

TEST_F(Unpack, FieldsOutsideTheKernelHaltWithTheirRunsMessage) {
  struct Case {
    Relocations relocs;
    const char* message;
  };
  const u64 above = 0x4801;
  const Case cases[] = {
      {{{0x10, above}, {0x20}, {}, {}},
       "64-bit relocation outside of kernel!\n"},
      {{{0x10}, {0x20, above}, {}, {}},
       "32-bit relocation outside of kernel!\n"},
      // Below the buffer: the sign-extended entry lands 4 bytes before it.
      {{{}, {}, {core_fixture::link_entry(0) - 4}, {}},
       "64-bit relocation outside of kernel!\n"},
      {{{}, {}, {}, {core_fixture::link_entry(0) - 4}},
       "32-bit relocation outside of kernel!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Core core = core_fixture::make_core(c.relocs);
    use(core, core_fixture::gzip(core.inflated));
    com1.tx.clear();
    EXPECT_THROW(run(core_fixture::kLoadBase + 0x200000), Halted);
    EXPECT_EQ(com1.tx, "Parsing ELF... Performing relocations... \r\n\r\n" +
                           std::string(c.message).replace(
                               std::string(c.message).size() - 1, 1, "\r\n") +
                           "\r\n\r\n -- System halted");
    stub_heap_use_area();
  }
}

TEST_F(Unpack, FileNameIsSkippedTrailerAndOtherFlagsIgnored) {
  const Core core = core_fixture::make_core(kRelocs);
  // FEXTRA, FCOMMENT and FHCRC are not interpreted: with the flags set and
  // no such fields present the member still inflates.
  for (const core_fixture::GzipOptions& opt :
       {core_fixture::GzipOptions{"vmkernel.bin", false, 0},
        core_fixture::GzipOptions{"", true, 0},
        core_fixture::GzipOptions{"x", true, 0},
        core_fixture::GzipOptions{"", false, 0x16},
        core_fixture::GzipOptions{"n", false, 0xf6}}) {
    SCOPED_TRACE(opt.name + " flags " + std::to_string(opt.other_flags));
    use(core, core_fixture::gzip(core.inflated, opt));
    EXPECT_EQ(run(core_fixture::kLoadBase + 0x400000),
              core_fixture::kEntryOffset);
    EXPECT_TRUE(g_errors.empty());
    EXPECT_EQ(output(), core_fixture::expected_output(core, 0x400000));
  }
}

TEST_F(Unpack, ElfFaultsHalt) {
  struct Case {
    int which;
    const char* message;
  };
  for (Case c : {Case{0, "Kernel is not a valid ELF file"},
                 Case{1, "Alignment of LOAD segment isn't multiple of 2MB"},
                 Case{2, "Failed to allocate space for phdrs"}}) {
    Core core = core_fixture::make_core(kRelocs);
    if (c.which == 0) core.inflated[1] = 'e';
    // Segment C's alignment (program header 3, p_align at +48).
    if (c.which == 1)
      core_fixture::put<u64>(core.inflated, 0x40 + 56 * 3 + 48, 0x300000);
    // A program-header table larger than the whole stub heap (e_phnum at
    // 0x38): refused before any of it is read.
    if (c.which == 2) core_fixture::put<u16>(core.inflated, 0x38, 0xffff);
    use(core, core_fixture::gzip(core.inflated));
    com1.tx.clear();
    EXPECT_THROW(run(core_fixture::kLoadBase), Halted);
    EXPECT_NE(com1.tx.find(std::string("\r\n\r\n") + c.message +
                           "\r\n\r\n -- System halted"),
              std::string::npos)
        << com1.tx;
    stub_heap_use_area();
  }
}

// Every failure of the gzip stage: one call of the error routine, the
// failure value, the heap's live count as it was.
TEST_F(Unpack, GzipFailuresReportOnceAndKeepTheHeap) {
  const Core core = core_fixture::make_core(kRelocs);
  const std::vector<u8> good = core_fixture::gzip(core.inflated);
  struct Case {
    const char* what;
    std::vector<u8> payload;
    u64 heap_bytes;  // 0: the whole area
    bool null_output;
    u32 output_limit;  // 0: the inflated size
    const char* message;
  };
  auto with = [&](auto edit) {
    std::vector<u8> p = good;
    edit(p);
    return p;
  };
  std::vector<u8> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<u8> nameless = {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'};
  const Case cases[] = {
      {"null output", good, 0, true, 0,
       "Out of memory while allocating output buffer"},
      {"no room for the stream", good, 16, false, 0,
       "Out of memory while allocating z_stream"},
      {"no room for the state", good, 256, false, 0,
       "Out of memory while allocating workspace"},
      {"short",
       {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0},
       0,
       false,
       0,
       "Not a gzip file"},
      {"bad magic", with([](auto& p) { p[1] = 0x8c; }), 0, false, 0,
       "Not a gzip file"},
      {"bad method", with([](auto& p) { p[2] = 7; }), 0, false, 0,
       "Not a gzip file"},
      {"unterminated name", nameless, 0, false, 0, "header error"},
      {"truncated stream", truncated, 0, false, 0, "read error"},
      {"header only",
       {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3},
       0,
       false,
       0,
       "read error"},
      // Block type 3 does not exist.
      {"corrupt data", with([](auto& p) { p[10] = 0x07; }), 0, false, 0,
       "uncompression error"},
      {"output limit", good, 0, false, 0x1000, "uncompression error"},
      // Room for the stream and state but not for the 32 KiB window.
      {"no room for the window", good, 0x4000, false, 0, "uncompression error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use(core, c.payload);
    if (c.output_limit) output_len = c.output_limit;
    stub_heap_use_area();
    if (c.heap_bytes) stub_heap_end = stub_heap_start + c.heap_bytes;
    const int live = stub_heap_live;
    g_errors.clear();
    const u64 rc = unpack_core_image(c.null_output ? nullptr : buffer_.data(),
                                     core_fixture::kLoadBase, record_error);
    EXPECT_EQ(rc, ~0ull);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], c.message);
    EXPECT_EQ(stub_heap_live, live);
  }
}

TEST_F(Unpack, SetsUpTheHeapWhenNothingDidYet) {
  const Core core = core_fixture::make_core(kRelocs);
  use(core, core_fixture::gzip(core.inflated));
  stub_heap_start = 0;
  stub_heap_end = 0;
  stub_heap_cursor = 0;
  stub_heap_live = 0;
  EXPECT_EQ(run(core_fixture::kLoadBase), core_fixture::kEntryOffset);
  EXPECT_EQ(stub_heap_start, reinterpret_cast<uintptr_t>(stub_heap_area));
  EXPECT_EQ(stub_heap_end, stub_heap_start + STUB_HEAP_SIZE);
  EXPECT_EQ(stub_heap_live, 0);
}

}  // namespace
