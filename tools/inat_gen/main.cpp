// inat_gen: turns the text opcode map into the attribute tables of the
// instruction decoder.
//
//   inat_gen MAP.txt OUT.cpp
//   inat_gen --help
//
// The output file is rewritten only when its content changes. Like the
// other build tools, --help prints the usage on stdout (exit 0); an option
// it does not know, a missing file, an empty path or one too many is named
// on stderr before the usage (exit 2).
#include <cstdio>
#include <string>
#include <vector>

#include "file_io.h"
#include "opcode_map.h"
#include "output_file.h"
#include "tool_options.h"

namespace {

bool read_text(const std::string& path, std::string* out, std::string* error) {
  std::vector<u8> bytes;
  if (!imagetool::read_file(path, &bytes, error)) return false;
  out->assign(bytes.begin(), bytes.end());
  return true;
}

const imagetool::Option kOperands[] = {
    {"MAP.txt", nullptr, "the text opcode map"},
    {"OUT.cpp", nullptr, "writes the attribute tables, when they change"},
};

// No option but --help.
const imagetool::CommandLine kCli = {
    "inat_gen", "usage: inat_gen MAP.txt OUT.cpp\n", {}, kOperands};

int generate(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      imagetool::print_help(stdout, kCli);
      return 0;
    }
    if (a.size() > 1 && a[0] == '-')
      return imagetool::usage_error(kCli, "unknown option " + a);
  }
  if (argc < 3)
    return imagetool::usage_error(
        kCli, argc < 2 ? "missing MAP.txt, OUT.cpp" : "missing OUT.cpp");
  if (argc > 3)
    return imagetool::usage_error(kCli,
                                  std::string("unexpected operand ") + argv[3]);
  // An empty operand names no file: said as such, not as the system's
  // reason for the path "".
  for (int i = 1; i < 3; ++i)
    if (!*argv[i])
      return imagetool::usage_error(
          kCli, std::string("the path ") + kOperands[i - 1].name + " is empty");
  const std::string map_path = argv[1], out_path = argv[2];
  const imagetool::NamedPath inputs[] = {{"MAP.txt", map_path}};
  const imagetool::NamedPath outputs[] = {{"OUT.cpp", out_path}};
  imagetool::check_outputs(inputs, outputs);
  std::string text, error;
  if (!read_text(map_path, &text, &error)) {
    std::fprintf(stderr, "inat_gen: %s\n", error.c_str());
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
  // A file that already holds the tables is left alone, so that what is
  // built from it is not built again.
  std::string old;
  if (read_text(out_path, &old, &error) && old == source) return 0;
  imagetool::write_output(out_path, source);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return imagetool::run_tool("inat_gen", [&] { return generate(argc, argv); });
}
