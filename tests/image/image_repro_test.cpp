// Two builds from the same inputs give the same bytes: the packer and the
// image builder rerun into fresh directories reproduce the build's payload
// and image exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "image_test_support.h"
#include "image_version.h"

using namespace imagetest;

namespace {

// Empty when equal, else where the two first differ.
std::string first_difference(const std::vector<u8>& a,
                             const std::vector<u8>& b) {
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + ", first difference at byte " +
         std::to_string(i);
}

}  // namespace

TEST(Reproducible, PackerAndBuilderGiveIdenticalBytes) {
  const ScratchDir scratch(temp_dir("repro"));
  const std::string& dir = scratch.path;
  std::vector<std::vector<u8>> payloads, images;
  for (int i = 0; i < 2; ++i) {
    const std::string d = dir + "/" + std::to_string(i);
    run("mkdir -p " + d);
    CommandResult r = run(std::string(PAYLOAD_PACK) + " --core " +
                          KERNEL_CORE_PATH + " --out " + d + "/payload.gz");
    ASSERT_EQ(r.status, 0) << r.output;
    payloads.push_back(read_bytes(d + "/payload.gz"));
    r = run(std::string(IMAGE_BUILD) + " --setup " + SETUP_BIN + " --stub " +
            BOOTSTUB_ELF + " --version-text '" + IMAGE_VERSION_TEXT +
            "' --out " + d + "/bootimage");
    ASSERT_EQ(r.status, 0) << r.output;
    images.push_back(read_bytes(d + "/bootimage"));
  }
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_EQ(payloads[0], read_bytes(PAYLOAD_GZ));
  EXPECT_EQ(images[0], images[1]);
  // The build's image as it was before any signing: a signed tree's with
  // its signature removed (and checked to be the image the build signed).
  const std::string built = dir + "/bootimage.built";
  ASSERT_EQ(unsigned_copy(BOOTIMAGE_PATH, built), "");
  EXPECT_EQ(first_difference(images[0], read_bytes(built)), "");
}

namespace {

// A module file without its appended signature: what the build made before
// signing (the signature differs with each build's key).
std::vector<u8> unsigned_module(const std::string& path) {
  std::vector<u8> b = read_bytes(path);
  static const std::string kMagic = "~Module signature appended~\n";
  const size_t tail = kMagic.size() + 12;
  if (b.size() < tail ||
      std::string(b.end() - kMagic.size(), b.end()) != kMagic) {
    ADD_FAILURE() << path << ": no appended signature";
    return b;
  }
  const size_t at = b.size() - tail;
  const size_t sig_len = size_t(b[at + 8]) << 24 | size_t(b[at + 9]) << 16 |
                         size_t(b[at + 10]) << 8 | b[at + 11];
  if (sig_len > at) {
    ADD_FAILURE() << path << ": signature longer than the file";
    return b;
  }
  b.resize(at - sig_len);
  return b;
}

std::vector<std::pair<std::string, std::string>> module_files() {
  // "name=path,..." with paths relative to the build directory.
  std::vector<std::pair<std::string, std::string>> out;
  std::string list = MODULE_FILES;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos)
      out.push_back({item.substr(0, eq), item.substr(eq + 1)});
    start = end + 1;
  }
  return out;
}

// Copies the source tree, without build trees or version control, to `to`.
void copy_sources(const std::string& to) {
  std::string excludes = "--anchored --exclude=./.git --exclude='./build*'";
  // The tree this test runs from may lie inside the sources under any name.
  const std::string src = SOURCE_DIR, bin = BINARY_DIR;
  if (bin.rfind(src + "/", 0) == 0)
    excludes += " --exclude='./" + bin.substr(src.size() + 1) + "'";
  CommandResult r = run("mkdir -p '" + to + "' && tar -C '" + src + "' " +
                        excludes + " -cf - . | tar -C '" + to + "' -xf -");
  ASSERT_EQ(r.status, 0) << r.output;
}

