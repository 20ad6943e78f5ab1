// A temporary file must not outlive the process: when INT, TERM or HUP
// ends the command, the file it was writing is removed first, and the
// process then dies of the same signal, so that its parent sees the
// conventional status.
#pragma once

#include <signal.h>

namespace plim_cli {

// Installs the handlers, except for signals the command was started with
// ignored (as by nohup), which stay ignored.
void installSignalCleanup();

// The path the handlers remove, until forgotten: one at a time.  Signals
// are held off while it changes, so a handler never sees half a path.
void rememberTemporary(const char* path);
void forgetTemporary();

// Holds INT, TERM and HUP off while it lives, for steps that must not be
// cut in two (such as a rename and forgetting the old name).
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace plim_cli
