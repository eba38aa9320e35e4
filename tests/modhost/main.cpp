// modhost: loads a module file (after the modules it depends on) as the
// kernel core would, runs its init, prints the kernel log, and unloads
// everything again (running exit), naming each module as it is loaded and
// unloaded.
//
//   modhost [--cert PEM] [--ports BASE:COUNT]... [--dep FILE.ko]...
//           [--dyndbg] [--keep] FILE.ko [name=value]...
//   modhost --help
//
// --ports binds a register bank (each port reads back what was written) to
// the range, --dyndbg switches the module's debug records on, --keep skips
// the unload (the modules stay loaded to the end; their exit never runs).
// Without --keep, the modules loaded before one that is refused or whose
// init fails are unloaded as well.
// Exit status: 0 loaded (and unloaded) or --help, 1 refused, init failed or
// a module's code faulted (the signal named on stderr, where it struck),
// 2 bad usage (named on stderr before the usage).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_io.h"
#include "modhost.h"
#include "register_file.h"
#include "tool_options.h"

#ifndef MODHOST_DEFAULT_CERT
#define MODHOST_DEFAULT_CERT ""
#endif

namespace {

using imagetool::Option;

// The options, before the module file; the same table parses and prints
// the help.
const Option kOptions[] = {
    {"--cert", "PEM", "checks the signatures against this certificate"},
    {"--ports", "BASE:COUNT",
     "binds a register bank to COUNT ports from BASE (given again: more)"},
    {"--dep", "FILE.ko", "loads this module first (given again: in order)"},
    {"--dyndbg", nullptr, "switches the module's debug records on"},
    {"--keep", nullptr, "leaves the modules loaded: no exit runs"},
};
const Option kOperands[] = {
    {"FILE.ko", nullptr, "the module file to load"},
    {"name=value", nullptr, "sets a parameter of the module"},
};

const char kUsage[] =
    "usage: modhost [--cert PEM] [--ports BASE:COUNT]... [--dep FILE.ko]... "
    "[--dyndbg] [--keep] FILE.ko [name=value]...\n";

// The help on stdout for --help (status 0); for bad usage, a message naming
// what is wrong and the usage on stderr (2).
int help() {
  imagetool::print_help(
      stdout, kUsage, {{"", kOperands}, {imagetool::kOptionsTitle, kOptions}});
  std::printf(
      "\nThe signatures are checked against the certificate --cert names, "
      "else the one\na non-empty MODHOST_CERT in the environment names, else "
      "the build's:\n%s\n",
      MODHOST_DEFAULT_CERT);
  std::fflush(stdout);
  return 0;
}

int usage(const std::string& problem = "") {
  std::fflush(stdout);
  if (!problem.empty()) std::fprintf(stderr, "modhost: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// A --ports value: BASE:COUNT, two C numbers, COUNT ports from BASE, all
// within 0 to 0xffff.
bool read_ports(const char* text, u16* base, u16* count) {
  char* end = nullptr;
  unsigned long b = std::strtoul(text, &end, 0);
  if (end == text || *end != ':') return false;
  const char* c = end + 1;
  unsigned long n = std::strtoul(c, &end, 0);
  if (end == c || *end || b > 0xffff || n == 0 || n > 0x10000 - b || n > 0xffff)
    return false;
  *base = static_cast<u16>(b);
  *count = static_cast<u16>(n);
  return true;
}

// A message on stderr, after what stdout holds so far, so that the two
// keep their order in one pipe.
void error(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "modhost: %s\n", text.c_str());
}

// Every run that got to loading ends here. What is still loaded (with
// --keep) is given back without running any module's exit, and stdout is
// flushed while the process surely still has it: a sanitizer's report at
// exit ends the process without flushing.
int finish(int status) {
  modhost::release_all();
  std::fflush(stdout);
  return status;
}

void print_log() {
  for (const auto& e : modhost::log()) {
    std::string t = e.text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    std::printf("<%d>%s\n", e.level, t.c_str());
  }
  modhost::clear_log();
}

int run(int argc, char** argv) {
  std::vector<std::string> deps, params;
  std::vector<std::unique_ptr<modhost::RegisterFile>> banks;
  std::string file;
  std::set<std::string> given;
  bool dyndbg = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!file.empty()) {
      params.push_back(a);
      continue;
    }
    if (a == "--help") return help();
    if (a.rfind("--", 0) != 0) {
      file = a;
      continue;
    }
    const Option* o = nullptr;
    for (const Option& k : kOptions)
      if (a == k.name) o = &k;
    if (!o) return usage("unknown option " + a);
    const char* value = nullptr;
    if (o->value) {
      if (i + 1 >= argc) return usage(a + " needs a value");
      value = argv[++i];
    }
    if (!given.insert(a).second && !imagetool::may_repeat(*o))
      return usage(imagetool::repeated_option(a));
    if (value && !*value && !imagetool::may_be_empty(*o))
      return usage(imagetool::empty_value(a));
    if (a == "--cert") {
      modhost::set_certificate(value);
    } else if (a == "--dep") {
      deps.push_back(value);
    } else if (a == "--ports") {
      u16 base, count;
      if (!read_ports(value, &base, &count))
        return usage("bad --ports value '" + std::string(value) +
                     "': want BASE:COUNT, 1 to 0xffff ports within 0 to "
                     "0xffff");
      banks.push_back(std::make_unique<modhost::RegisterFile>(base, count));
    } else if (a == "--dyndbg") {
      dyndbg = true;
    } else if (a == "--keep") {
      keep = true;
    }
  }
  if (file.empty()) return usage("no module file");

  // The --dep modules in order, then the module file; the first refusal
  // ends the loading, and what was loaded is unloaded all the same.
  int status = 0;
  for (const auto& d : deps) {
    auto r = modhost::load(d);
    print_log();
    if (!r.module) {
      error(r.message);
      status = 1;
      break;
    }
    std::printf("modhost: loaded %s\n", r.module->shown_name().c_str());
  }
  if (status == 0) {
    auto r = modhost::load(file, params);
    if (r.module && dyndbg) modhost::dyndbg_set(r.module->name(), "", true);
    print_log();
    if (r.module) {
      std::printf("modhost: loaded %s\n", r.module->shown_name().c_str());
    } else {
      error(r.message);
      status = 1;
    }
  }
  if (!keep) {
    // Users first: the last loaded goes first.
    std::vector<std::string> names;
    for (const modhost::Module* m : modhost::modules())
      names.insert(names.begin(), m->shown_name());
    modhost::unload_all();
    print_log();
    for (const auto& n : names)
      std::printf("modhost: unloaded %s\n", n.c_str());
  }
  for (const auto& v : modhost::violations()) {
    error("interface misuse: " + v);
    status = 1;
  }
  return finish(status);
}

}  // namespace

int main(int argc, char** argv) {
  return imagetool::run_tool("modhost", [&] { return run(argc, argv); });
}
