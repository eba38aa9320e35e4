// The build's host programs on their command line: --help prints the usage
// on stdout and exits 0; an option a program does not know prints the
// usage on stderr and exits 2. The help lists exactly the options the
// parser takes, each with a line of what it takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

// What the program writes to one stream (the other is dropped).
CommandResult stream_of(const std::string& command, bool errors) {
  // The order of the redirections matters: stderr is first pointed at the captured stdout, and
  // only then is stdout sent to /dev/null. Written the other way round, both streams would be
  // dropped. They stand inside the parentheses, so whatever follows the closing one applies to the
  // subshell as a whole and cannot redirect them again.
  return run("(" + command + (errors ? " 2>&1 >/dev/null)" : " 2>/dev/null)"));
}

// Runs each program four times, one stream per run, so that text on the wrong stream shows up as
// output where "" is expected.
TEST(ToolUsage, HelpOnStdoutAndBadOptionsOnStderr) {
  const std::string programs[] = {PAYLOAD_PACK, IMAGE_BUILD, IMAGE_SIGN,
                                  MODFINAL,     MODHOST_CLI, INAT_GEN};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    // The program's name is what follows the last slash: "/b/tools/modfinal" gives "usage:
    // modfinal ". Without a slash, rfind gives npos, npos + 1 wraps to 0 and the whole string is
    // taken.
    const std::string usage =
        "usage: " + program.substr(program.rfind('/') + 1) + " ";
    CommandResult out = stream_of(program + " --help", false);
    EXPECT_EQ(out.status, 0);
    // rfind with position 0 tests only the start of the string, so nothing may come before the
    // usage on stdout.
    EXPECT_EQ(out.output.rfind(usage, 0), 0u) << out.output;
    EXPECT_EQ(stream_of(program + " --help", true).output, "");

    CommandResult err = stream_of(program + " --no-such-option", true);
    EXPECT_EQ(err.status, 2);
    // Searched for anywhere, since on stderr a message about the bad option may come before the
    // usage.
    EXPECT_NE(err.output.find(usage), std::string::npos) << err.output;
    EXPECT_EQ(stream_of(program + " --no-such-option", false).output, "");
  }
}

// One help row: "  NAME VALUE  what it takes" (VALUE absent for a flag or
// an operand).
struct HelpRow {
  // An empty value marks a flag or an operand. The name is not kept here; it is the key of the map
  // that read_help fills.
  std::string value, what;
};

