// The image tools' command lines: options that each take one value
// ("--name value"), and --help.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>

namespace imagetool {

using Usage = void (*)(std::FILE* to);

// Reads argv[1..] as options among `names` into `values` (the last of a
// repeated option wins; an option not given has no entry). "--help" prints
// the usage on stdout and gives 0; an unknown option or one without its
// value is named on stderr before the usage and gives 2. Returns -1 when the
// tool goes on.
int read_options(const char* tool, int argc, char** argv,
                 std::initializer_list<const char*> names, Usage usage,
                 std::map<std::string, std::string>* values);

}  // namespace imagetool
