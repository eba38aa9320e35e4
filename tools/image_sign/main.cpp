// image_sign: signs a boot image for Secure Boot.
//
//   image_sign --key <private key> --cert <certificate> --in <image>
//              --out <signed image>
//   image_sign --fix-checksum <image>
//   image_sign --help
//
// Runs sbsign (found on PATH, started without a shell, so no argument is
// ever interpreted) and recomputes the PE checksum over the signed file,
// since appending the certificate table changes it. The checksum field and
// the certificate directory are outside the signed hash, so the signature
// stays valid. sbsign writes a new file beside --out, which replaces it
// only when it is signed and its checksum fixed; --fix-checksum replaces
// its file whole. A file whose headers place a section or a data directory
// past its end is refused and left as it was. Should SIGINT, SIGTERM or
// SIGHUP end it, sbsign is ended and no file of its own is left.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "file_io.h"
#include "output_file.h"
#include "pe_checksum.h"
#include "pe_layout.h"
#include "signal_cleanup.h"
#include "tool_options.h"

extern char** environ;

using namespace imagetool;

namespace {

// Runs argv[0] from the PATH; package is the Debian package that has it.
// Should SIGINT, SIGTERM or SIGHUP end the tool meanwhile, the program is
// ended first (signal_cleanup.h). A failure names how it ended, after what
// the program itself printed on stderr.
void run(const std::vector<std::string>& argv, const char* package) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program starts with no signal blocked, though it is started while
  // they are held here, so that it is registered before any can come.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc;
  {
    const HeldSignals held;
    rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    if (rc == 0) end_on_signal(pid);
  }
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    throw tool_error("cannot start " + argv[0] + " from the PATH (" +
                     std::strerror(rc) + "); Debian's package " + package +
                     " installs it");
  // Waited for without being reaped, then forgotten and reaped while the
  // signals are held: its process id is not free for another process while
  // a signal could still be sent to it.
  siginfo_t info;
  int waited;
  do {
    waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  int wait_error = waited < 0 ? errno : 0;
  int status = 0;
  {
    const HeldSignals held;
    end_on_signal(0);
    if (waitpid(pid, &status, 0) != pid && wait_error == 0) wait_error = errno;
  }
  if (wait_error != 0)
    throw tool_error("cannot wait for " + argv[0] + ": " +
                     std::strerror(wait_error));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    throw tool_error(argv[0] + " failed (exit status " +
                     std::to_string(WEXITSTATUS(status)) + ")");
  if (WIFSIGNALED(status))
    throw tool_error(argv[0] + " failed (ended by signal " +
                     std::to_string(WTERMSIG(status)) + ", " +
                     strsignal(WTERMSIG(status)) + ")");
  if (!WIFEXITED(status)) throw tool_error(argv[0] + " failed");
}

// Checks the signed image in the file `from` (named `name`, the path the
// user gave) and writes it to `to` with its PE checksum recomputed.
void fix_checksum(const std::string& from, const std::string& name,
                  const std::string& to) {
  std::vector<u8> image = read_file(from);
  try {
    // Its PE headers and layout first, so that a file that is not a PE
    // image, or one cut short, is named as such.
    const PeLayout layout = read_pe_layout(image);
    if (layout.certificate_offset == 0 || layout.certificate_size == 0)
      throw tool_error("no certificate table after signing");
  } catch (const tool_error& e) {
    throw tool_error(name + ": " + e.what());
  }
  pe_update_checksum(image);
  write_output(to, image);
}

const Option kOptions[] = {
    {"--key", "KEY", "the signing key (PEM)"},
    {"--cert", "CERT", "its certificate (PEM)"},
    {"--in", "IMAGE", "the boot image to sign"},
    {"--out", "SIGNED", "writes the image signed by sbsign, from the PATH"},
    {"--fix-checksum", "IMAGE",
     "recomputes the PE checksum of a signed image in place"},
};

const CommandLine kCli = {"image_sign",
                          "usage: image_sign --key KEY --cert CERT --in IMAGE "
                          "--out SIGNED\n"
                          "       image_sign --fix-checksum IMAGE\n",
                          kOptions};

}  // namespace

int main(int argc, char** argv) {
  return run_tool("image_sign", [&] {
    std::map<std::string, std::string> opt;
    if (int status = read_options(kCli, argc, argv, &opt); status >= 0)
      return status;
    // --fix-checksum is a mode of its own: it takes no other option.
    if (opt.count("--fix-checksum")) {
      for (const auto& [name, value] : opt)
        if (name != "--fix-checksum")
          return usage_error(kCli, name + " does not go with --fix-checksum");
    }
    const int status =
        opt.count("--fix-checksum")
            ? require_options(kCli, opt, {"--fix-checksum"})
            : require_options(kCli, opt, {"--key", "--cert", "--in", "--out"});
    if (status >= 0) return status;
    const std::string key = opt["--key"], cert = opt["--cert"],
                      in = opt["--in"], out = opt["--out"],
                      fix = opt["--fix-checksum"];
    if (!fix.empty()) {
      // In place: the file is replaced whole by its fixed bytes.
      fix_checksum(fix, fix, fix);
      return 0;
    }
    const NamedPath inputs[] = {{"--key", key}, {"--cert", cert}, {"--in", in}};
    const NamedPath outputs[] = {{"--out", out}};
    check_outputs(inputs, outputs);
    // The files sbsign reads, read here first, so that one it could not
    // read is named with the reason (and a FIFO does not stop it).
    for (const std::string& path : {key, cert, in}) read_file(path);
    // sbsign writes a file of its own, which replaces --out only once it
    // is signed and its checksum is right.
    const ScratchFile signed_image(out);
    // "--" ends sbsign's options: an image named "-img.efi" is a file.
    run({"sbsign", "--key", key, "--cert", cert, "--output",
         signed_image.path(), "--", in},
        "sbsigntool");
    fix_checksum(signed_image.path(), out, out);
    return 0;
  });
}
