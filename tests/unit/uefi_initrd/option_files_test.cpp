// The file loader under the fake firmware of both widths: the names the
// load options give, how the buffer grows and where it goes, how files are
// read, which volume a name leads to, and every failure with what it
// releases and closes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_table_lookup.h"
#include "efi/device_path.h"
#include "efi/file_system.h"
#include "fake_file_system.h"
#include "fake_text_paths.h"
#include "hw/phys.h"
#include "initrd_fixture.h"
#include "option_files_load.h"
#include "page_allocation.h"

namespace {

using initrd_test::pattern;
using initrd_test::pci_node;
using uefi_fake::FakeTextToPath;
using uefi_fake::FakeVolume;
using uefi_fake::file_path_node;
using uefi_fake::PathNode;

// The loader gets the option as UTF-16 text and a length in bytes. The length is 7 units of 2
// bytes, 14 in total, and leaves out the terminating NUL, so the name may follow the equals sign
// directly.
constexpr efi_char16_t OPTION[] = u"initrd=";
constexpr u64 OPTION_BYTES = 14;
// Given as a limit, this puts no bound on where the buffer may go.
constexpr u64 ALL_ONES = ~0ull;

// Turns a UTF-16 name into plain text for trace messages. Units from 0x80 up become question
// marks, so the result is for reading and not for comparing.
std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Joins the contents in the order given, which is the order the loader has to keep in its buffer.
// An empty list gives an empty vector.
std::vector<u8> concat(const std::vector<const std::vector<u8>*>& parts) {
  std::vector<u8> all;
  for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
  return all;
}

// Shared ground for the loader tests. A test builds a fake volume, wraps its handle and an option
// string in a loaded image, calls load(), and then compares the returned bytes and what the fakes
// recorded. A successful load leaves the pages with the test, which has to release them before it
// expects no live allocations.
class OptionFilesTest : public initrd_test::StubTest {
 protected:
  struct Result {
    efi_status_t status;
    u64 address;
    u64 size;
  };
  // Address and size start as 0xdead and 0xbeef, so a test can tell a call that stored nothing
  // from one that stored zeros. Without limits given, the buffer may lie anywhere.
  Result load(void* image, u64 soft = ALL_ONES, u64 hard = ALL_ONES) {
    Result r{0, 0xdead, 0xbeef};
    r.status = load_files_named_in_options(image, OPTION, OPTION_BYTES, soft,
                                           hard, &r.address, &r.size);
    return r;
  }
  // Copies the bytes out of the buffer, so it has to run before the pages are released.
  static std::vector<u8> bytes_at(u64 address, u64 size) {
    const u8* p = hw::phys<u8>(address);
    return {p, p + size};
  }
};

TEST_P(OptionFilesTest, NamesTakenFromTheOptions) {
  // 255 units is the longest name the loader keeps. The case with 260 units must open exactly this
  // file.
  const std::u16string long_name(255, u'n');
  // Lengths and pattern seeds differ from file to file, so a wrong file or a wrong order shows up
  // in the joined bytes. The key with a tab in it is a real file name here, not two words.
  const std::map<std::u16string, std::vector<u8>> files = {
      {u"a.bin", pattern(100, 1)},       {u"d\\b.bin", pattern(200, 2)},
      {u"b.bin", pattern(300, 3)},       {u"boot\\initrd", pattern(5000, 4)},
      {u"a.bin\tquiet", pattern(10, 5)}, {long_name, pattern(20, 6)},
      {u"c.bin", pattern(30, 7)},        {u"empty.bin", {}},
  };
  struct Case {
    std::u16string options;
    std::vector<std::u16string> opened;
  };
  // The string with a NUL inside needs its explicit length of 25 (12 + 1 + 12), or it would end at
  // the first name. In the case of 260 units, 255 go into the name and the search resumes at the 5
  // left over, where it still finds the next option inside that longer word.
  const std::vector<Case> cases = {
      {u"initrd=\\a.bin initrd=/d/b.bin", {u"a.bin", u"d\\b.bin"}},
      // Leading slashes dropped, the inner one turned round.
      {u"initrd=//boot/initrd", {u"boot\\initrd"}},
      // Inside a longer word; a tab belongs to the name.
      {u"root=/dev/vda xinitrd=a.bin quiet", {u"a.bin"}},
      {u"initrd=a.bin\tquiet", {u"a.bin\tquiet"}},
      // A NUL or line feed ends a name, not the search.
      {std::u16string(u"initrd=a.bin\0initrd=b.bin", 25), {u"a.bin", u"b.bin"}},
      {u"initrd=a.bin\ninitrd=b.bin", {u"a.bin", u"b.bin"}},
      // A name is cut after 255 units and the search goes on from there.
      {u"initrd=" + std::u16string(260, u'n') + u"initrd=c.bin",
       {long_name, u"c.bin"}},
      // An empty name is skipped; an option with nothing after it does not
      // count.
      {u"initrd= a.bin", {}},
      {u"quiet initrd=", {}},
      {u"initrd=empty.bin", {u"empty.bin"}},
      {u"quiet", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.options));
    // A new volume for each case keeps the recorded opens of one case out of the next.
    FakeVolume volume(fw(), {pci_node(1)});
    for (const auto& [name, data] : files) volume.add_file(name, data);
    const Result r = load(loaded_image(volume.handle(), c.options));

    // The expected contents are built from the names that should be opened, in that order. The
    // pointers lead into the constant map and stay valid.
    std::vector<const std::vector<u8>*> parts;
    for (const auto& name : c.opened) parts.push_back(&files.at(name));
    const std::vector<u8> expected = concat(parts);
    // This has to stop the test on a mismatch, because the loop below indexes both lists with the
    // same counter.
    ASSERT_EQ(volume.opens().size(), c.opened.size());
    for (size_t i = 0; i < c.opened.size(); ++i) {
      EXPECT_EQ(volume.opens()[i].name, c.opened[i]);
      EXPECT_EQ(volume.opens()[i].mode, EFI_FILE_MODE_READ);
      EXPECT_EQ(volume.opens()[i].attributes, 0u);
    }
    // Each file opens and closes the volume's root of its own.
    EXPECT_EQ(volume.volumes_opened(), c.opened.size());
    EXPECT_EQ(volume.open_handles(), 0u);
    // No bytes at all is reported as EFI_NOT_READY, whether no name was found or the one file
    // opened was empty. Address and size are then set to 0, unlike after the failures tested
    // further down, which leave them untouched.
    if (expected.empty()) {
      EXPECT_EQ(r.status, EFI_NOT_READY);
      EXPECT_EQ(r.address, 0u);
      EXPECT_EQ(r.size, 0u);
      EXPECT_TRUE(fw().live_allocations().empty());
    } else {
      ASSERT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(bytes_at(r.address, r.size), expected);
      release_page_span(r.size, r.address);
    }
  }
}