// Splits a line by its runs of spaces. In "  --out FILE  where to write" the name ends at 7, the
// value is the 4 characters from 8, and the two spaces at 12 lead to the text at 14. On false,
// *name and *row may already hold parts of the line, so a caller must not use them.
bool read_row(const std::string& line, std::string* name, HelpRow* row) {
  // A deeper indent is taken as the continuation of the row above and not as a row of its own.
  if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ')
    return false;
  size_t at = line.find(' ', 2);
  if (at == std::string::npos) return false;
  *name = line.substr(2, at - 2);
  row->value.clear();
  // Two spaces right after the name mean that there is no value; a single one means that the next
  // word is the value.
  if (line.compare(at, 2, "  ") != 0) {
    const size_t end = line.find(' ', at + 1);
    if (end == std::string::npos) return false;
    row->value = line.substr(at + 1, end - at - 1);
    at = end;
  }
  const size_t what = line.find_first_not_of(' ', at);
  // At least two spaces must stand before the text. This refuses indented prose: in "  one two
  // three", "two" is read as a value, but only one space follows it.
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
    // The switch is never set back, so later paragraphs are searched for rows only. The empty line
    // itself goes to read_row, which refuses it.
    if (line.empty()) usage = false;
    std::string name;
    HelpRow row;
    if (usage) {
      // A name runs to the first character that is neither a dash nor a lower-case letter:
      // "[--cert FILE]" gives "--cert". When the name ends the line, find_first_not_of gives npos,
      // and the huge count that results is cut by substr to the rest of the line.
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
  // The program is a path. The command is empty for a program without command words, and it then
  // adds nothing to the command line.
  std::string program, command;
  // Pairs of option name and sample value. The values go to the shell unquoted, so they must hold
  // no spaces or shell characters.
  std::vector<std::pair<std::string, std::string>> options;
};

// Works in two passes. The first tries each option on its parser and gathers the names for each
// program; the second compares those names with the program's help. The comparison has to wait,
// because modfinal has one help text but a row for each of its two commands, and either row alone
// would look incomplete. An option added to a parser needs its entry here as well as in the help.
TEST(ToolUsage, HelpListsEachOptionTheParserTakes) {
  // A path that cannot be opened, so an option that is enough by itself, such as --fix-checksum,
  // still ends in an error and changes nothing.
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
  // Keyed by program and not by command, so that the options of finalise and genkey are merged
  // into one set.
  std::map<std::string, std::set<std::string>> accepted;
  for (const Accepts& r : rows) {
    SCOPED_TRACE(r.program + " " + r.command);
    const std::string head =
        r.program + (r.command.empty() ? "" : " " + r.command);
    std::map<std::string, HelpRow> help;
    std::set<std::string> in_usage;
    read_help(stream_of(r.program + " --help", false).output, &help, &in_usage);
    // --help is in no row above, but the help lists it, and the comparison of sets below would
    // fail without it.
    accepted[r.program].insert("--help");
    for (const auto& [name, value] : r.options) {
      SCOPED_TRACE(name);
      accepted[r.program].insert(name);
      // Must stop the test here: help[name] below would otherwise insert an empty row for a
      // missing name and compare against that.
      ASSERT_TRUE(help.count(name));
      // The help must show a value exactly for the options that take one.
      EXPECT_EQ(help[name].value.empty(), value.empty()) << help[name].value;
      CommandResult given = stream_of(
          head + " " + name + (value.empty() ? "" : " " + value), true);
      // Only a failure is asked for, not status 2: --fix-checksum with its file is a complete
      // command line, and it fails with 1 on the file it cannot open.
      EXPECT_NE(given.status, 0);
      // The failure must come from what is still missing. Either of these two texts would mean
      // that the parser did not take the option or its value.
      EXPECT_EQ(given.output.find("unknown"), std::string::npos)
          << given.output;
      EXPECT_EQ(given.output.find("needs a value"), std::string::npos)
          << given.output;
      // For a flag this is the same command as the one above, so only options with a value are
      // checked here.
      CommandResult bare = stream_of(head + " " + name, true);
      if (!value.empty()) {
        EXPECT_NE(bare.output.find(name + " needs a value"), std::string::npos)
            << bare.output;
      }
      // Given twice, refused but where the help says "given again"; with an
      // empty value, refused but where it says "may be empty".
      const std::string once = name + (value.empty() ? "" : " " + value);
      // The wording of the help decides what is expected, so the phrases "given again" and "may be
      // empty" have to stay in the help of the options that allow it. Rewording the help there
      // makes this test fail.
      const bool again =
          help[name].what.find("given again") != std::string::npos;
      CommandResult twice = stream_of(head + " " + once + " " + once, true);
      // Compares two truths, so it fails both when a repeat is wrongly refused and when it is
      // wrongly let through.
      EXPECT_EQ(twice.output.find(name + " given more than once") !=
                    std::string::npos,
                !again)
          << twice.output;
      if (!again) {
        EXPECT_EQ(twice.status, 2);
      }
      if (!value.empty()) {
        const bool may_be_empty =
            help[name].what.find("may be empty") != std::string::npos;
        // The quotes make the shell pass an empty argument. Without them there would be no
        // argument, and the case would be that of a missing value.
        CommandResult empty = stream_of(head + " " + name + " ''", true);
        EXPECT_EQ(empty.output.find("the value of " + name + " is empty") !=
                      std::string::npos,
                  !may_be_empty)
            << empty.output;
        if (!may_be_empty) {
          EXPECT_EQ(empty.status, 2);
        }
      }
    }
    CommandResult bad = stream_of(head + " --no-such-option x", true);
    EXPECT_EQ(bad.status, 2);
    // A search and not a full match, because modfinal adds the command to the message, as in
    // "unknown option --name for genkey".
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
    // Read afresh, since the maps of the first pass belonged to a single row.
    read_help(stream_of(program + " --help", false).output, &help, &in_usage);
    std::set<std::string> listed;
    for (const auto& [name, row] : help)
      if (name.rfind("--", 0) == 0) listed.insert(name);
    // The table must match the parsers in both directions, while the usage lines may leave options
    // out but may not name one that no parser takes.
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
      // This is the check that catches a missing operand. The lookup on the next line inserts an
      // empty row for an unknown word, so its value would compare equal to "".
      EXPECT_TRUE(help.count(w)) << w;
      EXPECT_EQ(help[w].value, "") << w;
    }
  }
}

