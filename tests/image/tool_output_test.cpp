// Where the tools write, for every output of every tool: a character device,
// a FIFO or a pipe at the path is written through (a pipe also by the
// system's links to it, /proc/self/fd/N), a symlink is followed (as far as
// the system follows one), a regular file is replaced whole or not at all
// (under a file size limit the earlier file stays byte for byte, and the
// message names the path and the system's reason), a directory, a socket or
// a link without end is refused; no file but the outputs is made, changed
// or removed, a user's own PATH.tmp included; a new file gets 0666 less the
// umask, a replaced one keeps its mode under any umask and its owner, a
// private key is made with mode 0600. An output that is the same file as an
// input or as another output is refused before anything is written, and a
// run that fails on any output leaves every output as it was. genkey never
// replaces a key. SIGINT, SIGTERM and SIGHUP leave no temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "command_run.h"
#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;
using namespace std::string_literals;

namespace {

// The inputs the rows share: a key and a certificate for image_sign and
// modfinal, the unsigned image and the image signed with them.
struct SharedInputs {
  std::string dir, key, cert, image, signed_image, error;
};

// Readable by any user (the unprivileged rows read them); the image's name
// starts with a dash, and image_sign is given it so ("--in -image.efi").
const SharedInputs& shared() {
  static const ScratchDir scratch(temp_dir("tool_output_inputs"));
  static const SharedInputs in = [] {
    SharedInputs s;
    const std::string& d = scratch.path;
    s.dir = d;
    s.key = d + "/key.pem";
    s.cert = d + "/cert.pem";
    s.image = d + "/-image.efi";
    s.signed_image = d + "/signed.efi";
    CommandResult r = run(TEST_PROGRAM_OPENSSL
                          " req -new -x509 -newkey rsa:2048 -nodes -days 2 "
                          "-subj /CN=tool-output-test -keyout " +
                          s.key + " -out " + s.cert);
    if (r.status != 0) {
      s.error = r.output;
      return s;
    }
    s.error = unsigned_copy(BOOTIMAGE_PATH, s.image);
    if (!s.error.empty()) return s;
    r = run(std::string(IMAGE_SIGN) + " --key " + s.key + " --cert " + s.cert +
            " --in " + s.image + " --out " + s.signed_image);
    if (r.status != 0) s.error = r.output;
    for (const std::string& f : {d, s.key, s.cert, s.image, s.signed_image})
      chmod(f.c_str(), f == d ? 0755 : 0644);
    return s;
  }();
  return in;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<u8> text_bytes(const std::string& text) {
  return std::vector<u8>(text.begin(), text.end());
}

std::string text_of(const std::vector<u8>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// How long one tool run may take: a run that waits for ever (a check taken
// out, a FIFO no one reads) fails its row within this.
constexpr int kToolSeconds = 30;

// Runs a shell command line as a child with its own umask and a file size
// limit, SIGXFSZ ignored (a write past the limit fails with EFBIG) or left
// at its default (the tool must hold it off itself), within kToolSeconds.
CommandResult run_limited(const std::string& command, mode_t mask,
                          rlim_t file_size = RLIM_INFINITY,
                          bool ignore_xfsz = true) {
  return run(command, kToolSeconds, [=] {
    umask(mask);
    signal(SIGXFSZ, ignore_xfsz ? SIG_IGN : SIG_DFL);
    const struct rlimit limit = {file_size, file_size};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
}

// A FIFO with a reader that collects what is written to it, or a pipe the
// tool is handed (its write end left open across exec, named by the
// system's link to it, /proc/self/fd/N). The test holds a write end of its
// own until finish(), so that the reader sees the end of the data only after
// the tool has ended, whether it wrote or not. A reader given `stop_after`
// closes its end once it has read that many bytes.
class FifoReader {
 public:
  // A FIFO at `path`, made unless it is there; none for an empty path.
  explicit FifoReader(const std::string& path, size_t stop_after = SIZE_MAX)
      : stop_after_(stop_after) {
    if (path.empty()) return;
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return;
    read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    hold_fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (read_fd_ < 0 || hold_fd_ < 0) return;
    fcntl(read_fd_, F_SETFL, 0);
    where_ = path;
    start();
  }
  struct Pipe {};
  explicit FifoReader(Pipe, size_t stop_after = SIZE_MAX)
      : stop_after_(stop_after) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    hold_fd_ = fds[1];
    fcntl(hold_fd_, F_SETFD, 0);
    where_ = "/proc/self/fd/" + std::to_string(hold_fd_);
    start();
  }
  ~FifoReader() {
    finish();
    if (read_fd_ >= 0) close(read_fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  bool ready() const { return thread_.joinable(); }
  // The path a tool is given.
  const std::string& where() const { return where_; }
  // How much the pipe holds unread.
  size_t capacity() const {
    const int n = read_fd_ < 0 ? -1 : fcntl(read_fd_, F_GETPIPE_SZ);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  // What was written, once the tool has ended.
  const std::vector<u8>& finish() {
    if (hold_fd_ >= 0) close(hold_fd_);
    hold_fd_ = -1;
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  void start() {
    thread_ = std::thread([this] {
      char buf[65536];
      while (bytes_.size() < stop_after_) {
        const size_t want = std::min(sizeof buf, stop_after_ - bytes_.size());
        const ssize_t n = read(read_fd_, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes_.insert(bytes_.end(), buf, buf + n);
      }
      if (bytes_.size() >= stop_after_) {
        close(read_fd_);
        read_fd_ = -1;
      }
    });
  }
  size_t stop_after_;
  int read_fd_ = -1, hold_fd_ = -1;
  std::string where_;
  std::thread thread_;
  std::vector<u8> bytes_;
};

// How an output's bytes are held against those of a run that wrote it to a
// plain new file.
enum class Compare {
  exact,
  // A signed image: the signature's time differs from run to run; all
  // before the certificate table is the same but for the checksum, which
  // must be right.
  signed_image,
  // A new key or certificate each run: PEM text.
  pem,
};

// A second output a tool writes beside the one under test: none, a FIFO
// with a reader (so that no file size limit stops it), a new file (genkey's
// certificate, made with the key), or a key that is there (genkey --cert,
// which then makes the certificate for it).
enum class Other { none, fifo, file, key };

struct ToolOutput {
  std::string name;  // tool and option
  // The command line that writes this output at `path`, and the second
  // output at `other`.
  std::function<std::string(const std::string& path, const std::string& other)>
      command;
  Other other = Other::none;
  Compare compare = Compare::exact;
  bool in_place = false;  // --fix-checksum: the path holds what it fixes
  bool private_key = false;
  bool sbsign = false;  // the bytes are written by sbsign, not the tool
  // genkey: a file there is kept as it is, never replaced.
  bool kept = false;
};

std::vector<ToolOutput> tool_outputs() {
  const SharedInputs& in = shared();
  const std::string pack =
      std::string(PAYLOAD_PACK) + " --core " + KERNEL_CORE_PATH;
  const std::string build = std::string(IMAGE_BUILD) + " --setup " SETUP_BIN
                                                       " --stub " BOOTSTUB_ELF
                                                       " --version-text v";
  const std::string fin = std::string(MODFINAL) +
                          " finalise --name dummy --in " MODULE_OBJECT
                          " --imports " KMOD_INTERFACE_LIST " --key " +
                          in.key + " --cert " + in.cert;
  const std::string gen = std::string(MODFINAL) + " genkey";
  using S = const std::string&;
  return {
      {"payload_pack --out", [=](S p, S) { return pack + " --out " + p; }},
      {"payload_pack --asm",
       [=](S p, S o) { return pack + " --out " + o + " --asm " + p; },
       Other::fifo},
      {"payload_pack --header",
       [=](S p, S o) { return pack + " --out " + o + " --header " + p; },
       Other::fifo},
      {"payload_pack --inflated",
       [=](S p, S o) { return pack + " --out " + o + " --inflated " + p; },
       Other::fifo},
      {"image_build --out", [=](S p, S) { return build + " --out " + p; }},
      {"image_build --facts",
       [=](S p, S o) { return build + " --out " + o + " --facts " + p; },
       Other::fifo},
      // The image is named as a word that starts with a dash.
      {"image_sign --out",
       [=](S p, S) {
         return "cd " + in.dir + " && " + IMAGE_SIGN + " --key " + in.key +
                " --cert " + in.cert + " --in -image.efi --out " + p;
       },
       Other::none, Compare::signed_image, false, false, true},
      {"image_sign --fix-checksum",
       [=](S p, S) { return std::string(IMAGE_SIGN) + " --fix-checksum " + p; },
       Other::none, Compare::exact, true},
      {"modfinal finalise --out", [=](S p, S) { return fin + " --out " + p; }},
      {"modfinal finalise --exports-out",
       [=](S p, S o) { return fin + " --out " + o + " --exports-out " + p; },
       Other::fifo},
      {"modfinal genkey --key",
       [=](S p, S o) { return gen + " --key " + p + " --cert " + o; },
       Other::file, Compare::pem, false, true, false, true},
      {"modfinal genkey --cert",
       [=](S p, S o) { return gen + " --key " + o + " --cert " + p; },
       Other::key, Compare::pem, false, false, false, true},
      {"inat_gen OUT.cpp",
       [=](S p, S) {
         return std::string(INAT_GEN) + " " INAT_MAP_PATH " " + p;
       }},
  };
}

// What --fix-checksum is given: the signed image with a wrong checksum.
std::vector<u8> image_to_fix() {
  std::vector<u8> b = read_bytes(shared().signed_image);
  b[le(b, 0x3c, 4) + 24 + 64] ^= 0x5a;
  return b;
}

// The earlier good output at a path: one the tool does not write again (a
// key that genkey keeps and makes a certificate for).
std::vector<u8> earlier_output(const ToolOutput& o) {
  if (o.in_place) return image_to_fix();
  if (o.private_key) return read_bytes(shared().key);
  return text_bytes("an earlier output\n");
}

bool same_output(const ToolOutput& o, const std::vector<u8>& got,
                 const std::vector<u8>& want) {
  switch (o.compare) {
    case Compare::exact:
      return got == want;
    case Compare::pem:
      return got.size() > 100 &&
             std::string(got.begin(), got.begin() + 11) == "-----BEGIN ";
    case Compare::signed_image: {
      if (got.size() != want.size() || got.size() < 0x200) return false;
      const u64 opt = le(want, 0x3c, 4) + 24;
      const u64 table = le(want, opt + 144, 4);
      for (u64 i = 0; i < table && i < got.size(); ++i)
        if ((i < opt + 64 || i >= opt + 68) && got[i] != want[i]) return false;
      return le(got, opt + 64, 4) == pe_checksum_independent(got);
    }
  }
  return false;
}

// A row's folder: the output's path, the second output's, and an empty
// temporary directory (TMPDIR for the tool) that must stay empty.
struct RowDir {
  ScratchDir scratch;
  std::string out, other, tmp;
  explicit RowDir(const std::string& name)
      : scratch(temp_dir("tool_output_" + name)),
        out(scratch.path + "/out"),
        other(scratch.path + "/other"),
        tmp(scratch.path + "/tmp") {
    mkdir(tmp.c_str(), 0700);
  }
  const std::string& path() const { return scratch.path; }
  std::string command(const ToolOutput& o, const std::string& at) const {
    return "export TMPDIR=" + tmp + "; " + o.command(at, other);
  }
};

// The second output of a row as its kind wants it: a FIFO with a reader, or
// the key genkey --cert makes its certificate for.
class OtherOutput {
 public:
  OtherOutput(const ToolOutput& o, const RowDir& d)
      : reader_(o.other == Other::fifo ? d.other : "") {
    if (o.other == Other::key) write_bytes(d.other, read_bytes(shared().key));
  }

 private:
  FifoReader reader_;
};

// The bytes the output gets when written to a plain new file, the second
// output to a plain file too (or the key, made there); both removed again.
std::vector<u8> reference_bytes(const ToolOutput& o, const RowDir& d) {
  const std::string ref = d.path() + "/ref";
  if (o.in_place) write_bytes(ref, image_to_fix());
  if (o.other == Other::key) write_bytes(d.other, read_bytes(shared().key));
  CommandResult r = run_limited(d.command(o, ref), 022);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<u8> bytes;
  if (r.status == 0) bytes = read_bytes(ref);
  unlink(ref.c_str());
  unlink(d.other.c_str());
  return bytes;
}

// What stands in the row's folder after a run: the names given, "tmp" and
// the second output (a FIFO, a key, or a file the tool made), nothing else,
// and nothing left in tmp.
void expect_only(const ToolOutput& o, const RowDir& d,
                 std::vector<std::string> names, bool succeeded) {
  names.push_back("tmp");
  if (o.other == Other::fifo || o.other == Other::key ||
      (o.other == Other::file && succeeded))
    names.push_back("other");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(d.path()), names);
  EXPECT_EQ(names_in(d.tmp), std::vector<std::string>{});
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The test's own device node: major 1, minor 3, the system's null device.
bool make_null_node(const std::string& path, std::string* why) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    *why = std::string("cannot make a device node: ") + std::strerror(errno);
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *why =
        std::string("cannot open a device node here: ") + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

TEST(ToolOutput, CharacterDeviceIsWrittenThrough) {
  ASSERT_EQ(shared().error, "");
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  for (const ToolOutput& o : tool_outputs()) {
    if (o.in_place) continue;  // --fix-checksum reads its file first
    SCOPED_TRACE(o.name);
    const RowDir d("device");
    const std::string node = d.path() + "/null";
    std::string why;
    if (!make_null_node(node, &why)) GTEST_SKIP() << why;
    const OtherOutput other(o, d);
    CommandResult r = run_limited(d.command(o, node), 022);
    EXPECT_EQ(r.status, 0) << r.output;
    const struct stat st = lstat_of(node);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    expect_only(o, d, {"null"}, true);
  }
  // One device takes all of payload_pack's outputs.
  const RowDir d("device_outputs");
  const std::string node = d.path() + "/null";
  std::string why;
  ASSERT_TRUE(make_null_node(node, &why)) << why;
  CommandResult r = run_limited(
      std::string(PAYLOAD_PACK) + " --core " KERNEL_CORE_PATH " --out " + node +
          " --asm " + node + " --header " + node + " --inflated " + node,
      022);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(S_ISCHR(lstat_of(node).st_mode));
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"null", "tmp"}));
}

// A FIFO, and a pipe of the test's own through the system's link to it. An
// output larger than the pipe holds, to a reader that reads one byte and
// goes away: "Broken pipe", and nothing left.
TEST(ToolOutput, FifoIsWrittenThroughToItsReader) {
  ASSERT_EQ(shared().error, "");
  for (const ToolOutput& o : tool_outputs()) {
    if (o.in_place) continue;
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(o.name + (pipe ? ", a pipe" : ", a FIFO"));
      const RowDir d("fifo");
      const std::vector<u8> want = reference_bytes(o, d);
      FifoReader reader =
          pipe ? FifoReader(FifoReader::Pipe{}) : FifoReader(d.out);
      ASSERT_TRUE(reader.ready());
      const OtherOutput other(o, d);
      CommandResult r = run_limited(d.command(o, reader.where()), 022);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(same_output(o, reader.finish(), want))
          << reader.finish().size() << " bytes read";
      if (!pipe) {
        EXPECT_TRUE(S_ISFIFO(lstat_of(d.out).st_mode));
      }
      expect_only(o, d, pipe ? std::vector<std::string>{} : std::vector{"out"s},
                  true);
    }
    const RowDir d("fifo_closed");
    const std::vector<u8> want = reference_bytes(o, d);
    FifoReader reader(d.out, 1);
    ASSERT_TRUE(reader.ready());
    if (want.size() <= reader.capacity() + 1) continue;
    SCOPED_TRACE(o.name + ", a reader that reads one byte");
    const OtherOutput other(o, d);
    CommandResult r = run_limited(d.command(o, d.out), 022);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(d.out + ": Broken pipe"), std::string::npos)
        << r.output;
    EXPECT_EQ(reader.finish().size(), 1u);
    expect_only(o, d, {"out"}, false);
  }
}

// A link to a file, one to nothing (which the output then makes), and a
// chain of as many links as the system follows.
TEST(ToolOutput, SymlinkIsFollowed) {
  ASSERT_EQ(shared().error, "");
  enum { to_file, to_nothing, chain };
  for (const ToolOutput& o : tool_outputs())
    for (const int kind : {to_file, to_nothing, chain}) {
      if (kind == to_nothing && o.in_place) continue;
      SCOPED_TRACE(o.name + (kind == to_file      ? ", a link to a file"
                             : kind == to_nothing ? ", a link to nothing"
                                                  : ", 40 links"));
      const RowDir d("symlink");
      const std::vector<u8> want = reference_bytes(o, d);
      const std::string real = d.path() + "/real";
      const std::vector<u8> earlier = earlier_output(o);
      if (kind != to_nothing) write_bytes(real, earlier);
      std::vector<std::string> names = {"out", "real"};
      std::string to = "real";
      if (kind == chain)
        for (int i = 1; i < 40; ++i) {
          std::string link = "l";  // appended: GCC 12 -O2 -Wrestrict
          link += std::to_string(i);
          ASSERT_EQ(symlink(to.c_str(), (d.path() + "/" + link).c_str()), 0);
          names.push_back(link);
          to = link;
        }
      ASSERT_EQ(symlink(to.c_str(), d.out.c_str()), 0);
      const OtherOutput other(o, d);
      CommandResult r = run_limited(d.command(o, d.out), 022);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(S_ISLNK(lstat_of(d.out).st_mode));
      char target[16] = {};
      EXPECT_EQ(readlink(d.out.c_str(), target, sizeof target - 1),
                static_cast<ssize_t>(to.size()));
      EXPECT_EQ(std::string(target), to);
      EXPECT_TRUE(S_ISREG(lstat_of(real).st_mode));
      if (S_ISREG(lstat_of(real).st_mode)) {
        if (o.kept && kind != to_nothing) {
          EXPECT_TRUE(read_bytes(real) == earlier);
        } else {
          EXPECT_TRUE(same_output(o, read_bytes(real), want));
        }
      }
      expect_only(o, d, names, true);
    }
}

TEST(ToolOutput, UsersOwnTmpFileStaysUntouched) {
  ASSERT_EQ(shared().error, "");
  for (const ToolOutput& o : tool_outputs()) {
    SCOPED_TRACE(o.name);
    const RowDir d("users_tmp");
    const std::vector<u8> want = reference_bytes(o, d);
    if (o.in_place) write_bytes(d.out, image_to_fix());
    const std::vector<u8> mine = text_bytes("the user's own file\n");
    write_bytes(d.out + ".tmp", mine);
    const OtherOutput other(o, d);
    CommandResult r = run_limited(d.command(o, d.out), 022);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(same_output(o, read_bytes(d.out), want));
    EXPECT_TRUE(read_bytes(d.out + ".tmp") == mine);
    expect_only(o, d, {"out", "out.tmp"}, true);
  }
}

// The write fails at the limit; the earlier file is as it was (a key or a
// certificate, never replaced, is not there and stays so), and no
// temporary file stays: with SIGXFSZ ignored, and at its default, which
// the tool holds off itself. sbsign, which writes the signed image, says
// how it failed.
TEST(ToolOutput, FailedWriteKeepsTheEarlierFile) {
  ASSERT_EQ(shared().error, "");
  for (const bool xfsz_default : {false, true})
    for (const ToolOutput& o : tool_outputs()) {
      SCOPED_TRACE(o.name + (xfsz_default ? ", SIGXFSZ at its default" : ""));
      const RowDir d("file_size_limit");
      const std::vector<u8> earlier = earlier_output(o);
      if (!o.kept) write_bytes(d.out, earlier);
      const OtherOutput other(o, d);
      CommandResult r = run_limited(d.command(o, d.out), 022, 8, !xfsz_default);
      EXPECT_EQ(r.status, 1) << r.output;
      const std::string why =
          o.sbsign ? "image_sign: sbsign failed (" : d.out + ": File too large";
      EXPECT_NE(r.output.find(why), std::string::npos) << r.output;
      if (o.kept) {
        EXPECT_FALSE(exists(d.out));
      } else {
        EXPECT_TRUE(read_bytes(d.out) == earlier);
      }
      expect_only(o, d,
                  o.kept ? std::vector<std::string>{} : std::vector{"out"s},
                  false);
    }
}

// A directory, a socket or a link to itself at an output path is refused,
// and stays.
TEST(ToolOutput, OtherKindsAreRefused) {
  ASSERT_EQ(shared().error, "");
  for (const ToolOutput& o : tool_outputs()) {
    if (o.in_place) continue;  // refused as an input (ToolUsage)
    SCOPED_TRACE(o.name);
    {
      const RowDir d("directory");
      ASSERT_EQ(mkdir(d.out.c_str(), 0700), 0);
      CommandResult r = run_limited(d.command(o, d.out), 022);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(d.out + ": Is a directory"), std::string::npos)
          << r.output;
      EXPECT_TRUE(S_ISDIR(lstat_of(d.out).st_mode));
      EXPECT_EQ(names_in(d.out), std::vector<std::string>{});
      EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"out", "tmp"}));
    }
    {
      const RowDir d("socket");
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(d.out.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, d.out.c_str(), d.out.size());
      ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      CommandResult r = run_limited(d.command(o, d.out), 022);
      close(s);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(d.out + ": not a regular file, a character "
                                      "device or a FIFO"),
                std::string::npos)
          << r.output;
      EXPECT_TRUE(S_ISSOCK(lstat_of(d.out).st_mode));
      EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"out", "tmp"}));
    }
    {
      const RowDir d("self_link");
      ASSERT_EQ(symlink("out", d.out.c_str()), 0);
      CommandResult r = run_limited(d.command(o, d.out), 022);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(d.out + ": Too many levels of symbolic links"),
                std::string::npos)
          << r.output;
      char target[8] = {};
      EXPECT_EQ(readlink(d.out.c_str(), target, sizeof target - 1), 3);
      EXPECT_STREQ(target, "out");
      EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"out", "tmp"}));
    }
  }
}

