// What a tool leaves when SIGINT, SIGTERM or SIGHUP ends it: nothing. The
// temporary files it made are registered here; so is a program it runs
// (image_sign's sbsign). On one of those signals the program is ended and
// waited for, every registered file is removed, and the tool ends by the
// same signal (its status is 128 + the signal's number for the shell). The
// handler is installed with the first registration; a signal the tool was
// started with ignored (nohup, a background job) stays ignored.
//
// A registration is changed only while the signals are held (HeldSignals),
// and the step it records in the same hold: a file is made and registered,
// renamed or removed and forgotten, so that no signal comes between a file
// made and its registration, nor between a rename and the registration
// forgotten.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace imagetool {

// SIGINT, SIGTERM and SIGHUP blocked while this lives; one that comes
// meanwhile is delivered when it ends.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_;
};

// A file removed should one of the signals end the tool: registered while
// the signals are held. Returns a slot for forget_file, or -1 when every
// slot is taken (the caller removes the file and refuses).
int remove_on_signal(const std::string& path);
// The file of that slot is no longer the tool's to remove (it was renamed
// or removed); called while the signals are held. A slot of -1 is ignored.
void forget_file(int slot);

// A program the tool runs and waits for, ended first should one of the
// signals end the tool (sent that signal, then SIGKILL if it has not ended
// within two seconds); 0 forgets it. Called while the signals are held.
void end_on_signal(pid_t child);

}  // namespace imagetool