// The first file's 5000 bytes take two pages, or 8192 bytes. With 3000 more the sum is 8000 and
// still fits; with 4000 more it is 9000 and needs a third page.
TEST_P(OptionFilesTest, SecondFileReadInPlaceOrIntoALargerBuffer) {
  record_pages();
  struct Case {
    u64 second;
    bool grows;
  };
  for (const Case& c : {Case{3000, false}, Case{4000, true}}) {
    SCOPED_TRACE(c.second);
    // The records outlive a round, so they are emptied before the counts below are taken.
    allocations.clear();
    frees.clear();
    FakeVolume volume(fw(), {pci_node(1)});
    const auto a = pattern(5000, 1), b = pattern(c.second, 2);
    volume.add_file(u"a.bin", a);
    volume.add_file(u"b.bin", b);
    const Result r =
        load(loaded_image(volume.handle(), u"initrd=a.bin initrd=b.bin"));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 5000 + c.second);
    EXPECT_EQ(bytes_at(r.address, r.size), concat({&a, &b}));

    ASSERT_EQ(allocations.size(), c.grows ? 2u : 1u);
    // With this type the address passed in is the highest one allowed, not the place wanted.
    EXPECT_EQ(allocations[0].type, AllocateMaxAddress);
    EXPECT_EQ(allocations[0].memory_type, EfiLoaderData);
    EXPECT_EQ(allocations[0].pages, 2u);
    if (c.grows) {
      EXPECT_EQ(allocations[1].pages, 3u);
      // Growing means a new buffer and the release of the old two pages. The freed address must
      // differ from the returned one, or the caller would be given memory that is already
      // released.
      ASSERT_EQ(frees.size(), 1u);
      EXPECT_EQ(frees[0].pages, 2u);
      EXPECT_NE(frees[0].address, r.address);
    } else {
      EXPECT_TRUE(frees.empty());
    }
    // The second file goes right after the first.
    const auto& reads = volume.reads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().path, u"b.bin");
    // The offset of 5000 holds for the grown buffer too: the second file is read straight into the
    // new one, behind the copied bytes of the first.
    EXPECT_EQ(reads.back().buffer, r.address + 5000);
    const auto live = fw().live_allocations();
    // One allocation is left whichever way the second file went in, and it is the one the caller
    // now owns.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, r.address);
    EXPECT_EQ(live[0].pages, c.grows ? 3u : 2u);
    release_page_span(r.size, r.address);
  }
}