// zlib's checked source comes with the copy when its cache lies in the
// source tree (the default); a cache elsewhere is shared by both builds.
std::string zlib_cache_setting() {
  const std::string src = SOURCE_DIR, cache = ZLIB_SOURCE_CACHE;
  if (cache.rfind(src + "/", 0) == 0) return "";
  return " -DZLIB_SOURCE_CACHE='" + cache + "'";
}

// The files the linker loaded for the stub, in its order, as the stub's link
// map lists them (paths in the build tree relative to it).
std::vector<std::string> stub_link_inputs(const std::string& tree) {
  std::ifstream in(tree + "/arch/x86/boot/bootstub.elf.map");
  std::vector<std::string> inputs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("LOAD ", 0) != 0) continue;
    std::string path = line.substr(5);
    if (path.rfind(tree + "/", 0) == 0) path.erase(0, tree.size() + 1);
    inputs.push_back(path);
  }
  return inputs;
}

}  // namespace

// The image and the modules built from two copies of the source tree at
// paths of different lengths, in two build trees of different paths beside
// them, one with each generator: no absolute path of a source or build tree
// may reach their bytes, and neither may the order in which a generator
// hands the objects to the linker. That order is compared on its own too
// (each linker writes a map): the stub's objects reach the linker in one
// order under both generators, so that what image.ld does not place by
// name lands in the same place.
TEST(Reproducible, TwoSourceTreesGiveIdenticalImageAndModules) {
  const auto modules = module_files();
  ASSERT_FALSE(modules.empty());
  std::string targets = "bootimage";
  for (const auto& [name, path] : modules) targets += " " + name;

  const ScratchDir dir(temp_dir("source-repro"));
  const std::string sources[2] = {
      dir.path + "/s", dir.path + "/a-source-tree-with-a-longer-path"};
  const std::string trees[2] = {dir.path + "/b",
                                dir.path + "/a-build-tree-with-another-length"};
  struct Generator {
    const char* name;
    const char* program;
  };
  const Generator generators[2] = {{"Unix Makefiles", REPRO_MAKE_PROGRAM},
                                   {"Ninja", REPRO_NINJA_PROGRAM}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(generators[i].name);
    ASSERT_NE(std::string(generators[i].program), "")
        << "no build program for " << generators[i].name
        << " was found at configure time (scripts/install-deps.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(copy_sources(sources[i]));
    CommandResult r =
        run(std::string("'" CMAKE_COMMAND "' -S '") + sources[i] + "' -B '" +
                trees[i] + "' -G '" + generators[i].name +
                "' -DCMAKE_MAKE_PROGRAM='" + generators[i].program +
                "' -DCMAKE_BUILD_TYPE=" BUILD_TYPE
                " -DKERNEL_CORE_ELF='" KERNEL_CORE_SETTING
                "' -DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=%.map" +
                zlib_cache_setting(),
            kBuildSeconds);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(std::string("'" CMAKE_COMMAND "' --build '") + trees[i] + "' -j" +
                std::to_string(REPRO_BUILD_JOBS) + " --target " + targets,
            kBuildSeconds);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  const std::vector<std::string> inputs[2] = {stub_link_inputs(trees[0]),
                                              stub_link_inputs(trees[1])};
  EXPECT_GT(inputs[0].size(), 2u);
  const auto [a, b] = std::mismatch(inputs[0].begin(), inputs[0].end(),
                                    inputs[1].begin(), inputs[1].end());
  EXPECT_TRUE(a == inputs[0].end() && b == inputs[1].end())
      << "the stub's link inputs differ from input " << a - inputs[0].begin()
      << " on: " << (a == inputs[0].end() ? "none" : *a) << " under "
      << generators[0].name << ", " << (b == inputs[1].end() ? "none" : *b)
      << " under " << generators[1].name;
  const std::string image = "/arch/x86/boot/bootimage";
  EXPECT_EQ(first_difference(read_bytes(trees[0] + image),
                             read_bytes(trees[1] + image)),
            "");
  for (const auto& [name, path] : modules) {
    SCOPED_TRACE(name);
    const std::vector<u8> a = unsigned_module(trees[0] + "/" + path);
    EXPECT_GT(a.size(), 0u);
    EXPECT_EQ(first_difference(a, unsigned_module(trees[1] + "/" + path)), "");
  }
}
