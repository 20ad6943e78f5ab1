#include "cli_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace plim_cli {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The remembered paths: each slot null or a path of its own, changed only
// under the lock, which the handler takes too.  The array is made before
// any thread starts and never freed.
char** slots = nullptr;
std::size_t slot_count = 0;
std::atomic_flag lock = ATOMIC_FLAG_INIT;

void acquire() {
  while (lock.test_and_set(std::memory_order_acquire)) {
    // The holder is another thread in a step of a few system calls.
  }
}

void release() {
  lock.clear(std::memory_order_release);
}

extern "C" void removeTemporariesAndDie(int signal_number) {
  // A thread holding the lock has the signals blocked, so the lock is
  // never held by the thread this runs on.
  acquire();
  for (std::size_t i = 0; i < slot_count; ++i) {
    if (slots[i] != nullptr) unlink(slots[i]);
  }
  // The default action, with the signal raised again once this handler
  // returns and unblocks it.  The lock stays taken: no file is named or
  // renamed any more.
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

void installSignalCleanup(std::size_t count) {
  slots = new char*[count]();
  slot_count = count;
  ::signal(SIGXFSZ, SIG_IGN);
  for (const int s : CLEANUP_SIGNALS) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    action.sa_mask = cleanupSet();
    sigaction(s, &action, nullptr);
  }
}

TemporariesHeld::TemporariesHeld() {
  const sigset_t set = cleanupSet();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
  acquire();
}

TemporariesHeld::~TemporariesHeld() {
  release();
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int rememberTemporary(const char* path) {
  for (std::size_t i = 0; i < slot_count; ++i) {
    if (slots[i] == nullptr) {
      const std::size_t n = std::strlen(path) + 1;
      char* copy = new char[n];
      std::memcpy(copy, path, n);
      slots[i] = copy;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void forgetTemporary(int handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= slot_count) return;
  delete[] slots[handle];
  slots[handle] = nullptr;
}

}  // namespace plim_cli
