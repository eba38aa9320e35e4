#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "file_io.h"
#include "signal_cleanup.h"

namespace imagetool {

namespace {

// As many symlinks as the system follows in one path.
constexpr int kMaxLinks = 40;
// Of a target's name, as much as its temporary file's name carries; with
// the dot and the random suffix it stays within any file system's limit.
constexpr size_t kTempNameChars = 200;

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a path leads with its symlinks followed: *real, and *st when
// something is there (a link to nothing leads to the name it holds).
// Returns false with errno set when a link cannot be read or followed.
bool follow_links(const std::string& path, std::string* real,
                  std::optional<struct stat>* st) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat s;
    if (lstat(p.c_str(), &s) != 0) {
      if (errno != ENOENT) return false;
      *real = p;
      st->reset();
      return true;
    }
    if (!S_ISLNK(s.st_mode)) {
      *real = p;
      *st = s;
      return true;
    }
    // A link that leads to a FIFO, a pipe or a character device is taken
    // as it leads and opened by its own name: the system's links to what a
    // process has open (/dev/stdout, /proc/self/fd/N) name a pipe by a text
    // that is no path ("pipe:[N]").
    struct stat led;
    if (stat(p.c_str(), &led) == 0 &&
        (S_ISFIFO(led.st_mode) || S_ISCHR(led.st_mode))) {
      *real = p;
      *st = led;
      return true;
    }
    if (hops == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), link, sizeof link);
    if (n < 0) return false;
    if (static_cast<size_t>(n) == sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string to(link, static_cast<size_t>(n));
    p = to.front() == '/' ? to : parent_of(p) + "/" + to;
  }
}

enum class Kind { absent, regular, stream };

struct Target {
  std::string real;
  Kind kind;
  struct stat st;  // where the kind is not absent
};

// An output path's target, or the reason no tool writes there.
bool resolve_output(const std::string& path, Target* t, std::string* why) {
  std::optional<struct stat> st;
  if (!follow_links(path, &t->real, &st)) {
    *why = std::strerror(errno);
    return false;
  }
  if (!st) {
    t->kind = Kind::absent;
  } else if (S_ISREG(st->st_mode)) {
    t->kind = Kind::regular;
  } else if (S_ISCHR(st->st_mode) || S_ISFIFO(st->st_mode)) {
    t->kind = Kind::stream;
  } else if (S_ISDIR(st->st_mode)) {
    *why = std::strerror(EISDIR);
    return false;
  } else {
    *why = "not a regular file, a character device or a FIFO";
    return false;
  }
  if (st) t->st = *st;
  if (name_of(t->real).empty()) {
    *why = std::strerror(EISDIR);
    return false;
  }
  return true;
}

// While an output is written: a FIFO whose reader went away, or a file
// size limit, fails the write with its reason (EPIPE, EFBIG) instead of
// ending the tool by a signal with the temporary file left behind.
class QuietWriteSignals {
 public:
  QuietWriteSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &pipe_);
    sigaction(SIGXFSZ, &ignore, &xfsz_);
  }
  ~QuietWriteSignals() {
    sigaction(SIGPIPE, &pipe_, nullptr);
    sigaction(SIGXFSZ, &xfsz_, nullptr);
  }
  QuietWriteSignals(const QuietWriteSignals&) = delete;
  QuietWriteSignals& operator=(const QuietWriteSignals&) = delete;

 private:
  struct sigaction pipe_ {};
  struct sigaction xfsz_ {};
};

