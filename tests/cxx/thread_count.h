// The threads of this process, for tests that a threaded engine starts
// its workers and leaves none behind.  Counted in /proc/self/task, which
// is Linux's: elsewhere kThreadsCounted is false, threadCount() is 0, and
// checks made through them hold trivially.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace plim_test {

#ifdef __linux__
inline constexpr bool kThreadsCounted = true;
#else
inline constexpr bool kThreadsCounted = false;
#endif

inline std::size_t threadCount() {
  if (!kThreadsCounted) return 0;
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The count once the threads joined so far have left the list: a joined
// thread may stay listed for a moment after the join returns (the kernel
// finishes it after waking the joiner), longer on a busy machine.  Waits,
// up to ten seconds, for the count to come down to `before`, the count
// before the engine started, and returns it; a thread left running keeps
// it above.  At most, not exactly: threads of an earlier test may still
// have been listed when `before` was counted.
inline std::size_t threadCountSettled(std::size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t n = threadCount();
  while (n > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threadCount();
  }
  return n;
}

}  // namespace plim_test
