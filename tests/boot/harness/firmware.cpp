#include "firmware.h"

#include <fstream>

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

}  // namespace qemu_harness
