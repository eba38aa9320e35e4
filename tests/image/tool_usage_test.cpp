// The build's host programs on their command line: --help prints the usage
// on stdout and exits 0; an option a program does not know prints the
// usage on stderr and exits 2. The help lists exactly the options the
// parser takes, each with a line of what it takes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "image_test_support.h"

using namespace imagetest;

namespace {

// What the program writes to one stream (the other is dropped).
CommandResult stream_of(const std::string& command, bool errors) {
  return run("(" + command + (errors ? " 2>&1 >/dev/null)" : " 2>/dev/null)"));
}

TEST(ToolUsage, HelpOnStdoutAndBadOptionsOnStderr) {
  const std::string programs[] = {PAYLOAD_PACK, IMAGE_BUILD, IMAGE_SIGN,
                                  MODFINAL,     MODHOST_CLI, INAT_GEN};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const std::string usage =
        "usage: " + program.substr(program.rfind('/') + 1) + " ";
    CommandResult out = stream_of(program + " --help", false);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output.rfind(usage, 0), 0u) << out.output;
    EXPECT_EQ(stream_of(program + " --help", true).output, "");

    CommandResult err = stream_of(program + " --no-such-option", true);
    EXPECT_EQ(err.status, 2);
    EXPECT_NE(err.output.find(usage), std::string::npos) << err.output;
    EXPECT_EQ(stream_of(program + " --no-such-option", false).output, "");
  }
}

// One help row: "  NAME VALUE  what it takes" (VALUE absent for a flag or
// an operand).
struct HelpRow {
  std::string value, what;
};

bool read_row(const std::string& line, std::string* name, HelpRow* row) {
  if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ')
    return false;
  size_t at = line.find(' ', 2);
  if (at == std::string::npos) return false;
  *name = line.substr(2, at - 2);
  row->value.clear();
  if (line.compare(at, 2, "  ") != 0) {
    const size_t end = line.find(' ', at + 1);
    if (end == std::string::npos) return false;
    row->value = line.substr(at + 1, end - at - 1);
    at = end;
  }
  const size_t what = line.find_first_not_of(' ', at);
  if (line.compare(at, 2, "  ") != 0 || what == std::string::npos) return false;
  row->what = line.substr(what);
  return true;
}

// The rows of a help text (options and operands), and every option its
// usage lines (those before the first empty line) name.
void read_help(const std::string& text, std::map<std::string, HelpRow>* rows,
               std::set<std::string>* in_usage) {
  std::istringstream lines(text);
  bool usage = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) usage = false;
    std::string name;
    HelpRow row;
    if (usage) {
      for (size_t at = line.find("--"); at != std::string::npos;
           at = line.find("--", at + 2))
        in_usage->insert(line.substr(
            at,
            line.find_first_not_of("-abcdefghijklmnopqrstuvwxyz", at) - at));
    } else if (read_row(line, &name, &row)) {
      (*rows)[name] = row;
    }
  }
}

// Each option a program's parser takes (after the command word, for
// modfinal), with a value it takes ("" for a flag). Given alone, each
// leaves the program short of what it needs, so nothing runs.
struct Accepts {
  std::string program, command;
  std::vector<std::pair<std::string, std::string>> options;
};