TEST_P(OptionFilesTest, FilesReadInPiecesUnlessNochunk) {
  const auto data = pattern(0x280000, 9);
  struct Case {
    bool nochunk;
    u64 firmware_serves;  // at most this much per Read (0: all asked for)
    std::vector<u64> asked;
  };
  // The file has 0x280000 bytes and a piece is at most 0x100000, which leaves 0x80000 for the
  // third read. When the firmware serves 0xc0000 at a time, the bytes left are 0x280000, 0x1c0000,
  // 0x100000 and 0x40000, so three full pieces are asked for and then the rest.
  const std::vector<Case> cases = {
      {false, 0, {0x100000, 0x100000, 0x80000}},
      {true, 0, {0x280000}},
      // Short reads go on from where the firmware stopped.
      {false, 0xc0000, {0x100000, 0x100000, 0x100000, 0x40000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nochunk << " " << c.firmware_serves);
    // The option state is global, so each case sets it, also when the value is false.
    stub_option_state.nochunk = c.nochunk;
    FakeVolume volume(fw(), {pci_node(1)});
    volume.add_file(u"big.bin", data);
    // The hook lowers the count to simulate a firmware that returns less than asked, with success
    // as its status.
    if (c.firmware_serves)
      volume.on_read = [&](const std::u16string&, u64, u64* count) {
        *count = std::min(*count, c.firmware_serves);
        return EFI_SUCCESS;
      };
    const Result r = load(loaded_image(volume.handle(), u"initrd=big.bin"));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(bytes_at(r.address, r.size), data);
    std::vector<u64> asked;
    // This is the size the loader requested, not the size the hook let through.
    for (const auto& read : volume.reads()) asked.push_back(read.asked);
    EXPECT_EQ(asked, c.asked);
    release_page_span(r.size, r.address);
  }
}

TEST_P(OptionFilesTest, BufferBelowTheSoftLimitWhenItCan) {
  record_pages();
  // 32-bit firmware has no addresses above 4 GiB, so an unlimited hard limit reaches it as
  // 0xffffffff.
  const u64 hard_top = is64() ? ALL_ONES : 0xffffffffull;
  // The fake's memory lies from 256 MiB to 512 MiB.
  const u64 inside = 0x17ffffff, below = 0x00ffffff;
  struct Case {
    u64 soft, hard;
    efi_status_t first_answer;  // EFI_SUCCESS: the firmware's own
    efi_status_t status;
    std::vector<u64> limits;
  };
  // The last column lists the limits tried, in order. A soft limit of 0x00ffffff lies below the
  // fake's memory, so that request runs out of resources and a second one follows with the hard
  // limit. When soft and hard are equal, or soft is higher, one request with the hard limit is
  // enough.
  const std::vector<Case> cases = {
      {inside, ALL_ONES, EFI_SUCCESS, EFI_SUCCESS, {inside}},
      // Nothing below the soft limit: anywhere below the hard one.
      {below, ALL_ONES, EFI_SUCCESS, EFI_SUCCESS, {below, hard_top}},
      // Only running out of resources makes it try again.
      {inside, ALL_ONES, EFI_NOT_FOUND, EFI_NOT_FOUND, {inside}},
      // A soft limit not below the hard one is not tried.
      {inside, inside, EFI_SUCCESS, EFI_SUCCESS, {inside}},
      {ALL_ONES, inside, EFI_SUCCESS, EFI_SUCCESS, {inside}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.soft << " " << c.hard);
    allocations.clear();
    // Only the first request gets the scripted answer; EFI_SUCCESS lets the fake firmware decide.
    fail_allocation = [&](size_t index) {
      return index == 0 ? c.first_answer : EFI_SUCCESS;
    };
    FakeVolume volume(fw(), {pci_node(1)});
    volume.add_file(u"a.bin", pattern(5000, 1));
    const Result r =
        load(loaded_image(volume.handle(), u"initrd=a.bin"), c.soft, c.hard);
    EXPECT_EQ(r.status, c.status);
    std::vector<u64> limits;
    // The recorded address is the limit passed in, not the place the pages were given.
    for (const auto& a : allocations) limits.push_back(a.address);
    EXPECT_EQ(limits, c.limits);
    if (r.status == EFI_SUCCESS) {
      // 5000 bytes take two pages, and the last byte of the second must not lie above the limit
      // that succeeded.
      EXPECT_LE(r.address + 2 * EFI_PAGE_SIZE - 1, c.limits.back());
      release_page_span(r.size, r.address);
    }
    new_output();
  }
}

TEST_P(OptionFilesTest, EveryFailureReleasesAndClosesEverything) {
  record_pages();
  // This is 2^64 - 4096. Added to the 5000 bytes of a.bin it wraps round to 904, which would seem
  // to fit in the two pages already there.
  const u64 huge = ALL_ONES - 4095;
  struct Case {
    const char* what;
    std::u16string options;
    std::function<void(FakeVolume&)> script;
    efi_status_t status;
    const char* printed;
  };
  // Most cases load a.bin first, so that a buffer already exists when the failure comes and has to
  // be released.
  const std::vector<Case> cases = {
      {"volume does not open", u"initrd=a.bin",
       [](FakeVolume& v) { v.open_volume_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
      {"file missing", u"initrd=a.bin initrd=/x/missing.bin", nullptr,
       EFI_NOT_FOUND, "ERROR: Failed to open file: x\\missing.bin\n"},
      {"no file information", u"initrd=a.bin initrd=b.bin",
       [](FakeVolume& v) { v.info_status[u"b.bin"] = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
      {"buffer cannot grow", u"initrd=a.bin initrd=b.bin",
       [this](FakeVolume&) {
         // Request 0 is for a.bin; request 1 is the larger buffer needed for 5000 + 4000 bytes.
         fail_allocation = [](size_t i) {
           return i == 1 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
         };
       },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
      {"read fails inside the second file", u"initrd=a.bin initrd=big.bin",
       [](FakeVolume& v) {
         // big.bin has 0x180000 bytes and is read in two pieces. The first succeeds and the
         // second, at position 0x100000, fails.
         v.on_read = [](const std::u16string& path, u64 position, u64*) {
           return path == u"big.bin" && position ? EFI_DEVICE_ERROR
                                                 : EFI_SUCCESS;
         };
       },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
      {"read brings nothing before the end", u"initrd=a.bin initrd=big.bin",
       [](FakeVolume& v) {
         v.on_read = [](const std::u16string& path, u64 position, u64* count) {
           // Success with no bytes before the end has to count as an error, since going on would
           // ask for the same bytes again and again.
           if (path == u"big.bin" && position) *count = 0;
           return EFI_SUCCESS;
         };
       },
       EFI_LOAD_ERROR, "ERROR: Failed to read file\n"},
      {"read claims more than asked", u"initrd=big.bin",
       [](FakeVolume& v) {
         v.on_read = [](const std::u16string&, u64 position, u64* count) {
           // A count larger than the request cannot be true, and adding it up would put the
           // position past what was read.
           if (!position) *count += 16;
           return EFI_SUCCESS;
         };
       },
       EFI_LOAD_ERROR, "ERROR: Failed to read file\n"},
      {"sizes that wrap", u"initrd=a.bin initrd=huge.bin",
       [huge](FakeVolume& v) { v.add_file(u"huge.bin", {}, huge); },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One of the scripts sets this hook, so it is cleared before the next case.
    fail_allocation = nullptr;
    allocations.clear();
    {
      FakeVolume volume(fw(), {pci_node(1)});
      volume.add_file(u"a.bin", pattern(5000, 1));
      volume.add_file(u"b.bin", pattern(4000, 2));
      volume.add_file(u"big.bin", pattern(0x180000, 3));
      if (c.script) c.script(volume);
      new_output();
      const Result r = load(loaded_image(volume.handle(), c.options));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(new_output(), std::string("EFI stub: ") + c.printed);
      // Nothing stored, nothing left allocated or open.
      EXPECT_EQ(r.address, 0xdeadu);
      EXPECT_EQ(r.size, 0xbeefu);
      EXPECT_TRUE(fw().live_allocations().empty());
      EXPECT_EQ(volume.open_handles(), 0u);
    }
  }
}

TEST_P(OptionFilesTest, ImageDeviceWithoutFileSystem) {
  const Result r = load(loaded_image(fw().new_handle(), u"initrd=a.bin"));
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_EQ(new_output(), "EFI stub: ERROR: Failed to handle fs_proto\n");
  // The address pointer is valid here and the size pointer is null.
  u64 address = 0;
  EXPECT_EQ(load_files_named_in_options(loaded_image(nullptr, u""), OPTION,
                                        OPTION_BYTES, ALL_ONES, ALL_ONES,
                                        &address, nullptr),
            EFI_INVALID_PARAMETER);
}

// 32-bit firmware cannot hold more than 4 GiB of files: the sum fails
// before anything is allocated for it.
TEST_P(OptionFilesTest, SumsAbove4GiBOn32BitFirmwareFailBeforeAllocating) {
  record_pages();
  FakeVolume volume(fw(), {pci_node(1)});
  volume.add_file(u"a.bin", pattern(4096, 1));
  // The file claims 0xffffffff bytes without holding them. With the 4096 of a.bin the sum is
  // 0x100000fff, which does not fit in 32 bits.
  volume.add_file(u"b.bin", {}, 0xffffffffull);
  const Result r =
      load(loaded_image(volume.handle(), u"initrd=a.bin initrd=b.bin"));
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  // a.bin's pages only; 64-bit firmware is asked and has no room.
  EXPECT_EQ(allocations.size(), is64() ? 2u : 1u);
  EXPECT_TRUE(fw().live_allocations().empty());
}

// A suite of its own: tests written with TEST_P belong to the suite they name, so those of the
// base class do not run again here.
class TextPathTest : public OptionFilesTest {};

TEST_P(TextPathTest, NamesGivenAsDevicePaths) {
  const std::u16string long_name(255, u'm');
  // 600 bytes are 300 UTF-16 units. The loop clears the high byte of each, giving 300 letters with
  // no NUL among them, so the loader must stop at its own limit of 255.
  PathNode unterminated{EFI_DEV_MEDIA, EFI_DEV_MEDIA_FILE_PATH,
                        std::vector<u8>(600, 'm')};
  for (size_t i = 1; i < unterminated.data.size(); i += 2)
    unterminated.data[i] = 0;
  struct Case {
    const char* what;
    std::u16string name;                // after "initrd="
    std::vector<PathNode> path;         // its device path (none: not mapped)
    std::vector<std::u16string> own;    // opened on the image's volume
    std::vector<std::u16string> other;  // opened on the other volume
    efi_status_t status;
    std::string printed;
    bool converted = true;
  };
  // A name taken from a device path is opened as the node has it, with its leading backslash,
  // while names from the options lose theirs. A path whose last node is not a file fails the load
  // and does not fall back to the image's volume; the numbers printed are the node's type and
  // subtype.
  const std::vector<Case> cases = {
      {"file on another volume",
       u"PciRoot(2)/\\boot\\x.img",
       {pci_node(2), file_path_node(u"\\boot\\x.img")},
       {},
       {u"\\boot\\x.img"},
       EFI_SUCCESS,
       ""},
      {"no device path: the image's volume, name as written",
       u"a.bin",
       {},
       {u"a.bin"},
       {},
       EFI_SUCCESS,
       ""},
      {"path that does not end in a file",
       u"PciRoot(2)/Vendor",
       {pci_node(2),
        {EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, std::vector<u8>(16)}},
       {},
       {},
       EFI_LOAD_ERROR,
       "EFI stub: WARNING: Unexpected device path node type: (4, 3)\n"},
      {"node name cut to 255 units",
       u"PciRoot(2)/long",
       {pci_node(2), file_path_node(std::u16string(300, u'm'))},
       {},
       {long_name},
       EFI_SUCCESS,
       ""},
      {"node name without its NUL",
       u"PciRoot(2)/unterminated",
       {pci_node(2), unterminated},
       {},
       {long_name},
       EFI_SUCCESS,
       ""},
      {"empty node name skipped",
       u"PciRoot(2)/",
       {pci_node(2), file_path_node(u"")},
       {},
       {},
       EFI_NOT_READY,
       ""},
      // An empty name in the options is not even converted.
      {"empty name", u" ", {}, {}, {}, EFI_NOT_READY, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The loader keeps the service once found. The fake of the previous case is gone by now, so
    // the kept pointer has to be dropped.
    text_to_path_service = nullptr;
    FakeTextToPath text(fw());
    FakeVolume own(fw(), {pci_node(1)});
    FakeVolume other(fw(), {pci_node(2)});
    // Both volumes hold the same files, so just the recorded opens tell which one was used.
    for (FakeVolume* v : {&own, &other}) {
      v->add_file(u"a.bin", pattern(10, 1));
      v->add_file(u"boot\\x.img", pattern(20, 2));
      v->add_file(long_name, pattern(30, 3));
    }
    if (!c.path.empty()) text.add(c.name, c.path);
    new_output();
    const Result r = load(loaded_image(own.handle(), u"initrd=" + c.name));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(new_output(), c.printed);
    EXPECT_EQ(text.converted(), c.converted
                                    ? std::vector<std::u16string>{c.name}
                                    : std::vector<std::u16string>{});
    auto names = [](const FakeVolume& v) {
      std::vector<std::u16string> n;
      for (const auto& o : v.opens()) n.push_back(o.name);
      return n;
    };
    EXPECT_EQ(names(own), c.own);
    EXPECT_EQ(names(other), c.other);
    // The buffer has to go first; what would then still be live is the converted path.
    if (r.status == EFI_SUCCESS) release_page_span(r.size, r.address);
    // The converted path was given back.
    EXPECT_TRUE(fw().live_allocations().empty());
  }
}

TEST_P(TextPathTest, ServiceLookedUpUntilFound) {
  unsigned lookups = 0;
  auto locate = fw().services.LocateProtocol;
  fw().services.LocateProtocol = [&](const efi_guid_t* g, void* r, void** i) {
    // Adds 1 for this protocol and 0 for others, which pass through uncounted.
    lookups += *g == EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
    return locate(g, r, i);
  };
  FakeVolume volume(fw(), {pci_node(1)});
  volume.add_file(u"a.bin", pattern(10, 1));
  volume.add_file(u"b.bin", pattern(10, 2));
  void* image = loaded_image(volume.handle(), u"initrd=a.bin initrd=b.bin");
  std::optional<FakeTextToPath> text;
  // Without the service: asked for each file; then found once and kept.
  for (unsigned expected : {2u, 1u, 0u}) {
    lookups = 0;
    const Result r = load(image);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(lookups, expected);
    release_page_span(r.size, r.address);
    // The service appears after the first load and stays for the other two.
    if (!text) text.emplace(fw());
  }
  // Two loads with the service present, of two names each.
  EXPECT_EQ(text->converted().size(), 4u);
}

UEFI_FAKE_BOTH_WIDTHS(OptionFilesTest);
UEFI_FAKE_BOTH_WIDTHS(TextPathTest);

}  // namespace
