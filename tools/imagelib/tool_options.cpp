#include "tool_options.h"

#include <algorithm>
#include <cstring>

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

void print_help(std::FILE* to, const char* usage,
                std::initializer_list<OptionGroup> groups) {
  size_t width = left_column(kHelp).size();
  for (const OptionGroup& g : groups)
    for (const Option& o : g.rows)
      width = std::max(width, left_column(o).size());
  std::fputs(usage, to);
  bool in_options = false;
  for (const OptionGroup& g : groups) {
    const bool options = std::strcmp(g.title, kOptionsTitle) == 0;
    if (g.rows.empty() && !options) continue;
    in_options = options;
    std::fprintf(to, "\n");
    if (*g.title) std::fprintf(to, "%s\n", g.title);
    for (const Option& o : g.rows) print_row(to, o, width);
  }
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
    if (std::none_of(cli.options.begin(), cli.options.end(),
                     [&](const Option& o) { return a == o.name; })) {
      std::fprintf(stderr, "%s: unknown option %s\n", cli.tool, a.c_str());
      print_usage(stderr, cli);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", cli.tool, a.c_str());
      print_usage(stderr, cli);
      return 2;
    }
    (*values)[a] = argv[++i];
  }
  return -1;
}

}  // namespace imagetool
