// The stub's command line: load options converted to UTF-8 and cut at the
// limit, EFI_LOAD_OPTION records unwrapped, the veto words found, the
// stub's options parsed.
#include "stub_cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/loaded_image.h"
#include "efi/memory_map.h"
#include "efi_soft_reserve.h"
#include "firmware_test.h"
#include "stub_console.h"
#include "stub_option_state.h"

namespace {

using uefi_fake::Firmware;
using uefi_fake::FirmwareTest;

// Recording stand-ins for the measured-boot and graphics code, so the tests
// see what the option scan hands them. Weak: they satisfy the references, so
// the library's own definitions are not pulled into this test.
struct Measurement {
  std::vector<u8> bytes;
  u32 event;
};
std::vector<Measurement> measurements;
std::vector<std::string> efifb_texts;

}  // namespace

// Stands outside the unnamed namespace, which would give it internal linkage and leave the
// library's reference unresolved.
EXTERN_C __attribute__((weak)) efi_status_t record_boot_measurement(u64 data,
                                                                    u64 size,
                                                                    u32 event) {
  const u8* p = reinterpret_cast<const u8*>(data);
  // Keeps a copy, so the bytes can be compared after the conversion has returned.
  measurements.push_back({std::vector<u8>(p, p + size), event});
  return EFI_SUCCESS;
}

// Receives only what follows "video=efifb:", so "video=efifb:mode=1" is recorded as "mode=1".
EXTERN_C __attribute__((weak)) void parse_efifb_settings(const char* text) {
  efifb_texts.push_back(text);
}

namespace {

// Writes each UTF-16 unit low byte first, so u"a" becomes 61 00. No terminator is added; a caller
// that needs one puts it into the text.
std::vector<u8> bytes_of(const std::u16string& units) {
  std::vector<u8> b;
  for (char16_t u : units) {
    b.push_back(static_cast<u8>(u));
    b.push_back(static_cast<u8>(u >> 8));
  }
  return b;
}

std::u16string repeat(const std::u16string& s, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An EFI_LOAD_OPTION record: attributes, FilePathListLength (the nodes'
// length plus path_delta), description, the nodes, the optional data.
std::vector<u8> load_option(u32 attributes,
                            const std::vector<std::vector<u8>>& nodes,
                            const std::vector<u8>& optional, int path_delta = 0,
                            const std::u16string& description = u"Boot") {
  u32 path_length = 0;
  for (const auto& n : nodes) path_length += static_cast<u32>(n.size());
  // A delta makes the length field disagree with the nodes that follow: FILE_NODE and END_ENTIRE
  // take 12 bytes, and -1 makes the record claim 11.
  path_length = static_cast<u32>(static_cast<int>(path_length) + path_delta);
  std::vector<u8> b = {
      static_cast<u8>(attributes),       static_cast<u8>(attributes >> 8),
      static_cast<u8>(attributes >> 16), static_cast<u8>(attributes >> 24),
      static_cast<u8>(path_length),      static_cast<u8>(path_length >> 8)};
  // The NUL unit marks where the description stops and the nodes begin. With "Boot", FILE_NODE,
  // END_ENTIRE and u"quiet" the record is 6 + 10 + 12 + 10 = 38 bytes.
  const std::vector<u8> d = bytes_of(description + u'\0');
  b.insert(b.end(), d.begin(), d.end());
  for (const auto& n : nodes) b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}

// Type, subtype and a 16-bit length that includes these four header bytes; the length 8 therefore
// leaves four bytes of data, the letter and its NUL unit.
const std::vector<u8> FILE_NODE = {4, 4, 8, 0, 'a', 0, 0, 0};
// Subtype 0x01 closes one instance and lets the path go on, while 0xff in END_ENTIRE closes the
// whole path.
const std::vector<u8> END_INSTANCE = {0x7f, 0x01, 4, 0};
const std::vector<u8> END_ENTIRE = {0x7f, 0xff, 4, 0};

class CmdlineTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    // The option state is global and a scan changes only what its line mentions, so leftovers
    // would show up in the next test.
    stub_option_state = {};
    // 5 is the starting level against which "quiet" (4) and "efi=debug" (10) can be told apart.
    stub_loglevel = 5;
    kaslr_veto_hit = nullptr;
    measurements.clear();
    efifb_texts.clear();
  }
  void TearDown() override {
    stub_option_state = {};
    stub_loglevel = 5;
    FirmwareTest::TearDown();
  }

  // The bytes in firmware memory of exactly their size (nothing after them
  // may be read), null when there are none.
  void* firmware_bytes(const std::vector<u8>& bytes) {
    if (bytes.empty()) return nullptr;
    void* p = fw().firmware_alloc(bytes.size(), 2);
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }

  // A loaded-image interface of the firmware's width with these options.
  void* loaded_image(void* options, u32 size) {
    return fw().make_interface<efi_loaded_image_protocol>([&](auto* li) {
      li->LoadOptionsSize = size;
      Firmware::put(li->LoadOptions, options);
    });
  }

  // Converts the options; the line stays allocated (the kernel core's).
  std::string convert(const std::vector<u8>& options) {
    char* line = load_options_to_utf8_cmdline(loaded_image(
        firmware_bytes(options), static_cast<u32>(options.size())));
    // Keeps a failed conversion distinct from an empty line, which is a real allocation holding
    // just the NUL.
    if (!line) return "(null)";
    const Allocation_view a = allocation(line);
    EXPECT_EQ(a.memory_type, static_cast<u32>(EfiLoaderData));
    // The allocation must fit the finished text, not the longer options it was made from.
    EXPECT_EQ(a.size, std::strlen(line) + 1);
    fw().keep(line);
    return line;
  }

  struct Allocation_view {
    u32 memory_type = 0;
    u64 size = 0;
  };
  Allocation_view allocation(const void* p) {
    const uefi_fake::Allocation* a =
        fw().allocation_at(reinterpret_cast<uintptr_t>(p));
    // Zeros for an address that starts no allocation make the size check in convert fail, since
    // even an empty line has size 1.
    if (!a) return {};
    return {a->memory_type, a->size};
  }

  // Counts over the whole console log, which also holds the output of earlier cases in a loop. A
  // caller that wants one case's messages has to compare the counts before and after.
  size_t count(const std::string& text) {
    const std::string log = fw().console_text();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1))
      ++n;
    return n;
  }
};