// A new file gets 0666 less the umask, a private key file 0600 whatever the
// umask; a file replaced keeps its mode, whatever the umask, and as root its
// owner; a key or a certificate there is kept as it is. A new file of the
// longest name a file may have is written, and nothing else is left.
TEST(ToolOutput, FileModes) {
  ASSERT_EQ(shared().error, "");
  const struct { mode_t mask, earlier; } rows[] = {{0, 0640}, {0277, 0600}};
  const bool root = geteuid() == 0;
  for (const auto& row : rows)
    for (const ToolOutput& o : tool_outputs()) {
      SCOPED_TRACE(o.name + ", umask 0" + std::to_string(row.mask / 64) +
                   std::to_string(row.mask / 8 % 8) +
                   std::to_string(row.mask % 8));
      const mode_t made = o.private_key ? 0600 : 0666 & ~row.mask;
      if (!o.in_place) {
        const RowDir d("new_file_mode");
        const std::string longest(NAME_MAX, 'n');
        const OtherOutput other(o, d);
        CommandResult r =
            run_limited(d.command(o, d.path() + "/" + longest), row.mask);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(lstat_of(d.path() + "/" + longest).st_mode & 07777, made);
        expect_only(o, d, {longest}, true);
      }
      const RowDir d("kept_mode");
      const std::vector<u8> earlier = earlier_output(o);
      write_bytes(d.out, earlier);
      ASSERT_EQ(chmod(d.out.c_str(), row.earlier), 0);
      if (root) {
        ASSERT_EQ(chown(d.out.c_str(), 1234, 1234), 0);
      }
      const OtherOutput other(o, d);
      CommandResult r = run_limited(d.command(o, d.out), row.mask);
      EXPECT_EQ(r.status, 0) << r.output;
      const struct stat st = lstat_of(d.out);
      EXPECT_EQ(st.st_mode & 07777, row.earlier);
      if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 1234u);
      }
      if (o.kept) {
        EXPECT_TRUE(read_bytes(d.out) == earlier);
      }
      expect_only(o, d, {"out"}, true);
    }
}

