// modhost: loads a module file (after the modules it depends on) as the
// kernel core would, runs its init, prints the kernel log, and unloads
// everything again (running exit).
//
//   modhost [--cert PEM] [--ports BASE:COUNT]... [--dep FILE.ko]...
//           [--dyndbg] [--keep] FILE.ko [name=value]...
//   modhost --help
//
// --ports binds a register bank (each port reads back what was written) to
// the range, --dyndbg switches the module's debug records on, --keep skips
// the unload (the modules stay loaded to the end; their exit never runs).
// Exit status: 0 loaded (and unloaded) or --help, 1 refused or init failed,
// 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modhost.h"
#include "register_file.h"

namespace {

// The usage on stderr for bad usage (status 2), on stdout for --help (0).
int usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: modhost [--cert PEM] [--ports BASE:COUNT]... "
               "[--dep FILE.ko]... [--dyndbg] [--keep] FILE.ko "
               "[name=value]...\n");
  std::fflush(stdout);
  return asked ? 0 : 2;
}

// A message on stderr, after what stdout holds so far, so that the two
// keep their order in one pipe.
void error(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "modhost: %s\n", text.c_str());
}

// Every run that got to loading ends here. What is still loaded (--keep,
// or the dependencies before a refusal) is given back without running any
// module's exit, and stdout is flushed while the process surely still has
// it: a sanitizer's report at exit ends the process without flushing.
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> deps, params;
  std::vector<std::unique_ptr<modhost::RegisterFile>> banks;
  std::string file;
  bool dyndbg = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (file.empty() && a == "--help") {
      return usage(true);
    } else if (file.empty() && a == "--cert" && i + 1 < argc) {
      modhost::set_certificate(argv[++i]);
    } else if (file.empty() && a == "--dep" && i + 1 < argc) {
      deps.push_back(argv[++i]);
    } else if (file.empty() && a == "--ports" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long base = std::strtoul(argv[++i], &end, 0);
      if (!end || *end != ':') return usage();
      unsigned long count = std::strtoul(end + 1, &end, 0);
      if (*end || base > 0xffff || count == 0 || count > 0x10000 - base)
        return usage();
      banks.push_back(std::make_unique<modhost::RegisterFile>(
          static_cast<u16>(base), static_cast<u16>(count)));
    } else if (file.empty() && a == "--dyndbg") {
      dyndbg = true;
    } else if (file.empty() && a == "--keep") {
      keep = true;
    } else if (file.empty() && a.rfind("--", 0) == 0) {
      return usage();
    } else if (file.empty()) {
      file = a;
    } else {
      params.push_back(a);
    }
  }
  if (file.empty()) return usage();

  for (const auto& d : deps) {
    auto r = modhost::load(d);
    if (!r.module) {
      print_log();
      error(r.message);
      return finish(1);
    }
  }
  auto r = modhost::load(file, params);
  if (r.module && dyndbg) modhost::dyndbg_set(r.module->name(), "", true);
  print_log();
  if (!r.module) {
    error(r.message);
    return finish(1);
  }
  std::printf("modhost: loaded %s\n", r.module->name().c_str());
  int status = 0;
  if (!keep) {
    modhost::unload_all();
    print_log();
    std::printf("modhost: unloaded\n");
  }
  for (const auto& v : modhost::violations()) {
    error("interface misuse: " + v);
    status = 1;
  }
  return finish(status);
}