bool write_all(int fd, std::span<const u8> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A device, a FIFO or a pipe: opened for writing as it is, and written
// through.
bool write_through(const Target& t, std::span<const u8> bytes,
                   std::string* why) {
  const int fd = open(t.real.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    // Something else came there meanwhile; it is not written over.
    close(fd);
    *why = "changed while it was opened";
    return false;
  }
  ok = ok && write_all(fd, bytes);
  if (!ok) *why = std::strerror(errno);
  if (close(fd) != 0 && ok) {
    *why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Removes a temporary file made by make_temp and forgets its registration,
// in one hold of the signals; the path is left empty.
void remove_temp(std::string* path, int slot) {
  const HeldSignals held;
  unlink(path->c_str());
  forget_file(slot);
  path->clear();
}

// A new file of a name no other file has in `dir`, named for `beside`, made
// with mode 0600 less the umask (mkostemp: O_CREAT | O_EXCL) and registered
// for removal should a signal end the tool, in one hold of the signals.
// Returns the descriptor, or -1 with errno set.
int make_temp(const std::string& dir, const std::string& beside,
              std::string* path, int* slot) {
  *path = dir + "/." + name_of(beside).substr(0, kTempNameChars) + ".XXXXXX";
  const HeldSignals held;
  const int fd = mkostemp(path->data(), O_CLOEXEC);
  if (fd < 0) {
    path->clear();
    return -1;
  }
  *slot = remove_on_signal(*path);
  if (*slot < 0) {
    close(fd);
    unlink(path->c_str());
    path->clear();
    errno = EMFILE;
    return -1;
  }
  return fd;
}

// A temporary file that stands in for a regular output until it is renamed
// over its target; removed when this ends before that.
class Staged {
 public:
  Staged() = default;
  ~Staged() { remove(); }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  // Writes the output's bytes to a new temporary file beside the target.
  bool write(const Target& t, std::span<const u8> bytes, OutputMode mode,
             std::string* why);
  bool rename_over(const Target& t, std::string* why);

 private:
  void remove() {
    if (!temp_.empty()) remove_temp(&temp_, slot_);
  }
  std::string temp_;
  int slot_ = -1;
};

bool Staged::write(const Target& t, std::span<const u8> bytes, OutputMode mode,
                   std::string* why) {
  const std::string dir = parent_of(t.real);
  const int fd = make_temp(dir, t.real, &temp_, &slot_);
  if (fd < 0) {
    // The file itself may well be writable; what fails is its directory.
    *why = t.kind == Kind::regular
               ? "cannot make the new file that replaces it whole in " + dir +
                     ": " + std::strerror(errno)
               : std::strerror(errno);
    return false;
  }
  // A file replaced keeps its owner where the system lets it (else the new
  // file is the writer's), then its mode: all of it, set whatever the
  // umask, its special bits only with its owner.
  bool owner_kept = true;
  if (t.kind == Kind::regular &&
      (t.st.st_uid != geteuid() || t.st.st_gid != getegid()))
    owner_kept = fchown(fd, t.st.st_uid, t.st.st_gid) == 0;
  mode_t perms = 0600;
  if (mode != OutputMode::private_key)
    perms = t.kind == Kind::regular ? t.st.st_mode & (owner_kept ? 07777 : 0777)
                                    : 0666 & ~current_umask();
  bool ok = fchmod(fd, perms) == 0 && write_all(fd, bytes);
  if (!ok) *why = std::strerror(errno);
  if (close(fd) != 0 && ok) {
    *why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool Staged::rename_over(const Target& t, std::string* why) {
  const HeldSignals held;
  if (rename(temp_.c_str(), t.real.c_str()) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  forget_file(slot_);
  temp_.clear();
  return true;
}

std::string normal_name(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  fs::path normal = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : normal).string();
}

// What makes two paths the same file.
struct Identity {
  std::string name;  // symlinks followed, absolute and normal
  bool exists = false, device = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Identity identify(const std::string& real, const std::string& path) {
  Identity id;
  id.name = normal_name(real);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool same_file(const Identity& a, const Identity& b) {
  return a.name == b.name ||
         (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino);
}

}  // namespace

void OutputSet::add(const std::string& path, std::span<const u8> bytes,
                    OutputMode mode) {
  outputs_.push_back({path, bytes, mode});
}

void OutputSet::add(const std::string& path, const std::string& text) {
  add(path, std::span(reinterpret_cast<const u8*>(text.data()), text.size()));
}

bool OutputSet::write(std::string* error) const {
  const size_t n = outputs_.size();
  std::vector<Target> targets(n);
  std::string why;
  auto fail = [&](size_t i) {
    *error = outputs_[i].path + ": " + why;
    return false;
  };
  for (size_t i = 0; i < n; ++i)
    if (!resolve_output(outputs_[i].path, &targets[i], &why)) return fail(i);
  const QuietWriteSignals quiet;
  // Removed, whatever has not been renamed, however this ends.
  std::vector<Staged> staged(n);
  for (size_t i = 0; i < n; ++i)
    if (targets[i].kind != Kind::stream &&
        !staged[i].write(targets[i], outputs_[i].bytes, outputs_[i].mode, &why))
      return fail(i);
  for (size_t i = 0; i < n; ++i)
    if (targets[i].kind == Kind::stream &&
        !write_through(targets[i], outputs_[i].bytes, &why))
      return fail(i);
  for (size_t i = 0; i < n; ++i)
    if (targets[i].kind != Kind::stream &&
        !staged[i].rename_over(targets[i], &why))
      return fail(i);
  return true;
}

void OutputSet::write() const {
  std::string error;
  if (!write(&error)) throw tool_error(error);
}

bool write_output(const std::string& path, std::span<const u8> bytes,
                  OutputMode mode, std::string* error) {
  OutputSet set;
  set.add(path, bytes, mode);
  return set.write(error);
}

void write_output(const std::string& path, std::span<const u8> bytes,
                  OutputMode mode) {
  std::string error;
  if (!write_output(path, bytes, mode, &error)) throw tool_error(error);
}

void write_output(const std::string& path, const std::string& text) {
  write_output(
      path, std::span(reinterpret_cast<const u8*>(text.data()), text.size()));
}

ScratchFile::ScratchFile(const std::string& output) {
  Target t;
  std::string why;
  if (!resolve_output(output, &t, &why)) throw tool_error(output + ": " + why);
  std::string dir = parent_of(t.real);
  if (t.kind == Kind::stream) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  const int fd = make_temp(dir, t.real, &path_, &slot_);
  if (fd < 0)
    throw tool_error(output + ": cannot make a temporary file in " + dir +
                     ": " + std::strerror(errno));
  // Writable by its owner whatever the umask, so that the program it is
  // made for can write it.
  const bool ok = fchmod(fd, 0600) == 0;
  const int error = errno;
  close(fd);
  if (!ok) {
    const std::string why = output + ": " + path_ + ": " + std::strerror(error);
    remove_temp(&path_, slot_);
    throw tool_error(why);
  }
}

ScratchFile::~ScratchFile() { remove_temp(&path_, slot_); }

void check_outputs(std::span<const NamedPath> inputs,
                   std::span<const NamedPath> outputs) {
  std::vector<Identity> in_ids, out_ids;
  for (const NamedPath& in : inputs) {
    std::string real;
    std::optional<struct stat> st;
    if (!follow_links(in.path, &real, &st)) real = in.path;
    in_ids.push_back(in.path.empty() ? Identity{} : identify(real, in.path));
  }
  auto clash = [](const NamedPath& out, const NamedPath& other) {
    return tool_error(out.name + " " + out.path + " is the same file as " +
                      other.name + " " + other.path);
  };
  for (const NamedPath& out : outputs) {
    out_ids.emplace_back();
    if (out.path.empty()) continue;
    Target t;
    std::string why;
    if (!resolve_output(out.path, &t, &why))
      throw tool_error(out.path + ": " + why);
    const Identity id = identify(t.real, out.path);
    out_ids.back() = id;
    // /dev/null takes any number of outputs.
    if (id.device) continue;
    for (size_t i = 0; i < inputs.size(); ++i)
      if (!inputs[i].path.empty() && same_file(id, in_ids[i]))
        throw clash(out, inputs[i]);
    for (size_t i = 0; i + 1 < out_ids.size(); ++i)
      if (!outputs[i].path.empty() && same_file(id, out_ids[i]))
        throw clash(out, outputs[i]);
  }
}

}  // namespace imagetool