TEST_P(CmdlineTest, ConversionEndsCutsAndCountsLikeTheFormatter) {
  struct Case {
    const char* name;
    std::vector<u8> options;
    std::string line;
    int truncated_to;  // -1: no error
  };
  const std::u16string word = u"abcd ";
  // 500 words make 2500 bytes. Blanks stand at offsets 4, 9 and so on; the last one within 2047
  // bytes is at 408 * 5 + 4 = 2044, and the text before it remains.
  const std::string a2044 = [] {
    std::string s;
    for (int i = 0; i < 408; ++i) s += "abcd ";
    return s + "abcd";
  }();
  // Three bytes, one and a half units. The stray byte is missing from the line but still expected
  // in the measurement.
  std::vector<u8> odd = bytes_of(u"a");
  odd.push_back('b');
  // one_long_word has no blank to cut at, so nothing of it is left. In blank_in_quotes_no_cut the
  // quote opens at offset 2, the blanks after it do not count, and the cut falls back to the blank
  // at offset 1.
  const std::vector<Case> cases = {
      {"empty", {}, "", -1},
      {"plain", bytes_of(u"console=ttyS0 quiet"), "console=ttyS0 quiet", -1},
      {"line_feed_ends", bytes_of(u"ab\r\ncd"), "ab\r", -1},
      {"nul_ends", bytes_of(std::u16string(u"ab\0cd", 5)), "ab", -1},
      {"odd_byte_ignored", odd, "a", -1},
      {"quotes_stay", bytes_of(u"a=\"b c\""), "a=\"b c\"", -1},
      {"lone_high_last_dropped", bytes_of(u"ab\xd800"), "ab", -1},
      {"lone_high_then_letter", bytes_of(u"\xd800x"), "\xef\xbf\xbdx", -1},
      {"lone_low", bytes_of(u"\xdc00"), "\xef\xbf\xbd", -1},
      {"pair", bytes_of(u"\xd83d\xde00"), "\xf0\x9f\x98\x80", -1},
      // Past 2047 bytes: before the last blank outside quotes.
      {"words_cut", bytes_of(repeat(word, 500)), a2044, 2044},
      {"one_long_word", bytes_of(std::u16string(3000, u'x')), "", 0},
      {"blank_in_quotes_no_cut",
       bytes_of(u"x \"" + repeat(u"b ", 1100) + u"\""), "x", 1},
      // U+00E9 counts 2 bytes, U+20AC 3, a pair 4.
      {"two_byte_units", bytes_of(repeat(u"\u00e9", 1023) + u" a"),
       [] {
         // 1023 * 2 = 2046 bytes, and the tail " a" brings the total to 2048, one more than fits.
         // The cut then falls on the blank at 2046.
         std::string s;
         for (int i = 0; i < 1023; ++i) s += "\xc3\xa9";
         return s;
       }(),
       2046},
      {"three_byte_units", bytes_of(repeat(u"\u20ac", 682) + u" a"),
       [] {
         // 682 * 3 = 2046, again one byte too long with its two-byte tail.
         std::string s;
         for (int i = 0; i < 682; ++i) s += "\xe2\x82\xac";
         return s;
       }(),
       2046},
      {"pairs", bytes_of(repeat(u"\xd83d\xde00", 511) + u" abc"),
       [] {
         // 511 * 4 = 2044, and " abc" makes 2048. Counting each half of a pair as three bytes
         // would cut elsewhere.
         std::string s;
         for (int i = 0; i < 511; ++i) s += "\xf0\x9f\x98\x80";
         return s;
       }(),
       2044},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error =
        "EFI stub: ERROR: Command line is too long: truncated to " +
        std::to_string(c.truncated_to) + " bytes\r\n";
    // Two counts are kept because a case without truncation must add no such error of any length,
    // while a truncated one must add exactly the message with its own number.
    const size_t before = count("ERROR: Command line is too long");
    const size_t exact_before = count(error);
    measurements.clear();
    EXPECT_EQ(convert(c.options), c.line);
    if (c.truncated_to < 0)
      EXPECT_EQ(count("ERROR: Command line is too long"), before);
    else
      EXPECT_EQ(count(error), exact_before + 1);
    // The raw bytes are measured as event 1, only when there are any.
    if (c.options.empty()) {
      EXPECT_TRUE(measurements.empty());
    } else {
      ASSERT_EQ(measurements.size(), 1u);
      // The whole input is expected here, even where the line ended at a line feed or was cut.
      EXPECT_EQ(measurements[0].bytes, c.options);
      EXPECT_EQ(measurements[0].event, 1u);
    }
  }
}