TEST(ToolUsage, HelpListsEachOptionTheParserTakes) {
  const std::string none = "/nonexistent/x";
  const Accepts rows[] = {
      {PAYLOAD_PACK,
       "",
       {{"--core", none},
        {"--out", none},
        {"--asm", none},
        {"--header", none},
        {"--inflated", none}}},
      {IMAGE_BUILD,
       "",
       {{"--setup", none},
        {"--stub", none},
        {"--version-text", "text"},
        {"--out", none},
        {"--facts", none}}},
      {IMAGE_SIGN,
       "",
       {{"--key", none},
        {"--cert", none},
        {"--in", none},
        {"--out", none},
        {"--fix-checksum", none}}},
      {MODFINAL,
       "finalise",
       {{"--name", "dummy"},
        {"--in", none},
        {"--out", none},
        {"--key", none},
        {"--cert", none},
        {"--imports", none},
        {"--exports-out", none}}},
      {MODFINAL, "genkey", {{"--key", none}, {"--cert", none}}},
      {MODHOST_CLI,
       "",
       {{"--cert", none},
        {"--ports", "0x200:16"},
        {"--dep", none},
        {"--dyndbg", ""},
        {"--keep", ""}}},
      {INAT_GEN, "", {}},
  };
  std::map<std::string, std::set<std::string>> accepted;
  for (const Accepts& r : rows) {
    SCOPED_TRACE(r.program + " " + r.command);
    const std::string head =
        r.program + (r.command.empty() ? "" : " " + r.command);
    std::map<std::string, HelpRow> help;
    std::set<std::string> in_usage;
    read_help(stream_of(r.program + " --help", false).output, &help, &in_usage);
    accepted[r.program].insert("--help");
    for (const auto& [name, value] : r.options) {
      SCOPED_TRACE(name);
      accepted[r.program].insert(name);
      ASSERT_TRUE(help.count(name));
      EXPECT_EQ(help[name].value.empty(), value.empty()) << help[name].value;
      CommandResult given = stream_of(
          head + " " + name + (value.empty() ? "" : " " + value), true);
      EXPECT_NE(given.status, 0);
      EXPECT_EQ(given.output.find("unknown"), std::string::npos)
          << given.output;
      EXPECT_EQ(given.output.find("needs a value"), std::string::npos)
          << given.output;
      CommandResult bare = stream_of(head + " " + name, true);
      if (!value.empty()) {
        EXPECT_NE(bare.output.find(name + " needs a value"), std::string::npos)
            << bare.output;
      }
    }
    CommandResult bad = stream_of(head + " --no-such-option x", true);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("unknown option --no-such-option"),
              std::string::npos)
        << bad.output;
    EXPECT_NE(bad.output.find("usage: "), std::string::npos) << bad.output;
  }
  // Nothing listed, in the table or the usage lines, that no parser takes.
  for (const auto& [program, names] : accepted) {
    SCOPED_TRACE(program);
    std::map<std::string, HelpRow> help;
    std::set<std::string> in_usage;
    read_help(stream_of(program + " --help", false).output, &help, &in_usage);
    std::set<std::string> listed;
    for (const auto& [name, row] : help)
      if (name.rfind("--", 0) == 0) listed.insert(name);
    EXPECT_EQ(listed, names);
    for (const std::string& name : in_usage) EXPECT_TRUE(names.count(name));
  }
}

// The programs that take words besides options list them too.
TEST(ToolUsage, HelpListsTheOperands) {
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {INAT_GEN, {"MAP.txt", "OUT.cpp"}},
      {MODHOST_CLI, {"FILE.ko", "name=value"}},
  };
  for (const auto& [program, words] : rows) {
    SCOPED_TRACE(program);
    std::map<std::string, HelpRow> help;
    std::set<std::string> in_usage;
    read_help(stream_of(program + " --help", false).output, &help, &in_usage);
    for (const std::string& w : words) {
      EXPECT_TRUE(help.count(w)) << w;
      EXPECT_EQ(help[w].value, "") << w;
    }
  }
}

// The module host names what is wrong with its command line, each value it
// reads included, before the usage; the port ranges at their edges.
TEST(ToolUsage, ModhostNamesWhatIsWrong) {
  const std::string bad_ports = "bad --ports value ";
  const std::pair<std::string, std::string> rows[] = {
      {"--ports zz", bad_ports + "'zz'"},
      {"--ports 0x200", bad_ports + "'0x200'"},
      {"--ports :16", bad_ports + "':16'"},
      {"--ports 0x200:", bad_ports + "'0x200:'"},
      {"--ports 0x200:16x", bad_ports + "'0x200:16x'"},
      {"--ports 0x200:0", bad_ports + "'0x200:0'"},
      {"--ports 0x10000:1", bad_ports + "'0x10000:1'"},
      {"--ports 0xffff:2", bad_ports + "'0xffff:2'"},
      {"--ports 0:0x10000", bad_ports + "'0:0x10000'"},
      {"--ports 0xffff:1", "no module file"},
      {"--ports 0:0xffff", "no module file"},
      {"--ports", "--ports needs a value"},
      {"--cert", "--cert needs a value"},
      {"--dep", "--dep needs a value"},
      {"--keep --bogus", "unknown option --bogus"},
      {"", "no module file"},
  };
  for (const auto& [args, message] : rows) {
    SCOPED_TRACE(args);
    CommandResult r = stream_of(std::string(MODHOST_CLI) + " " + args, true);
    EXPECT_EQ(r.status, 2);
    const size_t eol = r.output.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.output;
    EXPECT_EQ(r.output.rfind("modhost: " + message, 0), 0u) << r.output;
    EXPECT_EQ(r.output.compare(eol + 1, 15, "usage: modhost "), 0) << r.output;
  }
}

}  // namespace