// A run that must fail: its command, the message it gives, and the file
// size limit it runs under.
struct FailingRow {
  std::string command, message;
  rlim_t file_size = RLIM_INFINITY;
};

// Each row run in `d`: exit status 1, the message, and every name in d and
// every regular file's bytes as they were.
void expect_each_fails_leaving_all(const std::string& d,
                                   std::span<const FailingRow> rows) {
  const std::vector<std::string> names = names_in(d);
  std::map<std::string, std::vector<u8>> before;
  for (const std::string& n : names)
    if (S_ISREG(lstat_of(d + "/" + n).st_mode))
      before[n] = read_bytes(d + "/" + n);
  for (const FailingRow& row : rows) {
    SCOPED_TRACE(row.command);
    CommandResult r = run_limited(row.command, 022, row.file_size);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(row.message), std::string::npos) << r.output;
    EXPECT_EQ(names_in(d), names);
    for (const auto& [n, bytes] : before)
      EXPECT_TRUE(read_bytes(d + "/" + n) == bytes) << n << " changed";
  }
}

// An output that is an input or another output: refused, naming both, and
// every file as it was; a row that waits on the FIFO fails within
// kToolSeconds.
TEST(ToolOutput, OutputThatIsAnInputOrAnotherOutputIsRefused) {
  ASSERT_EQ(shared().error, "");
  const ScratchDir scratch(temp_dir("tool_output_same_file"));
  const std::string& d = scratch.path;
  const std::string core = d + "/c.elf", x = d + "/x", setup = d + "/setup",
                    img = d + "/img", obj = d + "/d.o", map = d + "/map",
                    key = d + "/key.pem";
  write_bytes(core, read_bytes(KERNEL_CORE_PATH));
  write_bytes(x, text_bytes("x\n"));
  write_bytes(setup, read_bytes(SETUP_BIN));
  write_bytes(img, read_bytes(shared().image));
  write_bytes(obj, read_bytes(MODULE_OBJECT));
  write_bytes(map, read_bytes(INAT_MAP_PATH));
  write_bytes(key, read_bytes(shared().key));
  ASSERT_EQ(symlink("c.elf", (d + "/c.link").c_str()), 0);
  ASSERT_EQ(link(core.c_str(), (d + "/c.hard").c_str()), 0);
  ASSERT_EQ(link(x.c_str(), (d + "/x.hard").c_str()), 0);
  ASSERT_EQ(symlink("y", (d + "/y.link").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  const std::string pack = std::string(PAYLOAD_PACK) + " --core " + core;
  const std::string build = std::string(IMAGE_BUILD) + " --setup " + setup +
                            " --stub " BOOTSTUB_ELF " --version-text v";
  const std::string sign =
      std::string(IMAGE_SIGN) + " --cert " + shared().cert + " --in " + img;
  const std::string fin = std::string(MODFINAL) +
                          " finalise --name dummy --imports " +
                          KMOD_INTERFACE_LIST + " --key " + shared().key +
                          " --cert " + shared().cert;
  const FailingRow rows[] = {
      {pack + " --out " + core,
       "--out " + core + " is the same file as --core"},
      {pack + " --out " + d + "/c.link",
       "--out " + d + "/c.link is the same file as --core " + core},
      {pack + " --out " + d + "/c.hard",
       "--out " + d + "/c.hard is the same file as --core " + core},
      {pack + " --out " + d + "/./c.elf",
       "--out " + d + "/./c.elf is the same file as --core " + core},
      {pack + " --out " + x + " --asm " + x,
       "--asm " + x + " is the same file as --out " + x},
      {pack + " --out " + d + "/y --header " + d + "/y.link",
       "--header " + d + "/y.link is the same file as --out " + d + "/y"},
      {pack + " --out " + d + "/m --header " + d + "/./m",
       "--header " + d + "/./m is the same file as --out " + d + "/m"},
      {pack + " --out " + x + " --inflated " + d + "/x.hard",
       "--inflated " + d + "/x.hard is the same file as --out " + x},
      {pack + " --out " + d + "/fifo --asm " + d + "/fifo",
       "--asm " + d + "/fifo is the same file as --out " + d + "/fifo"},
      {build + " --out " + x + " --facts " + x,
       "--facts " + x + " is the same file as --out " + x},
      {build + " --out " + setup,
       "--out " + setup + " is the same file as --setup " + setup},
      {sign + " --key " + shared().key + " --out " + img,
       "--out " + img + " is the same file as --in " + img},
      {sign + " --key " + key + " --out " + key,
       "--out " + key + " is the same file as --key " + key},
      {fin + " --in " + obj + " --out " + obj,
       "--out " + obj + " is the same file as --in " + obj},
      {fin + " --in " + obj + " --out " + x + " --exports-out " + x,
       "--out " + x + " is the same file as --exports-out " + x},
      {std::string(MODFINAL) + " genkey --key " + x + " --cert " + x,
       "--key " + x + " is the same file as --cert " + x},
      {std::string(INAT_GEN) + " " + map + " " + map,
       "OUT.cpp " + map + " is the same file as MAP.txt " + map},
  };
  expect_each_fails_leaving_all(d, rows);
}

// A run whose later output fails (a directory that is not there, a file
// size limit that the payload fits exactly and the inflated payload does
// not, a payload path the assembly cannot name, a FIFO's reader given
// nothing before the others are complete): every output as it was, no key
// without its certificate.
TEST(ToolOutput, FailureLeavesEveryOutputAsItWas) {
  ASSERT_EQ(shared().error, "");
  const ScratchDir scratch(temp_dir("tool_output_failure"));
  const std::string& d = scratch.path;
  const std::string x = d + "/x", nodir = d + "/nodir";
  write_bytes(x, text_bytes("an earlier output\n"));
  const std::string pack =
      std::string(PAYLOAD_PACK) + " --core " KERNEL_CORE_PATH;
  CommandResult r = run_limited(pack + " --out " + d + "/p.gz", 022);
  ASSERT_EQ(r.status, 0) << r.output;
  const rlim_t payload_size = read_bytes(d + "/p.gz").size();
  unlink((d + "/p.gz").c_str());
  FifoReader reader(d + "/fifo");
  ASSERT_TRUE(reader.ready());
  const std::string fin = std::string(MODFINAL) +
                          " finalise --name dummy --in " MODULE_OBJECT
                          " --imports " KMOD_INTERFACE_LIST " --key " +
                          shared().key + " --cert " + shared().cert;
  const FailingRow rows[] = {
      {pack + " --out " + x + " --header " + nodir + "/x.h",
       "payload_pack: " + nodir + "/x.h: No such file or directory"},
      {pack + " --out " + x + " --inflated " + d + "/inflated",
       "payload_pack: " + d + "/inflated: File too large", payload_size},
      {pack + " --out '" + d + "/q\"p.gz' --asm " + d + "/p.S",
       "payload_pack: --out " + d +
           "/q\"p.gz: --asm's .incbin cannot name a path that holds a \""},
      {pack + " --out " + d + "/fifo --header " + nodir + "/x.h",
       "payload_pack: " + nodir + "/x.h: No such file or directory"},
      {std::string(IMAGE_BUILD) +
           " --setup " SETUP_BIN " --stub " BOOTSTUB_ELF
           " --version-text v --out " +
           x + " --facts " + nodir + "/f",
       "image_build: " + nodir + "/f: No such file or directory"},
      {fin + " --out " + x + " --exports-out " + nodir + "/e",
       "modfinal: " + nodir + "/e: No such file or directory"},
      {std::string(MODFINAL) + " genkey --key " + d + "/k.pem --cert " + nodir +
           "/c.pem",
       "modfinal: " + nodir + "/c.pem: No such file or directory"},
  };
  expect_each_fails_leaving_all(d, rows);
  EXPECT_EQ(reader.finish().size(), 0u);
}

// The public key a PEM file holds (a key, or a certificate's), as openssl
// prints it.
std::string public_key(const std::string& pem, bool certificate) {
  const CommandResult r = run(
      std::string(TEST_PROGRAM_OPENSSL) +
      (certificate ? " x509 -noout -pubkey -in " : " pkey -pubout -in ") + pem);
  return r.status == 0 ? r.output : "openssl failed: " + r.output;
}

// genkey makes what is missing of a key and its certificate, and never
// replaces a key: nothing there gets both, a key alone gets a certificate
// for it, both there are kept, and a certificate alone is refused, naming
// it, with nothing made.
TEST(ToolOutput, GenkeyNeverReplacesAKey) {
  ASSERT_EQ(shared().error, "");
  const struct {
    bool key, cert;
  } rows[] = {{false, false}, {true, false}, {true, true}, {false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key ? "a key" : "no key") +
                 (row.cert ? ", a certificate" : ", no certificate"));
    const ScratchDir scratch(temp_dir("tool_output_genkey"));
    const std::string key = scratch.path + "/k.pem",
                      cert = scratch.path + "/c.pem";
    std::vector<std::string> names;
    if (row.key) {
      write_bytes(key, read_bytes(shared().key));
      names.push_back("k.pem");
    }
    if (row.cert) {
      write_bytes(cert, read_bytes(shared().cert));
      names.push_back("c.pem");
    }
    const bool refused = row.cert && !row.key;
    CommandResult r = run_limited(
        std::string(MODFINAL) + " genkey --key " + key + " --cert " + cert,
        022);
    EXPECT_EQ(r.status, refused ? 1 : 0) << r.output;
    if (refused) {
      EXPECT_NE(
          r.output.find("modfinal: " + cert + " exists without its key " + key),
          std::string::npos)
          << r.output;
    } else {
      if (!row.key) names.push_back("k.pem");
      if (!row.cert) names.push_back("c.pem");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(scratch.path), names);
    if (row.key) {
      EXPECT_TRUE(read_bytes(key) == read_bytes(shared().key));
    }
    if (row.cert) {
      EXPECT_TRUE(read_bytes(cert) == read_bytes(shared().cert));
    }
    if (!refused) {
      EXPECT_EQ(public_key(cert, true), public_key(key, false));
    }
  }
}

// A tool started in the background with its own process group, to be
// stopped by a signal: the shell that starts it is replaced by the command,
// a program (env ... TOOL ...) of the same process.
class Started {
 public:
  explicit Started(const std::string& command) {
    const auto [pid, out] = testsupport::start_shell("exec " + command, [] {
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    });
    pid_ = pid;
    out_ = out;
  }
  ~Started() {
    if (pid_ > 0 && !ended_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  bool started() const { return pid_ > 0; }
  // Sends `sig` to the tool and waits for it to end, at most `seconds`:
  // the wait status, or -1 when it did not end (it is then killed with its
  // group). What it printed goes to *output.
  int stop(int sig, int seconds, std::string* output) {
    kill(pid_, sig);
    int status = -1;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status = -1;
        break;
      }
      usleep(10000);
    }
    ended_ = true;
    fcntl(out_, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;)
      output->append(buf, static_cast<size_t>(n));
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
};

// Waits at most kToolSeconds for `ready` to hold.
bool wait_for(const std::function<bool()>& ready) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kToolSeconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(10000);
  }
  return true;
}

