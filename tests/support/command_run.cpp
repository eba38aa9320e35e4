/*
 * Runs a shell command in a child process with its output on one pipe and gathers that output up
 * to a deadline. start_shell makes the pipe and the child, and its caller must close the read end
 * and reap the child. run_command does both, draining the pipe while it waits, since a child
 * blocked on a full pipe would never exit.
 */
#include "command_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace testsupport {

StartedShell start_shell(const std::string& command,
                         const std::function<void()>& setup) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (setup) setup();
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent kept its own write end, read could never report end of file.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return {-1, -1};
  }
  setpgid(pid, pid);  // whichever of the two runs first
  return {pid, out[0]};
}

CommandRun run_command(const std::string& command, int seconds,
                       const std::function<void()>& setup) {
  const auto [pid, out] = start_shell(command, setup);
  if (out < 0) return {-1, "pipe failed", false};
  if (pid < 0) return {-1, "fork failed", false};
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(seconds);
  std::string output;
  bool open_end = true, ended = false, timed_out = false;
  int status = 0;
  char buf[4096];
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now())
                          .count();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      timed_out = true;
      break;
    }
    if (open_end) {
      pollfd p{out, POLLIN, 0};
      // The cap of 100 ms lets waitpid below notice that the shell has ended even when another
      // program holds the pipe open in silence.
      const int ready =
          poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (ready > 0) {
        const ssize_t n = read(out, buf, sizeof buf);
        if (n > 0) {
          output.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || errno != EINTR) open_end = false;
      }
    } else {
      usleep(10000);
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (timed_out) waitpid(pid, &status, 0);
  // What is left in the pipe.
  fcntl(out, F_SETFL, O_NONBLOCK);
  // Non-blocking, an empty pipe whose write end is still held elsewhere ends this loop with an
  // error instead of a wait.
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
    output.append(buf, static_cast<size_t>(n));
  close(out);
  if (timed_out) return {-1, output, true};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output, false};
}

}  // namespace testsupport
