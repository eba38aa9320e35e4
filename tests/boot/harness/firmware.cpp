#include "firmware.h"

#include <cstdio>
#include <fstream>
#include <set>

namespace qemu_harness {

std::vector<std::string> seabios_kernel(const std::string& image,
                                        const std::string& cmdline,
                                        const std::string& initrd) {
  std::vector<std::string> args = {"-kernel", image, "-append", cmdline};
  if (!initrd.empty()) args.insert(args.end(), {"-initrd", initrd});
  return args;
}

const char* ovmf_dir() { return "/usr/share/OVMF/"; }

std::vector<std::string> ovmf_machine(const Ovmf& fw, const std::string& dir) {
  const std::string vars = dir + "/vars.fd";
  {
    std::ifstream in(std::string(ovmf_dir()) + fw.vars, std::ios::binary);
    std::ofstream out(vars, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  std::vector<std::string> args = {
      "-machine",
      fw.smm ? "q35,smm=on" : "q35",
      "-drive",
      std::string("if=pflash,format=raw,readonly=on,file=") + ovmf_dir() +
          fw.code,
      "-drive",
      "if=pflash,format=raw,file=" + vars};
  if (fw.smm)
    args.insert(args.end(),
                {"-global", "driver=cfi.pflash01,property=secure,value=on"});
  return args;
}

namespace {

// Runs a shell command; its output when it fails, else an empty text.
std::string run_quiet(const std::string& command) {
  std::string output;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return "cannot run: " + command;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, p))
    output.append(buffer, n);
  if (pclose(p) == 0) return "";
  return command + ": " + (output.empty() ? "failed" : output);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string make_fat_disk(
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::string error =
      run_quiet("rm -f " + quoted(path) + " && mformat -C -f 2880 -i " +
                quoted(path) + " ::");
  std::set<std::string> made;
  for (const auto& [host, disk] : files) {
    if (!error.empty()) break;
    for (size_t slash = disk.find('/', 1); slash != std::string::npos;
         slash = disk.find('/', slash + 1)) {
      const std::string dir = disk.substr(0, slash);
      if (made.insert(dir).second)
        error = run_quiet("mmd -i " + quoted(path) + " " + quoted("::" + dir));
      if (!error.empty()) break;
    }
    if (error.empty())
      error = run_quiet("mcopy -i " + quoted(path) + " " + quoted(host) + " " +
                        quoted("::" + disk));
  }
  return error;
}

}  // namespace qemu_harness
