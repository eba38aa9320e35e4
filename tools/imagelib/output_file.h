// How every tool writes its outputs.
//
// An output path is followed through its symlinks to the real target. A
// character device, a FIFO or a pipe there (a terminal, /dev/null, or
// /dev/stdout on a pipe: a link of the system's own that leads to an open
// pipe is taken as it leads) is opened and written through, as any Unix
// program writes one (nothing is created or truncated). A regular file
// there, or nothing, is replaced whole or not at all: the bytes go to a new
// file beside the target, of a name no other file has, which is renamed
// over the target once it is written and closed without an error, and
// removed after any failure, so that the earlier file stays as it was.
// Anything else (a directory, a socket, a block device) is refused; nothing
// at an output path is replaced by a file of another kind.
//
// A run's outputs are written as one set (OutputSet): a failure of any of
// them before the renames leaves every one as it was. The temporary files
// are removed should SIGINT, SIGTERM or SIGHUP end the tool
// (signal_cleanup.h).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "hw/types.h"

namespace imagetool {

enum class OutputMode {
  // A new file gets 0666 less the umask; a file replaced keeps its mode
  // and, where the system lets it, its owner.
  usual,
  // A private key: its file is made with mode 0600 from the start, never
  // readable by others.
  private_key,
};

// The outputs of one run, written together. write() looks at every path,
// then writes each regular file's bytes to its temporary file, then writes
// each device, FIFO or pipe through (which cannot be taken back: none is
// written before every temporary file is complete), and only then renames
// each temporary file over its target. A failure is given in *error as
// "PATH: reason", the system's reason ("PATH: File too large") where a
// system call failed; a failure before the renames leaves every output as
// it was. Where a regular file is to be replaced and its directory cannot
// take the new file, the reason names the directory ("PATH: cannot make
// the new file that replaces it whole in DIR: Permission denied").
class OutputSet {
 public:
  // The bytes are the caller's, and must stay until write() returns.
  void add(const std::string& path, std::span<const u8> bytes,
           OutputMode mode = OutputMode::usual);
  void add(const std::string& path, const std::string& text);
  bool write(std::string* error) const;
  // The same, throwing tool_error with that text.
  void write() const;

 private:
  struct Output {
    std::string path;
    std::span<const u8> bytes;
    OutputMode mode;
  };
  std::vector<Output> outputs_;
};

// One output written as above, as a set of one.
bool write_output(const std::string& path, std::span<const u8> bytes,
                  OutputMode mode, std::string* error);
// The same, throwing tool_error with that text.
void write_output(const std::string& path, std::span<const u8> bytes,
                  OutputMode mode = OutputMode::usual);
void write_output(const std::string& path, const std::string& text);

// An empty file of a name no other file has, for a program that writes a
// file by name (image_sign's sbsign): beside the real target of an output
// path, or in the temporary directory where the output is a device or a
// FIFO. Made with mode 0600 whatever the umask; removed when this ends, or
// should one of the signals of signal_cleanup.h end the tool.
class ScratchFile {
 public:
  // Throws tool_error naming `output` when it is no path a tool writes, or
  // the file cannot be made.
  explicit ScratchFile(const std::string& output);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int slot_ = -1;
};

// An option (or an operand, by its name in the help) and the path it names.
struct NamedPath {
  std::string name, path;
};

// Looked at before a tool writes anything: each output must be a path the
// tools write (see above), and none may be the same file as an input or as
// another output, by its path (symlinks followed, then made absolute and
// normal) or, where the file exists, by its device and inode (a hard link).
// A character device may take several outputs. Paths left empty are
// skipped. Throws tool_error naming the path, or both options and their
// paths ("--out c.elf is the same file as --core c.elf").
void check_outputs(std::span<const NamedPath> inputs,
                   std::span<const NamedPath> outputs);

}  // namespace imagetool