// The module host names what is wrong with its command line, each value it
// reads included, before the usage; the port ranges at their edges.
TEST(ToolUsage, ModhostNamesWhatIsWrong) {
  const std::string bad_ports = "bad --ports value ";
  // A range may not run past port 0xffff: 0xffff:1 covers just the last port and passes, 0xffff:2
  // would need 0x10000. The count has its own limit of 0xffff: 0:0x10000 is refused though it
  // would end on the last port. A range that passes is known by the next complaint, "no module
  // file".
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
      {"--cert a.pem --cert b.pem x.ko", "--cert given more than once"},
      {"--keep --keep x.ko", "--keep given more than once"},
      {"--dyndbg --dyndbg x.ko", "--dyndbg given more than once"},
      {"--cert '' x.ko", "the value of --cert is empty"},
      {"--dep '' x.ko", "the value of --dep is empty"},
      {"--ports '' x.ko", "the value of --ports is empty"},
      {"", "no module file"},
  };
  for (const auto& [args, message] : rows) {
    SCOPED_TRACE(args);
    // The shell splits the arguments, so '' in a row reaches the program as an empty value.
    CommandResult r = stream_of(std::string(MODHOST_CLI) + " " + args, true);
    EXPECT_EQ(r.status, 2);
    const size_t eol = r.output.find('\n');
    // Ends the test when there is no newline, because eol + 1 below would wrap to 0 and compare
    // the wrong text.
    ASSERT_NE(eol, std::string::npos) << r.output;
    // The message has to open the output, but the first line may go on after it. The usage has to
    // start on the very next line.
    EXPECT_EQ(r.output.rfind("modhost: " + message, 0), 0u) << r.output;
    EXPECT_EQ(r.output.compare(eol + 1, 15, "usage: modhost "), 0) << r.output;
  }
}

// What a command line starts with to run as a process that the file
// permissions bind: as root, setpriv dropping the capabilities that
// override them; nothing for any other user. Empty as root when that
// cannot be done here, with the reason in *why.
std::string permissions_bound(const std::string& unreadable, std::string* why) {
  // The empty result also stands for "nothing needed" here, and *why stays untouched. A caller
  // tells this from the failure below by asking geteuid() itself.
  if (geteuid() != 0) return "";
  // Either capability alone is enough to read a file of mode 000, so both go. They are taken from
  // the inheritable and the bounding set because a program that root executes gets its permitted
  // capabilities from the two together. The string ends in a space so that a command can follow
  // directly.
  const std::string drop = std::string(TEST_PROGRAM_SETPRIV) +
                           " --inh-caps=-dac_override,-dac_read_search"
                           " --bounding-set=-dac_override,-dac_read_search ";
  // A first trial with a harmless command tells a setpriv that cannot drop the capabilities from a
  // file that stays readable.
  if (run(drop + "/bin/true").status != 0) {
    *why = "running as root, and " TEST_PROGRAM_SETPRIV
           " cannot drop the capabilities that override file permissions";
    return "";
  }
  // "exec" with only a redirection opens the file and runs nothing, so status 0 means exactly that
  // the file could be opened for reading.
  if (run(drop + "/bin/sh -c 'exec <" + unreadable + "'").status == 0) {
    *why =
        "running as root, and a file of mode 000 stays readable without "
        "the capabilities that override file permissions";
    return "";
  }
  return drop;
}

