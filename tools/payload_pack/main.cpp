// payload_pack: packs a kernel core for the boot image.
//
//   payload_pack --core <kernel core ELF> --out <payload.gz>
//                [--asm <constants.S>] [--header <constants.h>]
//                [--inflated <file>]
//   payload_pack --help
//
// The kernel core must be an ELF64 executable linked with --emit-relocs.
// The payload is one gzip member holding the ELF file up to its last loaded
// byte (its section fields zeroed) followed by its relocation table; --asm
// writes the build constants and an .incbin of the payload for the stub
// link, --header the same constants as C macros, --inflated the
// uncompressed payload. The outputs are written as one set: a run that
// fails leaves every one as it was.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "file_io.h"
#include "kernel_core.h"
#include "output_file.h"
#include "tool_options.h"

using namespace imagetool;

namespace {

const Option kOptions[] = {
    {"--core", "ELF",
     "the kernel core: an ELF64 executable linked with its relocations kept"},
    {"--out", "PAYLOAD.gz", "writes the payload, one gzip member"},
    {"--asm", "FILE.S",
     "writes the build constants and an .incbin of the payload"},
    {"--header", "FILE.h", "writes the build constants as C macros"},
    {"--inflated", "FILE", "writes the payload uncompressed"},
};

const CommandLine kCli = {
    "payload_pack",
    "usage: payload_pack --core ELF --out PAYLOAD.gz [--asm FILE.S]"
    " [--header FILE.h] [--inflated FILE]\n",
    kOptions};

}  // namespace

int main(int argc, char** argv) {
  return run_tool("payload_pack", [&] {
    std::map<std::string, std::string> opt;
    if (int status = read_options(kCli, argc, argv, &opt); status >= 0)
      return status;
    if (int status = require_options(kCli, opt, {"--core", "--out"});
        status >= 0)
      return status;
    const std::string core_path = opt["--core"], out_path = opt["--out"],
                      asm_path = opt["--asm"], header_path = opt["--header"],
                      inflated_path = opt["--inflated"];
    const NamedPath inputs[] = {{"--core", core_path}};
    const NamedPath outputs[] = {{"--out", out_path},
                                 {"--asm", asm_path},
                                 {"--header", header_path},
                                 {"--inflated", inflated_path}};
    check_outputs(inputs, outputs);
    Elf64File core(read_file(core_path), core_path);
    check_kernel_core(core);
    RelocationTable table = extract_relocations(core);
    const std::vector<u8> inflated = inflated_payload(core, table);
    std::vector<u8> gz = gzip_member(inflated);
    BuildConstants c = derive_constants(core, inflated.size(), gz.size());
    // Every output's bytes first (the assembly refuses a payload path it
    // cannot name), then all of them written as one set.
    const std::string assembly =
        asm_path.empty() ? "" : constants_assembly(c, out_path);
    const std::string header = header_path.empty() ? "" : constants_header(c);
    OutputSet set;
    set.add(out_path, gz);
    if (!asm_path.empty()) set.add(asm_path, assembly);
    if (!header_path.empty()) set.add(header_path, header);
    if (!inflated_path.empty()) set.add(inflated_path, inflated);
    set.write();
    return 0;
  });
}
