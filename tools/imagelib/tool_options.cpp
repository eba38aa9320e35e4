/*
 * Drives both parsing and help from one table of Option rows. A tool calls read_options, which
 * fills the map and gives -1 to go on or an exit status to stop; require_options then checks that
 * map by the same convention. Bad usage found by either goes through usage_error, so the message,
 * the usage lines and status 2 stay uniform.
 */
#include "tool_options.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace imagetool {

namespace {

const Option kHelp = {"--help", nullptr, "print this help and exit"};

std::string left_column(const Option& o) {
  std::string s = o.name;
  if (o.value) s += std::string(" ") + o.value;
  return s;
}

void print_row(std::FILE* to, const Option& o, size_t width) {
  std::fprintf(to, "  %-*s  %s\n", static_cast<int>(width),
               left_column(o).c_str(), o.what);
}

}  // namespace

// The help wording is itself the switch: rewording "given again" in a row changes what
// read_options accepts.
bool may_repeat(const Option& o) {
  return std::strstr(o.what, "given again") != nullptr;
}

bool may_be_empty(const Option& o) {
  return std::strstr(o.what, "may be empty") != nullptr;
}

std::string repeated_option(const std::string& name) {
  return name + " given more than once";
}

std::string empty_value(const std::string& name) {
  return "the value of " + name + " is empty";
}

void print_help(std::FILE* to, const char* usage,
                std::initializer_list<OptionGroup> groups) {
  // Starts from the --help row, which belongs to no group; with "--core FILE" as the longest other
  // row, the width grows from 6 to 11.
  size_t width = left_column(kHelp).size();
  for (const OptionGroup& g : groups)
    for (const Option& o : g.rows)
      width = std::max(width, left_column(o).size());
  std::fputs(usage, to);
  bool in_options = false;
  for (const OptionGroup& g : groups) {
    const bool options = std::strcmp(g.title, kOptionsTitle) == 0;
    // An empty options group still gets its title, because the --help row follows under it.
    if (g.rows.empty() && !options) continue;
    in_options = options;
    std::fprintf(to, "\n");
    if (*g.title) std::fprintf(to, "%s\n", g.title);
    for (const Option& o : g.rows) print_row(to, o, width);
  }
  // A skipped group leaves in_options as it was, so this tests the last group printed.
  if (!in_options) std::fprintf(to, "\n");
  print_row(to, kHelp, width);
}

void print_usage(std::FILE* to, const CommandLine& cli) {
  std::fputs(cli.usage, to);
}

void print_help(std::FILE* to, const CommandLine& cli) {
  print_help(to, cli.usage, {{"", cli.operands}, {kOptionsTitle, cli.options}});
}

int read_options(const CommandLine& cli, int argc, char** argv,
                 std::map<std::string, std::string>* values) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == kHelp.name) {
      print_help(stdout, cli);
      return 0;
    }
    // The size test comes first, so an empty word never reaches a[0]; a lone "-" counts as an
    // operand too.
    if (a.size() < 2 || a[0] != '-')
      return usage_error(cli, "unexpected operand " + a);
    const auto o = std::find_if(cli.options.begin(), cli.options.end(),
                                [&](const Option& k) { return a == k.name; });
    if (o == cli.options.end()) return usage_error(cli, "unknown option " + a);
    if (i + 1 >= argc) return usage_error(cli, a + " needs a value");
    // The next word is taken whatever it looks like: "--out --help" stores "--help" as the value.
    const std::string value = argv[++i];
    if (values->count(a) && !may_repeat(*o))
      return usage_error(cli, repeated_option(a));
    if (value.empty() && !may_be_empty(*o))
      return usage_error(cli, empty_value(a));
    (*values)[a] = value;
  }
  return -1;
}

int usage_error(const CommandLine& cli, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", cli.tool, problem.c_str());
  print_usage(stderr, cli);
  return 2;
}

int require_options(const CommandLine& cli,
                    const std::map<std::string, std::string>& values,
                    std::initializer_list<const char*> required) {
  std::string missing;
  // Only presence counts, so an option given with a permitted empty value is not missing.
  for (const char* name : required)
    if (!values.count(name))
      missing += (missing.empty() ? "" : ", ") + std::string(name);
  return missing.empty() ? -1 : usage_error(cli, "missing " + missing);
}

}  // namespace imagetool