// Each program names what is wrong: a file it cannot read (with its path
// and the system's reason, refused without blocking on a FIFO), a missing
// option or file, an extra word, an option its mode does not take. Bad
// usage gives 2 and the usage after the message, anything else 1.
TEST(ToolUsage, EachProgramNamesWhatIsWrong) {
  const ScratchDir scratch(temp_dir("names_what_is_wrong"));
  // A reference into scratch, which therefore has to outlive its uses.
  const std::string& d = scratch.path;
  const std::string sub = d + "/sub", missing = d + "/missing",
                    fifo = d + "/fifo", unreadable = d + "/unreadable",
                    plain = d + "/plain", empty = d + "/empty",
                    out = d + "/out";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
  // forever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_bytes(plain, {'t', 'e', 'x', 't', '\n'});
  write_bytes(empty, {});
  write_bytes(unreadable, {'t', 'e', 'x', 't', '\n'});
  // The mode is taken away only after the content is written, since an ordinary user could not
  // open the file for writing afterwards.
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  std::string no_unreadable_row;
  // Has to follow the chmod, because it tries to read this very file.
  const std::string bound = permissions_bound(unreadable, &no_unreadable_row);
  // PE files cut short: MZ one byte short of e_lfanew's end; 64 bytes with
  // e_lfanew past the end; a PE signature at 0x40 and the headers after it
  // to the CheckSum field's last byte less one, and to that byte (short of
  // the certificate directory).
  auto pe_file = [&](const std::string& name, u32 lfanew, size_t size) {
    // The zero fill also supplies the two zero bytes that end the PE signature. The size must be
    // at least 2 for the writes of M and Z.
    std::vector<u8> b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // Writes e_lfanew at 0x3c, low byte first, leaving out bytes past the end. With a size of 0x3f
    // the bytes 0x3c to 0x3e are written and the fourth is dropped.
    for (unsigned i = 0; i < 4 && 0x3c + i < size; ++i)
      b[0x3c + i] = u8(lfanew >> (8 * i));
    // The sum is taken in 64 bits: 0xfffffffc + 4 is 0x100000000 and fails the test. In 32 bits it
    // would wrap to 0, pass, and write far outside the vector.
    if (u64{lfanew} + 4 <= size) {
      b[lfanew] = 'P';
      b[lfanew + 1] = 'E';
    }
    write_bytes(d + "/" + name, b);
    return d + "/" + name;
  };
  // From the signature, 4 bytes of it, 20 of the file header and 64 of the optional header put
  // CheckSum at 88 to 91, so it ends at 92. With 91 bytes the field is cut; with 92 it is whole,
  // and the next check has to refuse the file.
  const std::string mz_63 = pe_file("mz_63", 0x40, 0x3f),
                    mz_past = pe_file("mz_past", 0xfffffffc, 0x40),
                    pe_to_checksum_less_1 = pe_file("pe_91", 0x40, 0x40 + 91),
                    pe_to_checksum = pe_file("pe_92", 0x40, 0x40 + 92);
  // Swaps the last two characters for ".ko", so "dir/m.o" becomes "dir/m.ko". MODULE_OBJECT has to
  // end in ".o".
  const std::string ko = std::string(MODULE_OBJECT)
                             .substr(0, std::string(MODULE_OBJECT).size() - 2) +
                         ".ko";
  const std::string pack = std::string(PAYLOAD_PACK) + " ";
  const std::string build = std::string(IMAGE_BUILD) + " ";
  const std::string sign = std::string(IMAGE_SIGN) + " ";
  // Already holds --name and --out, so a row that adds another --name tests the repeat.
  const std::string fin =
      std::string(MODFINAL) + " finalise --name dummy --out " + out + " ";
  const std::string obj = std::string(" --in ") + MODULE_OBJECT;
  const std::string list = std::string(" --imports ") + KMOD_INTERFACE_LIST;
  const std::string host = std::string(MODHOST_CLI) + " ";
  const std::string gen = std::string(INAT_GEN) + " ";
  // The first three are the system's texts for EISDIR, ENOENT and EACCES. The last is the
  // programs' own, for a FIFO or a device, where opening need not fail.
  const std::string isdir = ": Is a directory",
                    nofile =
                        ": No such file or "
                        "directory",
                    denied = ": Permission denied",
                    notreg = ": not a regular file";
  struct Row {
    // Looked for anywhere in the output. For a row of status 2 it must also reach the end of its
    // line, since the usage is expected right behind it.
    std::string command, message;
    int status;
    bool unreadable = false;  // reads the file of mode 000
  };
  // Many rows pass the text file where a key, certificate or image is due, and so also hold the
  // order of the checks. With it as both key and certificate, modfinal has to name the
  // certificate; the key is named only once the certificate is a real one. image_sign has to name
  // the FIFO given as --cert although its --key holds no key. Reordering the checks in a tool can
  // therefore fail rows here.
  const Row rows[] = {
      {pack + "--core " + sub + " --out " + out, "payload_pack: " + sub + isdir,
       1},
      {pack + "--core " + missing + " --out " + out,
       "payload_pack: " + missing + nofile, 1},
      {pack + "--core " + unreadable + " --out " + out,
       "payload_pack: " + unreadable + denied, 1, true},
      {pack + "--core " + fifo + " --out " + out,
       "payload_pack: " + fifo + notreg, 1},
      {pack + "--core /dev/null --out " + out,
       "payload_pack: /dev/null" + notreg, 1},
      {pack + "--core " + plain, "payload_pack: missing --out", 2},
      {pack + "--core '' --out " + out,
       "payload_pack: the value of --core is empty", 2},
      {pack + "--core " + plain + " --out ''",
       "payload_pack: the value of --out is empty", 2},
      {pack + "--core " + plain + " --out " + out + " --out " + out,
       "payload_pack: --out given more than once", 2},
      {pack + "--core " + plain + " --out " + out + " extra",
       "payload_pack: unexpected operand extra", 2},

      {build + "--setup " + sub +
           " --stub " BOOTSTUB_ELF " --version-text v --out " + out,
       "image_build: " + sub + isdir, 1},
      {build + "--setup " SETUP_BIN " --stub " + missing +
           " --version-text v --out " + out,
       "image_build: " + missing + nofile, 1},
      {build + "--setup " + unreadable +
           " --stub " BOOTSTUB_ELF " --version-text v --out " + out,
       "image_build: " + unreadable + denied, 1, true},
      {build + "--setup " SETUP_BIN " --stub " + fifo +
           " --version-text v --out " + out,
       "image_build: " + fifo + notreg, 1},
      {build + "--setup " SETUP_BIN " --stub " BOOTSTUB_ELF " --out " + out,
       "image_build: missing --version-text", 2},
      {build, "image_build: missing --setup, --stub, --version-text, --out", 2},
      {build + "--setup " SETUP_BIN " --stub " BOOTSTUB_ELF " --setup " +
           plain + " --version-text v --out " + out,
       "image_build: --setup given more than once", 2},
      {build + "--setup " SETUP_BIN " --stub " BOOTSTUB_ELF
               " --version-text v --out ''",
       "image_build: the value of --out is empty", 2},

      {sign + "--fix-checksum " + sub, "image_sign: " + sub + isdir, 1},
      {sign + "--fix-checksum " + missing, "image_sign: " + missing + nofile,
       1},
      {sign + "--fix-checksum " + unreadable,
       "image_sign: " + unreadable + denied, 1, true},
      {sign + "--fix-checksum " + fifo, "image_sign: " + fifo + notreg, 1},
      {sign + "--fix-checksum " + empty,
       "image_sign: " + empty + ": too short to be a PE image (0 bytes)", 1},
      {sign + "--fix-checksum " + mz_63,
       "image_sign: " + mz_63 + ": too short to be a PE image (63 bytes)", 1},
      {sign + "--fix-checksum " + mz_past,
       "image_sign: " + mz_past + ": not a PE image: no PE signature", 1},
      {sign + "--fix-checksum " + pe_to_checksum_less_1,
       "image_sign: " + pe_to_checksum_less_1 +
           ": not a PE image: its optional header ends past the file",
       1},
      {sign + "--fix-checksum " + pe_to_checksum,
       "image_sign: " + pe_to_checksum +
           ": not a PE32+ image: its headers end past the file",
       1},
      {sign + "--key " + missing + " --cert " + plain + " --in " + plain +
           " --out " + out,
       "image_sign: " + missing + nofile, 1},
      {sign + "--key " + plain + " --cert " + fifo + " --in " + plain +
           " --out " + out,
       "image_sign: " + fifo + notreg, 1},
      {sign + "--key " + plain + " --cert " + plain + " --in " + sub +
           " --out " + out,
       "image_sign: " + sub + isdir, 1},
      {sign + "--key " + plain, "image_sign: missing --cert, --in, --out", 2},
      {sign + "--fix-checksum " + plain + " --key " + plain,
       "image_sign: --key does not go with --fix-checksum", 2},
      {sign + "--fix-checksum " + plain + " extra",
       "image_sign: unexpected operand extra", 2},
      {sign + "--fix-checksum " + plain + " --fix-checksum " + plain,
       "image_sign: --fix-checksum given more than once", 2},
      {sign + "--fix-checksum ''",
       "image_sign: the value of --fix-checksum is empty", 2},
      {sign + "--key " + plain + " --cert " + plain + " --in " + plain +
           " --out ''",
       "image_sign: the value of --out is empty", 2},

      {fin + obj + " --key " + plain + " --cert " + plain + list +
           " --imports " + sub,
       "modfinal: " + sub + isdir, 1},
      {fin + obj + " --key " + plain + " --cert " + plain + " --imports " +
           missing,
       "modfinal: " + missing + nofile, 1},
      {fin + "--in " + sub + " --key " + plain + " --cert " + plain + list,
       "modfinal: " + sub + isdir, 1},
      {fin + "--in " + unreadable + " --key " + plain + " --cert " + plain +
           list,
       "modfinal: " + unreadable + denied, 1, true},
      {fin + "--in " + fifo + " --key " + plain + " --cert " + plain + list,
       "modfinal: " + fifo + notreg, 1},
      {fin + obj + " --key " + missing + " --cert " + plain + list,
       "modfinal: " + missing + nofile, 1},
      {fin + obj + " --key " + plain + " --cert " + fifo + list,
       "modfinal: " + fifo + notreg, 1},
      {fin + obj + " --key " + plain + " --cert " KMOD_CERT + list,
       "modfinal: " + plain + ": not a PEM private key", 1},
      {fin + obj + " --key " + plain + " --cert " + plain + list,
       "modfinal: " + plain + ": not a PEM certificate", 1},
      {fin + obj + " --key " + plain + " --cert " + plain,
       "modfinal: missing --imports", 2},
      {fin + obj + " --name other --key " + plain + " --cert " + plain + list,
       "modfinal: --name given more than once for finalise", 2},
      {fin + obj + " --key " + plain + " --cert " + plain + list + " extra",
       "modfinal: unexpected operand extra", 2},
      {std::string(MODFINAL) + " genkey --key " + out,
       "modfinal: missing --cert", 2},
      {std::string(MODFINAL) + " --help",
       "\ngenkey: makes a signing key and its certificate; never replaces a "
       "key\n",
       0},
      {std::string(MODFINAL) + " genkey --key '' --cert " + out,
       "modfinal: the value of --key is empty", 2},
      {fin + obj + " --key " + plain + " --cert " + plain + list +
           " --exports-out ''",
       "modfinal: the value of --exports-out is empty", 2},
      {std::string(MODFINAL) + " genkey --name x --key " + out + " --cert " +
           out,
       "modfinal: unknown option --name for genkey", 2},

      {host + sub, "modhost: " + sub + isdir, 1},
      {host + "--dep " + sub + " " + ko, "modhost: " + sub + isdir, 1},
      {host + missing, "modhost: " + missing + nofile, 1},
      {host + unreadable, "modhost: " + unreadable + denied, 1, true},
      {host + fifo, "modhost: " + fifo + notreg, 1},
      {host + "--cert " + sub + " " + ko,
       "modhost: " + ko + ": cannot read the signing certificate " + sub +
           isdir,
       1},
      {host + "--cert '' " + ko, "modhost: the value of --cert is empty", 2},
      {host + "--cert " + plain + " " + ko,
       "modhost: " + ko + ": the signing certificate " + plain +
           " is not a PEM certificate",
       1},
      // A refusal after a loaded module: it is unloaded all the same.
      {host + "--dep " + ko + " " + sub, "modhost: unloaded dummy\n", 1},
      {host + "--help",
       "the certificate --cert names, else the one\na non-empty MODHOST_CERT "
       "in the environment names, else the build's:\n" KMOD_CERT "\n",
       0},

      {gen + sub + " " + out, "inat_gen: " + sub + isdir, 1},
      {gen + missing + " " + out, "inat_gen: " + missing + nofile, 1},
      {gen + unreadable + " " + out, "inat_gen: " + unreadable + denied, 1,
       true},
      {gen + fifo + " " + out, "inat_gen: " + fifo + notreg, 1},
      {gen + plain + " " + out + " extra", "inat_gen: unexpected operand extra",
       2},
      {gen + plain, "inat_gen: missing OUT.cpp", 2},
      {gen + plain + " ''", "inat_gen: the path OUT.cpp is empty", 2},
      {gen + "'' " + out, "inat_gen: the path MAP.txt is empty", 2},
      {gen, "inat_gen: missing MAP.txt, OUT.cpp", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // An empty prefix is a reason to skip only for root. For another user it is the normal case,
    // and the row runs as it is.
    if (row.unreadable && geteuid() == 0 && bound.empty()) {
      std::printf("row skipped (%s): %s\n", no_unreadable_row.c_str(),
                  row.command.c_str());
      continue;
    }
    // A program that waits on the FIFO is ended, and the row fails.
    CommandResult r = run("timeout 20 " + (row.unreadable ? bound : "") +
                          row.command + " </dev/null");
    EXPECT_EQ(r.status, row.status) << r.output;
    const size_t at = r.output.find(row.message);
    EXPECT_NE(at, std::string::npos) << r.output;
    // Without a match, at is npos and the offset below would be meaningless; the failure has
    // already been reported above.
    if (row.status == 2 && at != std::string::npos) {
      EXPECT_EQ(r.output.compare(at + row.message.size(), 8, "\nusage: "), 0)
          << r.output;
    }
    // The C++ runtime prints this when an exception leaves the program uncaught. A refusal has to
    // be a message of the program's own, even where the expected text also appears.
    EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
  }
}

}  // namespace