// SIGINT, SIGTERM or SIGHUP while a tool writes (its temporary files made,
// it waits on a FIFO no one reads, or on a slow sbsign): the tool ends by
// that signal, within seconds, and every temporary file is gone: the one
// beside a regular output (genkey's holds the key), image_sign's scratch
// file beside --out or in TMPDIR; sbsign is ended too.
TEST(ToolOutput, SignalLeavesNoTemporaryFile) {
  ASSERT_EQ(shared().error, "");
  const ScratchDir scratch(temp_dir("tool_output_slow_sbsign"));
  // A slow sbsign: it tells its process id, then waits.
  const std::string bin = scratch.path + "/bin", mark = scratch.path + "/pid";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  write_bytes(bin + "/sbsign",
              text_bytes("#!/bin/sh\necho $$ >" + mark + ".new && mv " + mark +
                         ".new " + mark + "\nexec sleep 60\n"));
  ASSERT_EQ(chmod((bin + "/sbsign").c_str(), 0700), 0);
  const std::string sign = "PATH=" + bin + ":$PATH " IMAGE_SIGN " --key " +
                           shared().key + " --cert " + shared().cert +
                           " --in " + shared().image + " --out ";
  const std::string pack =
      std::string(PAYLOAD_PACK) + " --core " KERNEL_CORE_PATH;
  const std::string fin = std::string(MODFINAL) +
                          " finalise --name dummy --in " MODULE_OBJECT
                          " --imports " KMOD_INTERFACE_LIST " --key " +
                          shared().key + " --cert " + shared().cert;
  struct Row {
    std::string name;
    std::function<std::string(const std::string& dir)> command;
    bool sbsign = false;  // waits on sbsign, not on the FIFO
  };
  const Row rows[] = {
      {"payload_pack",
       [&](const std::string& d) {
         return pack + " --out " + d + "/good.gz --asm " + d + "/fifo";
       }},
      {"image_build",
       [&](const std::string& d) {
         return std::string(IMAGE_BUILD) +
                " --setup " SETUP_BIN " --stub " BOOTSTUB_ELF
                " --version-text v --out " +
                d + "/img --facts " + d + "/fifo";
       }},
      {"modfinal finalise",
       [&](const std::string& d) {
         return fin + " --out " + d + "/m.ko --exports-out " + d + "/fifo";
       }},
      {"modfinal genkey",
       [&](const std::string& d) {
         return std::string(MODFINAL) + " genkey --key " + d +
                "/k.pem --cert " + d + "/fifo";
       }},
      {"image_sign, --out a file",
       [&](const std::string& d) { return sign + d + "/signed.efi"; }, true},
      {"image_sign, --out a FIFO",
       [&](const std::string& d) { return sign + d + "/fifo"; }, true},
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + ", " + strsignal(sig));
      const RowDir d("signal_row");
      ASSERT_EQ(mkfifo((d.path() + "/fifo").c_str(), 0600), 0);
      unlink(mark.c_str());
      const std::vector<std::string> names = names_in(d.path());
      Started tool("env TMPDIR=" + d.tmp + " " + row.command(d.path()));
      ASSERT_TRUE(tool.started());
      // The temporary files are made before the tool waits.
      EXPECT_TRUE(wait_for([&] {
        if (row.sbsign) return exists(mark);
        for (const std::string& n : names_in(d.path()))
          if (n[0] == '.') return true;
        return false;
      }));
      usleep(100000);
      std::string output;
      const int status = tool.stop(sig, kToolSeconds, &output);
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) &&
                  WTERMSIG(status) == sig)
          << "wait status " << status << ": " << output;
      EXPECT_EQ(names_in(d.path()), names);
      EXPECT_EQ(names_in(d.tmp), std::vector<std::string>{});
      if (row.sbsign && exists(mark)) {
        const pid_t sbsign = std::stoi(text_of(read_bytes(mark)));
        const bool alive = kill(sbsign, 0) == 0;
        EXPECT_FALSE(alive) << "sbsign still runs";
        if (alive) kill(sbsign, SIGKILL);
      }
    }
}

