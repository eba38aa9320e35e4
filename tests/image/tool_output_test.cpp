// Where the tools write, for every output of every tool: a character device
// or a FIFO at the path is written through, a symlink is followed, a
// regular file is replaced whole or not at all (under a file size limit the
// earlier file stays byte for byte, and the message names the path and the
// system's reason), a directory or a socket is refused; no file but the
// outputs is made, changed or removed, a user's own PATH.tmp included; a new
// file gets 0666 less the umask, a replaced one keeps its mode, a private
// key is made with mode 0600. An output that is the same file as an input or
// as another output is refused before anything is written.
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
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image_test_support.h"
#include "test_programs.h"

using namespace imagetest;

namespace {

// The inputs the rows share: a key and a certificate for image_sign and
// modfinal, the unsigned image and the image signed with them.
struct SharedInputs {
  std::string key, cert, image, signed_image, error;
};

const SharedInputs& shared() {
  static const ScratchDir scratch(temp_dir("tool_output_inputs"));
  static const SharedInputs in = [] {
    SharedInputs s;
    const std::string& d = scratch.path;
    s.key = d + "/key.pem";
    s.cert = d + "/cert.pem";
    s.image = d + "/image.efi";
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

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Runs a shell command line as a child with its own umask and a file size
// limit (SIGXFSZ ignored, so that a write past the limit fails with EFBIG).
CommandResult run_limited(const std::string& command, mode_t mask,
                          rlim_t file_size = RLIM_INFINITY) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    umask(mask);
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {file_size, file_size};
    setrlimit(RLIMIT_FSIZE, &limit);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, output};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A FIFO with a reader that collects what is written to it. The test holds
// a write end of its own until finish(), so that the reader sees the end of
// the data only after the tool has ended, whether it wrote or not.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    hold_fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (read_fd_ < 0 || hold_fd_ < 0) return;
    fcntl(read_fd_, F_SETFL, 0);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes_.insert(bytes_.end(), buf, buf + n);
      }
    });
  }
  ~FifoReader() {
    finish();
    if (read_fd_ >= 0) close(read_fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  bool ready() const { return thread_.joinable(); }
  // What was written, once the tool has ended.
  const std::vector<u8>& finish() {
    if (hold_fd_ >= 0) close(hold_fd_);
    hold_fd_ = -1;
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  int read_fd_ = -1, hold_fd_ = -1;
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
// with a reader (so that no file size limit stops it), or a new file
// (genkey, which writes nothing when both its files exist).
enum class Other { none, fifo, file };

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
      {"image_sign --out",
       [=](S p, S) {
         return std::string(IMAGE_SIGN) + " --key " + in.key + " --cert " +
                in.cert + " --in " + in.image + " --out " + p;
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
       Other::file, Compare::pem, false, true},
      {"modfinal genkey --cert",
       [=](S p, S o) { return gen + " --key " + o + " --cert " + p; },
       Other::file, Compare::pem},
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

// The earlier good output at a path: one the tool does not write again.
std::vector<u8> earlier_output(const ToolOutput& o) {
  return o.in_place ? image_to_fix() : text_bytes("an earlier output\n");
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
    return "TMPDIR=" + tmp + " " + o.command(at, other);
  }
};

// The bytes the output gets when written to a plain new file, the second
// output to a plain file too; both removed again.
std::vector<u8> reference_bytes(const ToolOutput& o, const RowDir& d) {
  const std::string ref = d.path() + "/ref";
  if (o.in_place) write_bytes(ref, image_to_fix());
  CommandResult r = run_limited(d.command(o, ref), 022);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<u8> bytes;
  if (r.status == 0) bytes = read_bytes(ref);
  unlink(ref.c_str());
  unlink(d.other.c_str());
  return bytes;
}

// What stands in the row's folder after a run: the names given, "tmp" and
// the second output (a FIFO, or a file the tool made), nothing else, and
// nothing left in tmp.
void expect_only(const ToolOutput& o, const RowDir& d,
                 std::vector<std::string> names, bool succeeded) {
  names.push_back("tmp");
  if (o.other == Other::fifo || (o.other == Other::file && succeeded))
    names.push_back("other");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(d.path()), names);
  EXPECT_EQ(names_in(d.tmp), std::vector<std::string>{});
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
    const FifoReader other(o.other == Other::fifo ? d.other : "");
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

TEST(ToolOutput, FifoIsWrittenThroughToItsReader) {
  ASSERT_EQ(shared().error, "");
  for (const ToolOutput& o : tool_outputs()) {
    if (o.in_place) continue;
    SCOPED_TRACE(o.name);
    const RowDir d("fifo");
    const std::vector<u8> want = reference_bytes(o, d);
    FifoReader reader(d.out);
    ASSERT_TRUE(reader.ready());
    const FifoReader other(o.other == Other::fifo ? d.other : "");
    CommandResult r = run_limited(d.command(o, d.out), 022);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(same_output(o, reader.finish(), want))
        << reader.finish().size() << " bytes read";
    EXPECT_TRUE(S_ISFIFO(lstat_of(d.out).st_mode));
    expect_only(o, d, {"out"}, true);
  }
}

// A link to a file, and one to nothing, which the output then makes.
TEST(ToolOutput, SymlinkIsFollowed) {
  ASSERT_EQ(shared().error, "");
  for (const ToolOutput& o : tool_outputs())
    for (const bool dangling : {false, true}) {
      if (dangling && o.in_place) continue;
      SCOPED_TRACE(o.name + (dangling ? ", a link to nothing" : ""));
      const RowDir d("symlink");
      const std::vector<u8> want = reference_bytes(o, d);
      const std::string real = d.path() + "/real";
      if (!dangling) write_bytes(real, earlier_output(o));
      ASSERT_EQ(symlink("real", d.out.c_str()), 0);
      const FifoReader other(o.other == Other::fifo ? d.other : "");
      CommandResult r = run_limited(d.command(o, d.out), 022);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(S_ISLNK(lstat_of(d.out).st_mode));
      char target[16] = {};
      EXPECT_EQ(readlink(d.out.c_str(), target, sizeof target - 1), 4);
      EXPECT_STREQ(target, "real");
      EXPECT_TRUE(S_ISREG(lstat_of(real).st_mode));
      if (S_ISREG(lstat_of(real).st_mode)) {
        EXPECT_TRUE(same_output(o, read_bytes(real), want));
      }
      expect_only(o, d, {"out", "real"}, true);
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
    const FifoReader other(o.other == Other::fifo ? d.other : "");
    CommandResult r = run_limited(d.command(o, d.out), 022);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(same_output(o, read_bytes(d.out), want));
    EXPECT_TRUE(read_bytes(d.out + ".tmp") == mine);
    expect_only(o, d, {"out", "out.tmp"}, true);
  }
}

// The write fails at the limit; the earlier file is as it was, and no
// temporary file stays.
TEST(ToolOutput, FailedWriteKeepsTheEarlierFile) {
  ASSERT_EQ(shared().error, "");
  for (const ToolOutput& o : tool_outputs()) {
    // genkey writes nothing when both files exist, and writes the key
    // first: its --key row holds the rule for both.
    if (o.name == "modfinal genkey --cert") continue;
    SCOPED_TRACE(o.name);
    const RowDir d("file_size_limit");
    const std::vector<u8> earlier = earlier_output(o);
    write_bytes(d.out, earlier);
    const FifoReader other(o.other == Other::fifo ? d.other : "");
    CommandResult r = run_limited(d.command(o, d.out), 022, 8);
    EXPECT_EQ(r.status, 1) << r.output;
    if (!o.sbsign) {
      EXPECT_NE(r.output.find(d.out + ": File too large"), std::string::npos)
          << r.output;
    }
    EXPECT_TRUE(read_bytes(d.out) == earlier);
    expect_only(o, d, {"out"}, false);
  }
}

// A directory or a socket at an output path is refused, and stays.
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
  }
}

// A new file gets 0666 less the umask (the run's is 0), a file replaced
// keeps its mode, and a private key file is 0600 whatever the umask, made
// so from the start (a temporary file is created with mode 0600).
TEST(ToolOutput, FileModes) {
  ASSERT_EQ(shared().error, "");
  for (const ToolOutput& o : tool_outputs()) {
    SCOPED_TRACE(o.name);
    const mode_t made = o.private_key ? 0600 : 0666;
    const mode_t earlier = o.private_key ? 0644 : 0640;
    const mode_t kept = o.private_key ? 0600 : 0640;
    if (!o.in_place) {
      const RowDir d("new_file_mode");
      CommandResult r = run_limited(d.command(o, d.out), 0);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(lstat_of(d.out).st_mode & 07777, made);
    }
    const RowDir d("kept_mode");
    write_bytes(d.out, earlier_output(o));
    ASSERT_EQ(chmod(d.out.c_str(), earlier), 0);
    const FifoReader other(o.other == Other::fifo ? d.other : "");
    CommandResult r = run_limited(d.command(o, d.out), 0);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(lstat_of(d.out).st_mode & 07777, kept);
    expect_only(o, d, {"out"}, true);
  }
}

// An output that is an input or another output: refused, naming both, and
// every file as it was.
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
  const std::pair<std::string, std::string> rows[] = {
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
  const std::vector<std::string> names = names_in(d);
  std::map<std::string, std::vector<u8>> before;
  for (const std::string& n : names)
    if (S_ISREG(lstat_of(d + "/" + n).st_mode))
      before[n] = read_bytes(d + "/" + n);
  for (const auto& [command, message] : rows) {
    SCOPED_TRACE(command);
    CommandResult r = run_limited(command, 022);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    EXPECT_EQ(names_in(d), names);
    for (const auto& [n, bytes] : before)
      EXPECT_TRUE(read_bytes(d + "/" + n) == bytes) << n << " changed";
  }
}

}  // namespace
