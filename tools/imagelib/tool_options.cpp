#include "tool_options.h"

#include <algorithm>

namespace imagetool {

int read_options(const char* tool, int argc, char** argv,
                 std::initializer_list<const char*> names, Usage usage,
                 std::map<std::string, std::string>* values) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      usage(stdout);
      return 0;
    }
    if (std::none_of(names.begin(), names.end(),
                     [&](const char* n) { return a == n; })) {
      std::fprintf(stderr, "%s: unknown argument %s\n", tool, a.c_str());
      usage(stderr);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", tool, a.c_str());
      usage(stderr);
      return 2;
    }
    (*values)[a] = argv[++i];
  }
  return -1;
}

}  // namespace imagetool
