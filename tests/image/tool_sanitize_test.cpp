// The host tools are built as the tests are: with HOST_SANITIZE every object
// of a target under tools/ is compiled under AddressSanitizer and UBSan and
// every tool program links their runtimes, so that the hostile-file tests
// run sanitized tools; without it none is.
#include <gtest/gtest.h>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

// The string value of "key" from position `from` of a JSON text, with its
// escapes undone; npos in `from` when there is none.
std::string json_string(const std::string& text, const std::string& key,
                        size_t& from) {
  const std::string opener = "\"" + key + "\": \"";
  from = text.find(opener, from);
  if (from == std::string::npos) return "";
  std::string value;
  for (size_t i = from + opener.size(); i < text.size(); ++i) {
    if (text[i] == '"') {
      from = i;
      return value;
    }
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  from = std::string::npos;
  return value;
}

struct CompileCommand {
  std::string object;  // absolute path
  std::string command;
};

// The compile commands of the build tree, in the order CMake wrote them
// (each entry gives its directory, then its command).
std::vector<CompileCommand> compile_commands() {
  const std::vector<u8> bytes =
      read_bytes(std::string(BINARY_DIR) + "/compile_commands.json");
  const std::string text(bytes.begin(), bytes.end());
  std::vector<CompileCommand> out;
  size_t at = 0;
  while (true) {
    const std::string dir = json_string(text, "directory", at);
    if (at == std::string::npos) break;
    const std::string command = json_string(text, "command", at);
    if (at == std::string::npos) break;
    const size_t o = command.find(" -o ");
    if (o == std::string::npos) continue;
    std::string object =
        command.substr(o + 4, command.find(' ', o + 4) - o - 4);
    if (object.front() != '/') object = dir + "/" + object;
    out.push_back({object, command});
  }
  return out;
}

TEST(ToolBuild, ToolsAreSanitizedExactlyWhenTheTestsAre) {
  const char* flag = "-fsanitize=address,undefined";
  const std::string tools = std::string(BINARY_DIR) + "/tools/";
  size_t objects = 0;
  for (const CompileCommand& c : compile_commands()) {
    if (c.object.rfind(tools, 0) != 0) continue;
    ++objects;
    EXPECT_EQ(c.command.find(flag) != std::string::npos, bool(HOST_SANITIZE))
        << c.object;
  }
  // imagelib, image_builder, payload_packer, modelf, inat_mapgen and the
  // programs' own sources.
  EXPECT_GE(objects, 15u);

  const std::string programs[] = {PAYLOAD_PACK, IMAGE_BUILD, IMAGE_SIGN,
                                  MODFINAL, INAT_GEN};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const CommandResult r = run(TEST_PROGRAM_READELF " -d '" + program + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* runtime : {"[libasan.so", "[libubsan.so"})
      EXPECT_EQ(r.output.find(runtime) != std::string::npos,
                bool(HOST_SANITIZE))
          << runtime << " in\n"
          << r.output;
  }
}

}  // namespace