TEST_P(CmdlineTest, ConversionFailsWithoutPool) {
  // A lambda without captures converts to the plain function pointer that the services table
  // holds. With every pool request refused, the conversion must return null and not a partial
  // line.
  fw().services.AllocatePool = [](u32, u64, void**) {
    return EFI_OUT_OF_RESOURCES;
  };
  EXPECT_EQ(convert(bytes_of(u"quiet")), "(null)");
}

TEST_P(CmdlineTest, WholeLoadOptionRecordsAreUnwrapped) {
  const std::vector<u8> quiet = bytes_of(u"quiet");
  struct Case {
    const char* name;
    std::vector<u8> record;
    bool unwrapped;
  };
  // 0x1f09 combines the active, hidden and category attribute bits of the UEFI specification. The
  // rejected records each break one rule: node_past_the_end claims 0xff bytes where four are left,
  // and too_short has five bytes where attributes and path length alone take six.
  const std::vector<Case> cases = {
      {"attributes_1", load_option(1, {FILE_NODE, END_ENTIRE}, quiet), true},
      {"allowed_bits", load_option(0x1f09, {FILE_NODE, END_ENTIRE}, quiet),
       true},
      {"end_of_instance_goes_on",
       load_option(1, {FILE_NODE, END_INSTANCE, FILE_NODE, END_ENTIRE}, quiet),
       true},
      {"end_type_high_bit", load_option(1, {{0xff, 0xff, 4, 0}}, quiet), true},
      {"attribute_bit_1", load_option(3, {FILE_NODE, END_ENTIRE}, quiet),
       false},
      {"path_one_short", load_option(1, {FILE_NODE, END_ENTIRE}, quiet, -1),
       false},
      {"path_one_long", load_option(1, {FILE_NODE, END_ENTIRE}, quiet, 1),
       false},
      {"node_too_short", load_option(1, {{4, 4, 3, 0}, END_ENTIRE}, quiet),
       false},
      {"node_past_the_end", load_option(1, {{4, 4, 0xff, 0}}, {}), false},
      {"no_end_node", load_option(1, {FILE_NODE}, {}), false},
      {"description_unterminated", {1, 0, 0, 0, 0, 0, 'B', 0}, false},
      {"too_short", {1, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = firmware_bytes(c.record);
    void* options = p;
    u32 size = static_cast<u32>(c.record.size());
    // Pointer and size are both input and output. They change together when the record is
    // accepted, and both stay as they were when it is not.
    unwrap_load_option_descriptor(&options, &size);
    if (c.unwrapped) {
      // The optional data is the tail of the record: for attributes_1, 38 - 10 puts it at offset
      // 28.
      EXPECT_EQ(options, static_cast<u8*>(p) + c.record.size() - quiet.size());
      EXPECT_EQ(size, quiet.size());
    } else {
      EXPECT_EQ(options, p);
      EXPECT_EQ(size, c.record.size());
    }
  }
  // Each warning printed once, at the first unwrap.
  EXPECT_EQ(count("EFI stub: WARNING: [Firmware Bug]: LoadOptions is an "
                  "EFI_LOAD_OPTION descriptor\r\n"),
            1u);
  EXPECT_EQ(count("EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a "
                  "workaround\r\n"),
            1u);

  // A record without optional data leaves no options at all.
  const std::vector<u8> bare = load_option(1, {END_ENTIRE}, {});
  void* options = firmware_bytes(bare);
  u32 size = static_cast<u32>(bare.size());
  unwrap_load_option_descriptor(&options, &size);
  // Null, not a pointer just past the record, so that a caller sees there are no options.
  EXPECT_EQ(options, nullptr);
  EXPECT_EQ(size, 0u);
  // With a null pointer the size must not be believed: nothing is read and the 40 stays.
  options = nullptr;
  size = 40;
  unwrap_load_option_descriptor(&options, &size);
  EXPECT_EQ(size, 40u);
}

TEST_P(CmdlineTest, ConversionUsesTheOptionalDataAndMeasuresTheRecord) {
  const std::vector<u8> record =
      load_option(1, {FILE_NODE, END_ENTIRE}, bytes_of(u"quiet"));
  EXPECT_EQ(convert(record), "quiet");
  ASSERT_EQ(measurements.size(), 1u);
  // The measurement covers the whole record, although only its optional data becomes the line.
  EXPECT_EQ(measurements[0].bytes, record);
  // The same record with attribute bit 1 is taken as text.
  const std::vector<u8> other =
      load_option(3, {FILE_NODE, END_ENTIRE}, bytes_of(u"quiet"));
  EXPECT_EQ(convert(other).size(), 1u);  // the low attribute byte, then NUL
}

TEST_P(CmdlineTest, VetoWords) {
  struct Case {
    std::string line;
    const char* word;
  };
  // A hit needs the full text including "=" at the start of a word, so a bare "mem" and
  // "hugepagesz=" do not count. One opening quote before the word is skipped; a second quote, or a
  // quote in the middle of a word, is not. "mem=" is looked for in the whole line before "memmap="
  // gets its turn.
  std::vector<Case> cases = {
      {"memmap=1G$2G mem=4G", "mem="},          // table order, not line order
      {"memmap=64M$0 hugepages=4", "memmap="},  // not the line's last
      // Every word counts, not only the first place the text stands.
      {"memmap=1G xmem=1 mem=2G", "mem="},
      {"xmem=1 mem=2", "mem="},
      {"iomem=relaxed mem=2G", "mem="},
      {"xmem=1 memmap=2", "memmap="},
      {"xmemmap=1 memmap=64M$0", "memmap="},
      {"nohugepages=1 hugepages=4", "hugepages="},
      {"xmem=1 mem=", "mem="},  // the line's last bytes
      {"hugepages=4", "hugepages="},
      {"mem=", "mem="},  // the whole line
      {"memmap=", "memmap="},
      {"quiet\tmem=1G", "mem="},
      {"quiet\xa0mem=1G", "mem="},
      {"-- mem=1G", "mem="},  // no stop at "--"
      {"\"a mem=1\"", "mem="},
      {"\"mem=2G\"", "mem="},  // the option parser's opening quote
      {"x\"mem=2G\"", nullptr},
      {"\"\"mem=2G", nullptr},
      {"xmem=1 mem", nullptr},
      {"hugepagesz=2M", nullptr},
      {"", nullptr},
  };
  // Each blank of the stub's character classes separates words; the bytes
  // next to them in the code table do not.
  for (char blank : std::string("\t\n\v\f\r \xa0"))
    cases.push_back({std::string("xmem=1") + blank + "mem=2G", "mem="});
  // 0x08 and 0x0e enclose the blanks 0x09 to 0x0d, 0x1f and 0x21 the space, 0x9f and 0xa1 the
  // blank 0xa0.
  for (char other : std::string("\x08\x0e\x1f\x21\x9f\xa1"))
    cases.push_back({std::string("xmem=1") + other + "mem=2G", nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    // In firmware memory of exactly its size: nothing past the NUL is read.
    const char* hit = find_kaslr_veto_word(fw().firmware_string(c.line));
    // The global is not reset between cases, so a miss after a hit also proves that the search
    // puts it back to null.
    EXPECT_EQ(hit, kaslr_veto_hit);
    EXPECT_STREQ(hit ? hit : "(none)", c.word ? c.word : "(none)");
  }
  EXPECT_EQ(find_kaslr_veto_word(nullptr), nullptr);
}

TEST_P(CmdlineTest, OptionScan) {
  // The defaults describe a scan that found nothing, so a case names only the fields its line
  // changes.
  struct Expect {
    // Three states: 1 for on, -1 for off and 0 when the line does not settle it.
    s32 mem_encrypt = 0;
    u8 nokaslr = 0, nochunk = 0, dma = 0, nosoftreserve = 0, noinitrd = 0,
       no5lvl = 0;
    s32 loglevel = 5;
    std::vector<std::string> efifb;
  };
  struct Case {
    std::string line;
    Expect e;
  };
  auto with = [](auto f) {
    Expect e;
    f(e);
    return e;
  };
  // Later words win for mem_encrypt, but an unknown value such as "maybe" keeps the earlier
  // choice. Each new "efi=" option starts nochunk and nosoftreserve afresh, so "efi=nochunk
  // efi=debug" ends with nochunk 0, while the DMA choice outlives a later "efi=debug". A bare "--"
  // ends the scan; "--=1" is an ordinary option.
  const std::vector<Case> cases = {
      {"nokaslr", with([](Expect& e) { e.nokaslr = 1; })},
      {"nokaslr=0", with([](Expect& e) { e.nokaslr = 1; })},
      {"  \"nokaslr\"", with([](Expect& e) { e.nokaslr = 1; })},
      {"noinitrd no5lvl", with([](Expect& e) { e.noinitrd = e.no5lvl = 1; })},
      {"quiet", with([](Expect& e) { e.loglevel = 4; })},
      {"efi=debug quiet", with([](Expect& e) { e.loglevel = 4; })},
      {"quiet efi=debug", with([](Expect& e) { e.loglevel = 10; })},
      {"mem_encrypt=off,on", with([](Expect& e) { e.mem_encrypt = 1; })},
      {"mem_encrypt=off", with([](Expect& e) { e.mem_encrypt = -1; })},
      {"mem_encrypt=on mem_encrypt=off",
       with([](Expect& e) { e.mem_encrypt = -1; })},
      {"mem_encrypt=on mem_encrypt=maybe",
       with([](Expect& e) { e.mem_encrypt = 1; })},
      {"mem_encrypt mem_encrypt=maybe", {}},
      {"efi=nochunk efi=debug", with([](Expect& e) { e.loglevel = 10; })},
      {"efi=nochunk,nosoftreserve", with([](Expect& e) {
         // Choices inside one "efi=" list add up, unlike those in two separate options.
         e.nochunk = 1;
         e.nosoftreserve = 1;
       })},
      {"efi=nosoftreserve efi=nochunk", with([](Expect& e) { e.nochunk = 1; })},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
       with([](Expect& e) { e.dma = 1; })},
      {"efi=disable_early_pci_dma efi=debug", with([](Expect& e) {
         e.dma = 1;
         e.loglevel = 10;
       })},
      {"efi nokaslr", with([](Expect& e) { e.nokaslr = 1; })},
      {"-- nokaslr", {}},
      {"--=1 nokaslr", with([](Expect& e) { e.nokaslr = 1; })},
      {"video=efifb:mode=1 video=vesa video=efifb:list", with([](Expect& e) {
         // The texts arrive in line order, and "video=vesa" is not handed on.
         e.efifb = {"mode=1", "list"};
       })},
      // Only the first 2047 bytes are parsed.
      {std::string(2040, 'x') + " nokaslr", {}},
      {std::string(2030, 'x') + " nokaslr",
       with([](Expect& e) { e.nokaslr = 1; })},
  };
  // 2040 letters, a blank and "nokaslr" make 2048 bytes, so the final r is lost and the word no
  // longer matches. With 2030 letters the line has 2038 bytes and the word is seen whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    stub_option_state = {};
    stub_loglevel = 5;
    efifb_texts.clear();
    const char* line = fw().firmware_string(c.line);
    // Unknown options and values are not errors; the scan still reports success.
    ASSERT_EQ(scan_stub_cmdline_options(line), EFI_SUCCESS);
    const stub_options& o = stub_option_state;
    EXPECT_EQ(o.mem_encrypt, c.e.mem_encrypt);
    EXPECT_EQ(o.nokaslr, c.e.nokaslr);
    EXPECT_EQ(o.nochunk, c.e.nochunk);
    EXPECT_EQ(o.disable_early_pci_dma, c.e.dma);
    EXPECT_EQ(o.nosoftreserve, c.e.nosoftreserve);
    // The soft-reserve query must follow the parsed option, with the opposite sense.
    EXPECT_EQ(__efi_soft_reserve_enabled(), !c.e.nosoftreserve);
    EXPECT_EQ(o.noinitrd, c.e.noinitrd);
    EXPECT_EQ(o.no5lvl, c.e.no5lvl);
    EXPECT_EQ(stub_loglevel, c.e.loglevel);
    EXPECT_EQ(efifb_texts, c.e.efifb);
  }
  // A missing line counts as one without options.
  EXPECT_EQ(scan_stub_cmdline_options(nullptr), EFI_SUCCESS);
}

// The veto scan sees the whole line, the option parser the first 2047
// bytes.
TEST_P(CmdlineTest, LongLineVetoedButNotParsed) {
  const char* line =
      fw().firmware_string(std::string(2100, 'x') + " mem=1G nokaslr");
  EXPECT_NE(find_kaslr_veto_word(line), nullptr);
  ASSERT_EQ(scan_stub_cmdline_options(line), EFI_SUCCESS);
  // The word starts beyond offset 2100, out of the parser's reach, although the veto search has
  // just found "mem=" there.
  EXPECT_EQ(stub_option_state.nokaslr, 0);
}

TEST_P(CmdlineTest, OptionScanWithoutPoolParsesNothing) {
  // The scan needs pool memory to work in. When that is refused it must return the error and leave
  // the options at their defaults.
  fw().services.AllocatePool = [](u32, u64, void**) {
    return EFI_OUT_OF_RESOURCES;
  };
  EXPECT_EQ(scan_stub_cmdline_options(fw().firmware_string("nokaslr")),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stub_option_state.nokaslr, 0);
}

// The TEST_P bodies above run only through this instantiation, once for each firmware width.
UEFI_FAKE_BOTH_WIDTHS(CmdlineTest);

}  // namespace
