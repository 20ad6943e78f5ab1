#include "cli_signals.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace plim_cli {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Written only with the signals held, read only by the handler.
char temporary_path[PATH_MAX];
volatile sig_atomic_t have_temporary = 0;

extern "C" void removeTemporaryAndDie(int signal_number) {
  if (have_temporary) unlink(temporary_path);
  // The default action, with the signal raised again once this handler
  // returns and unblocks it.
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t cleanupSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : CLEANUP_SIGNALS) sigaddset(&set, s);
  return set;
}

}  // namespace

void installSignalCleanup() {
  for (const int s : CLEANUP_SIGNALS) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndDie;
    action.sa_mask = cleanupSet();
    sigaction(s, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = cleanupSet();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

void rememberTemporary(const char* path) {
  SignalsHeld held;
  const std::size_t n = std::strlen(path);
  // A path too long to copy could not have been created either.
  if (n >= sizeof temporary_path) return;
  std::memcpy(temporary_path, path, n + 1);
  have_temporary = 1;
}

void forgetTemporary() {
  SignalsHeld held;
  have_temporary = 0;
}

}  // namespace plim_cli
