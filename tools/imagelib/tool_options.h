// The tools' command lines. Each tool keeps one table of the options it
// takes; the same table parses the command line and prints the help, so
// the help lists exactly what the parser accepts.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <map>
#include <span>
#include <string>

namespace imagetool {

// One row of a tool's help: an option ("--core") or, with an operand's
// table, a word of the command line ("MAP.txt").
struct Option {
  const char* name;
  const char* value;  // what its value is called, or nullptr: it takes none
  const char* what;   // one line: what it takes or does
};

// What a parser takes is what the help says: an option may be given more
// than once only where its line says "given again", and its value may be
// empty only where its line says "may be empty".
bool may_repeat(const Option& o);
bool may_be_empty(const Option& o);
// Every parser's words for an option given twice and for an empty value.
std::string repeated_option(const std::string& name);
std::string empty_value(const std::string& name);

// A titled table of the help; title may be empty.
struct OptionGroup {
  const char* title;
  std::span<const Option> rows;
};

inline constexpr char kOptionsTitle[] = "options:";

// Prints usage (the usage lines, "usage: tool ..." first), then each group
// under its title (an empty one left out, but for kOptionsTitle) and a row
// for --help, with the second column aligned. The --help row ends the last
// group when that is kOptionsTitle, else stands apart.
void print_help(std::FILE* to, const char* usage,
                std::initializer_list<OptionGroup> groups);

// A tool whose options each take one value ("--name value").
struct CommandLine {
  const char* tool;
  const char* usage;
  std::span<const Option> options;
  std::span<const Option> operands = {};
};

// The usage lines alone, as bad usage prints them on stderr.
void print_usage(std::FILE* to, const CommandLine& cli);
// The usage lines, then the operands and the options (--help).
void print_help(std::FILE* to, const CommandLine& cli);

// Reads argv[1..] as options of cli.options into `values` (an option not
// given has no entry). "--help" prints the help on stdout and gives 0; an
// unknown option, one without its value, one given twice or with an empty
// value (but as may_repeat and may_be_empty allow) or a word that is no
// option (these tools take no operands) is named on stderr before the usage
// and gives 2. Returns -1 when the tool goes on.
int read_options(const CommandLine& cli, int argc, char** argv,
                 std::map<std::string, std::string>* values);

// Bad usage found after the options are read: "tool: problem" and the usage
// on stderr; gives 2.
int usage_error(const CommandLine& cli, const std::string& problem);

// Of `required`, those not given, named as bad usage ("tool: missing
// --out, --key"), giving 2; -1 when none is missing.
int require_options(const CommandLine& cli,
                    const std::map<std::string, std::string>& values,
                    std::initializer_list<const char*> required);

}  // namespace imagetool