// Run as a user the file permissions bind (as root, under setpriv as uid
// and gid 65534, or, where that user cannot reach the build tree, as root
// without the capabilities that override file permissions): a writable file
// in a directory that user may not write is not replaced, and the message
// names the directory; a FIFO there is written through (image_sign's
// scratch file goes to TMPDIR).
TEST(ToolOutput, DirectoryTheUserMayNotWrite) {
  ASSERT_EQ(shared().error, "");
  const std::string reach =
      std::string("test -x ") + PAYLOAD_PACK +
      " -a -x " IMAGE_BUILD " -a -x " IMAGE_SIGN " -a -x " MODFINAL
      " -a -x " INAT_GEN " -a -r " KERNEL_CORE_PATH " -a -r " SETUP_BIN
      " -a -r " BOOTSTUB_ELF " -a -r " MODULE_OBJECT
      " -a -r " KMOD_INTERFACE_LIST " -a -r " INAT_MAP_PATH " -a -r " +
      shared().key;
  std::string as;  // what a command line starts with to run so bound
  if (geteuid() == 0) {
    const std::string setpriv = std::string(TEST_PROGRAM_SETPRIV) + " ";
    const std::string nobody = setpriv +
                               "--reuid=65534 --regid=65534 --clear-groups ",
                      no_override =
                          setpriv +
                          "--inh-caps=-dac_override,-dac_read_search"
                          " --bounding-set=-dac_override,-dac_read_search ";
    for (const std::string& prefix : {nobody, no_override})
      if (run(prefix + "/bin/sh -c '" + reach + "'").status == 0) {
        as = prefix;
        break;
      }
    if (as.empty())
      GTEST_SKIP() << "neither uid 65534 nor root without the capabilities "
                      "that override file permissions can run the tools here";
  }
  auto unprivileged = [&](const std::string& command) {
    return as.empty() ? command : as + "/bin/sh -c '" + command + "'";
  };
  for (const ToolOutput& o : tool_outputs()) {
    SCOPED_TRACE(o.name);
    ASSERT_EQ(o.command("OUT", "OTHER").find('\''), std::string::npos);
    const RowDir d("unwritable_dir");
    const std::string ro = d.path() + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0777), 0);
    for (const std::string& p : {d.path(), d.tmp, ro})
      ASSERT_EQ(chmod(p.c_str(), 0777), 0);
    const std::vector<u8> want = reference_bytes(o, d);
    // A key or a certificate there is kept, never replaced.
    if (!o.kept) {
      const std::string out = ro + "/out";
      const std::vector<u8> earlier = earlier_output(o);
      write_bytes(out, earlier);
      ASSERT_EQ(chmod(out.c_str(), 0666), 0);
      ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
      const OtherOutput other(o, d);
      if (o.other == Other::fifo) chmod(d.other.c_str(), 0666);
      CommandResult r = run_limited(unprivileged(d.command(o, out)), 022);
      EXPECT_EQ(r.status, 1) << r.output;
      const std::string why =
          o.sbsign ? out + ": cannot make a temporary file in " + ro
                   : out +
                         ": cannot make the new file that replaces it whole "
                         "in " +
                         ro;
      EXPECT_NE(r.output.find(why + ": Permission denied"), std::string::npos)
          << r.output;
      EXPECT_TRUE(read_bytes(out) == earlier);
      EXPECT_EQ(names_in(ro), std::vector<std::string>{"out"});
      expect_only(o, d, {"ro"}, false);
      ASSERT_EQ(chmod(ro.c_str(), 0777), 0);
      unlink(out.c_str());
    }
    if (o.in_place) continue;
    const std::string fifo = ro + "/fifo";
    FifoReader reader(fifo);
    ASSERT_TRUE(reader.ready());
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    const OtherOutput other(o, d);
    if (o.other == Other::fifo) chmod(d.other.c_str(), 0666);
    if (o.other == Other::key) chmod(d.other.c_str(), 0644);
    CommandResult r = run_limited(unprivileged(d.command(o, fifo)), 022);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(same_output(o, reader.finish(), want));
    EXPECT_EQ(names_in(ro), std::vector<std::string>{"fifo"});
    expect_only(o, d, {"ro"}, true);
    chmod(ro.c_str(), 0777);
  }
}

}  // namespace
