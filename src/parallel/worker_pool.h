// A pool of threads that the threaded engines' workers run on, and the
// thread source each engine starts its workers from.
//
// What runs on a pool thread.  The engines' workers are loops that block
// on their own engine's queue until the engine stops them: the compressor's
// and the decoder's run as long as their engine, level 0's copies run one
// share each.  A pool thread takes one such loop at a time and only
// returns to the pool when the loop returns.  Nothing of the caller's runs
// there: the engines call the hooks, the sinks and the progress callback
// on the calling thread alone.
//
// Why calls sharing a pool never wait for one another.  A call does not
// wait for a pool thread: before it starts its workers it takes seats,
// up to what it asks, among the threads that are free at that moment, and
// gets however many there are, none included (reserve()).  A seat is the
// call's alone until the call joins its loops, so every loop it starts
// runs at once on a thread nobody else can hold, exactly as a thread of
// its own would; what it waits for afterwards is its own loops' work,
// never another call's.  A call that got no seat runs the way it runs
// without workers, on its calling thread (the bytes are the same for any
// count of workers, none included).  So the waits form no cycle, whatever
// the calls, the caller threads and their order: a caller thread that
// holds a stream open on the pool, its seats idle, and then makes another
// call on the same pool merely gives that call fewer seats.  The cost of
// the rule is parallelism under contention, never progress.
//
// When seats are taken.  The compressor takes its own when it cuts its
// first segment (a short input takes none) and, with none, hands all the
// input to its one engine; level 0's copy takes them for the copy; the
// decoder is given a source whose seats the C++ layer took before making
// it (src/cxx: one call, or a decompressing stream when made), and that
// layer decodes on the calling thread when there were none.
//
// The seats an engine holds are its workers' for its whole life (a stream
// keeps them until it is closed or destroyed); the pool's destructor waits
// for the loops on it to end, so a pool must outlive the work that uses
// it, as the options' pointer says.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "plim_buffers.hpp"

namespace plim {

class ThreadSource;

namespace detail {

class worker_pool_core {
 public:
  // Starts `threads` threads (at least 1).  Throws plim::error:
  // memory_error, or stream_error when the threads cannot be started.
  explicit worker_pool_core(unsigned threads);
  // Waits for the loops running on it to return, then joins its threads.
  ~worker_pool_core();
  worker_pool_core(const worker_pool_core&) = delete;
  worker_pool_core& operator=(const worker_pool_core&) = delete;

  unsigned size() const noexcept { return count_; }

  // How many loops have been started on its seats so far: whether work
  // really ran on the pool, which its timing cannot show.
  std::uint64_t loopsStarted() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return loops_started_;
  }

 private:
  friend class plim::ThreadSource;

  // One thread's place: free, held by a source (owner), or running a loop.
  struct Seat {
    const ThreadSource* owner = nullptr;
    void (*body)(void*, unsigned) = nullptr;
    void* context = nullptr;
    unsigned index = 0;
    bool running = false;
  };

  void threadMain(unsigned seat) noexcept;

  std::mutex mutex_;
  std::condition_variable start_;  // a seat was given a loop, or the pool stops
  std::condition_variable ended_;  // a loop returned
  std::unique_ptr<Seat[]> seats_;
  std::unique_ptr<std::thread[]> threads_;
  unsigned count_ = 0;
  unsigned free_ = 0;
  std::uint64_t loops_started_ = 0;
  bool stopping_ = false;
};

// The core of a plim::worker_pool, or null.
struct pool_access {
  static worker_pool_core* core(const worker_pool* pool) noexcept {
    return pool != nullptr ? pool->core_ : nullptr;
  }
};

}  // namespace detail

// Where one engine's workers run: threads of its own (no pool), or seats
// of a pool.  The engine calls reserve() once, start() for each worker and
// join() once it has told its workers to stop; the destructor gives back
// seats that were reserved and never started.
class ThreadSource {
 public:
  explicit ThreadSource(detail::worker_pool_core* pool = nullptr) noexcept : pool_(pool) {}
  ~ThreadSource();
  ThreadSource(const ThreadSource&) = delete;
  ThreadSource& operator=(const ThreadSource&) = delete;

  bool pooled() const noexcept { return pool_ != nullptr; }

  // How many of `wanted` workers may start: all without a pool; with one,
  // as many seats as are free now (maybe none), held from here on.  Never
  // waits.  Once only.
  unsigned reserve(unsigned wanted) noexcept;

  // Starts body(context, index): on a seat reserved (returning an empty
  // std::thread), or on a thread of its own, returned.  Throws what
  // std::thread throws; with a pool, only as many starts as reserve()
  // gave, and never throws.
  std::thread start(void (*body)(void*, unsigned), void* context, unsigned index);

  // Waits for the loops started on seats to return and gives the seats
  // back (threads of its own are the caller's to join).  noexcept; again
  // after it, nothing.
  void join() noexcept;

 private:
  detail::worker_pool_core* pool_;
  unsigned reserved_ = 0;
  unsigned started_ = 0;
  bool joined_ = false;
};

// For an engine given a source in its settings, null for threads of its
// own: start() and join() of the source, or a std::thread and nothing.
std::thread threadFrom(ThreadSource* source, void (*body)(void*, unsigned), void* context,
                       unsigned index);
void threadsJoin(ThreadSource* source) noexcept;

}  // namespace plim
