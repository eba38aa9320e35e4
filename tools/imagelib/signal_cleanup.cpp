#include "signal_cleanup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace imagetool {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// More than any tool has at once: payload_pack's four outputs, or
// image_sign's scratch file and the file that replaces its output.
constexpr int kSlots = 16;

// Read by the handler; written only while the signals are held, so the
// handler never sees a slot half written.
struct Slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
Slot g_files[kSlots];
volatile pid_t g_child = 0;
bool g_installed = false;

void sleep_ms(long ms) {
  timespec t{0, ms * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Async-signal-safe only: kill, waitpid, nanosleep, unlink, sigaction,
// sigprocmask, raise, _exit.
void on_signal(int sig) {
  const pid_t child = g_child;
  if (child > 0) {
    kill(child, sig);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = waitpid(child, nullptr, WNOHANG) != 0;
      if (!ended) sleep_ms(10);
    }
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  for (Slot& s : g_files)
    if (s.used) unlink(s.path);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Called while the signals are held.
void install() {
  if (g_installed) return;
  g_installed = true;
  struct sigaction act {};
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  for (int sig : kSignals) sigaddset(&act.sa_mask, sig);
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    sigaction(sig, &act, nullptr);
  }
}

}  // namespace

HeldSignals::HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &before_);
}

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

int remove_on_signal(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = g_files[i];
    if (s.used) continue;
    install();
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.used = 1;
    return i;
  }
  return -1;
}

void forget_file(int slot) {
  if (slot >= 0 && slot < kSlots) g_files[slot].used = 0;
}

void end_on_signal(pid_t child) {
  if (child > 0) install();
  g_child = child;
}

}  // namespace imagetool
