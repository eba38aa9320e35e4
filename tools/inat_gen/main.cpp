// inat_gen: turns the text opcode map into the attribute tables of the
// instruction decoder.
//
//   inat_gen MAP.txt OUT.cpp
//   inat_gen --help
//
// The output file is rewritten only when its content changes. Like the
// other build tools, --help prints the usage on stdout (exit 0); an option
// it does not know, or a wrong number of files, prints it on stderr (exit
// 2).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "opcode_map.h"
#include "tool_options.h"

namespace {

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

const imagetool::Option kOperands[] = {
    {"MAP.txt", nullptr, "the text opcode map"},
    {"OUT.cpp", nullptr, "writes the attribute tables, when they change"},
};

// No option but --help.
const imagetool::CommandLine kCli = {
    "inat_gen", "usage: inat_gen MAP.txt OUT.cpp\n", {}, kOperands};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      imagetool::print_help(stdout, kCli);
      return 0;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "inat_gen: unknown option %s\n", a.c_str());
      imagetool::print_usage(stderr, kCli);
      return 2;
    }
  }
  if (argc != 3) {
    imagetool::print_usage(stderr, kCli);
    return 2;
  }
  const std::string map_path = argv[1], out_path = argv[2];
  std::string text;
  if (!read_file(map_path, &text)) {
    std::fprintf(stderr, "inat_gen: cannot read %s\n", map_path.c_str());
    return 1;
  }
  std::string source;
  try {
    const std::string origin = map_path.substr(map_path.find_last_of('/') + 1);
    source =
        inat_gen::emit_source(inat_gen::build_tables(text, origin), origin);
  } catch (const inat_gen::map_error& e) {
    std::fprintf(stderr, "inat_gen: %s\n", e.what());
    return 1;
  }
  std::string old;
  if (read_file(out_path, &old) && old == source) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out) {
    std::fprintf(stderr, "inat_gen: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
