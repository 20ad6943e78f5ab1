// A temporary file must not outlive the process: when INT, TERM or HUP
// ends the command, the files it was writing are removed first, and the
// process then dies of the same signal, so that its parent sees the
// conventional status.  Several jobs may each have a named temporary at
// once, on any thread; the handler, on whichever thread takes the signal,
// removes them all.
//
// A file too large for the size limit (ulimit -f) fails its write with
// "File too large" like any other full device, rather than ending the
// command with SIGXFSZ and its temporary file left behind.
#pragma once

#include <signal.h>

#include <cstddef>

namespace plim_cli {

// Installs the handlers, except for signals the command was started with
// ignored (as by nohup), which stay ignored.  At most `slots` temporaries
// are remembered at once.
void installSignalCleanup(std::size_t slots);

// While it lives, the handlers wait: no signal can end the process in the
// middle of a step that names or renames a temporary and records it (the
// cleanup signals are held off this thread, and a handler on another
// thread waits until the step is over).
class TemporariesHeld {
 public:
  TemporariesHeld();
  ~TemporariesHeld();
  TemporariesHeld(const TemporariesHeld&) = delete;
  TemporariesHeld& operator=(const TemporariesHeld&) = delete;

 private:
  sigset_t saved_;
};

// Records path for removal by the handlers; a handle for forgetting it,
// or -1 when every slot is taken (the file then goes unrecorded).  Call
// both with the temporaries held, in the same step as the file's creation
// or renaming.
int rememberTemporary(const char* path);
void forgetTemporary(int handle);

}  // namespace plim_cli
