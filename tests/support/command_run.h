// Shell commands the tests run, each with a time limit, so that a command
// that would wait for ever fails its test instead of holding the run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

struct CommandRun {
  int status;          // exit status, -1 when it did not exit normally
  std::string output;  // stdout and stderr
  bool timed_out;      // killed at the time limit (status -1)
};

// Runs `/bin/sh -c command` (a command line the tests build from their own
// paths) with /dev/null as its input, in a process group of its own. One
// that has not ended within `seconds` is killed with its group. Output is
// read until the shell has ended and its pipe is empty; a program of the
// group that outlives the shell and keeps the pipe open is not waited for.
// `setup`, when given, runs in the child before the shell starts (a fork of
// a test that may have threads: async-signal-safe calls only).
// A shell started in the background: its process (the leader of a process
// group of its own, pid -1 when it could not start) and the read end of the
// pipe that holds its stdout and stderr (-1 when none was made).
struct StartedShell {
  pid_t pid;
  int out;
};

// Starts `/bin/sh -c command` as run_command does, without waiting for it.
StartedShell start_shell(const std::string& command,
                         const std::function<void()>& setup = {});

CommandRun run_command(const std::string& command, int seconds,
                       const std::function<void()>& setup = {});

}  // namespace testsupport
