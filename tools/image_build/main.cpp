// image_build: writes the boot image.
//
//   image_build --setup <setup area> --stub <linked stub ELF>
//               --version-text <text> --out <bootimage> [--facts <file>]
//   image_build --help
//
// The setup area is the flat real-mode setup as linked (headers left free);
// the stub is the protected-mode image linked at 0, payload included.
// --facts writes the derived values (key=value lines) for the build log and
// the tests.
#include <cstdio>
#include <map>
#include <string>

#include "elf64.h"
#include "file_io.h"
#include "image_writer.h"
#include "output_file.h"
#include "tool_options.h"

using namespace imagetool;

namespace {

const Option kOptions[] = {
    {"--setup", "FILE", "the real-mode setup as linked, flat"},
    {"--stub", "ELF", "the protected-mode stub linked at 0, payload included"},
    {"--version-text", "TEXT",
     "the version text the image carries (may be empty)"},
    {"--out", "FILE", "writes the boot image"},
    {"--facts", "FILE", "writes the derived values, key=value lines"},
};

const CommandLine kCli = {"image_build",
                          "usage: image_build --setup FILE --stub ELF "
                          "--version-text TEXT --out FILE [--facts FILE]\n",
                          kOptions};

}  // namespace

int main(int argc, char** argv) {
  return run_tool("image_build", [&] {
    std::map<std::string, std::string> opt;
    if (int status = read_options(kCli, argc, argv, &opt); status >= 0)
      return status;
    if (int status = require_options(
            kCli, opt, {"--setup", "--stub", "--version-text", "--out"});
        status >= 0)
      return status;
    const std::string setup_path = opt["--setup"], stub_path = opt["--stub"],
                      out_path = opt["--out"], facts_path = opt["--facts"],
                      version = opt["--version-text"];
    const NamedPath inputs[] = {{"--setup", setup_path}, {"--stub", stub_path}};
    const NamedPath outputs[] = {{"--out", out_path}, {"--facts", facts_path}};
    check_outputs(inputs, outputs);
    ImageInputs in;
    in.setup = read_file(setup_path);
    // Its messages name the option ("--stub setup.bin: not an ELF file"),
    // so that files given to the wrong options are told apart.
    Elf64File stub(read_file(stub_path), "--stub " + stub_path);
    in.stub = read_stub_layout(stub);
    in.version_text = version;
    ImageFacts f;
    std::vector<u8> image = build_image(in, &f);
    std::string facts;
    if (!facts_path.empty()) {
      auto line = [&](const char* k, u64 v) {
        facts += std::string(k) + "=" + hex(v) + "\n";
      };
      line("pm_offset", f.pm_offset);
      line("setup_sects", f.setup_sects);
      line("syssize", f.syssize);
      line("init_size", f.init_size);
      line("needed_size", f.needed_size);
      line("inflate_write_lead", f.write_lead);
      line("payload_offset", in.stub.payload_offset);
      line("input_len", in.stub.input_len);
      line("output_len", in.stub.output_len);
      line("kernel_total_size", in.stub.kernel_total_size);
      line("stub_text_start", in.stub.text_start);
      line("stub_copy_span", in.stub.copy_span);
      line("stub_move_code_end", in.stub.move_code_end);
      line("stub_memory_span", in.stub.memory_span);
    }
    // Both written as one set: a failure leaves both as they were.
    OutputSet set;
    set.add(out_path, image);
    if (!facts_path.empty()) set.add(facts_path, facts);
    set.write();
    return 0;
  });
}
