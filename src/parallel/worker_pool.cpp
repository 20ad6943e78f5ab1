// The worker pool and the thread source (see worker_pool.h).
//
// State.  Under the mutex, each seat is free (no owner), reserved (an
// owner, not running) or running (an owner and a loop).  free_ counts the
// free seats.  A pool thread sleeps until its seat runs or the pool stops;
// when its loop returns it frees the seat itself and tells the owner,
// which joins by waiting for its seats to be free again.
#include "parallel/worker_pool.h"

#include <algorithm>
#include <exception>
#include <new>

#include "common/outcome.h"

namespace plim {
namespace detail {

worker_pool_core::worker_pool_core(unsigned threads) {
  const unsigned n = std::max(threads, 1u);
  try {
    seats_ = std::make_unique<Seat[]>(n);
    threads_ = std::make_unique<std::thread[]>(n);
  } catch (const std::bad_alloc&) {
    outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
  }
  try {
    for (; count_ < n; ++count_) {
      threads_[count_] = std::thread([this, i = count_] { threadMain(i); });
    }
  } catch (...) {
    // The threads started see the pool stop; none has a loop yet.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (unsigned i = 0; i < count_; ++i) threads_[i].join();
    try {
      throw;
    } catch (const std::bad_alloc&) {
      outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
    } catch (...) {
      outcomeThrow(outcomeOf(errc::stream_error, "cannot start the pool's threads"));
    }
  }
  free_ = count_;
}

worker_pool_core::~worker_pool_core() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Work still on the pool (its owner outlived by the pool's caller)
    // ends first: its loops are its own engine's to stop.
    ended_.wait(lock, [this] { return free_ == count_; });
    stopping_ = true;
  }
  start_.notify_all();
  for (unsigned i = 0; i < count_; ++i) threads_[i].join();
}

void worker_pool_core::threadMain(unsigned seat) noexcept {
  Seat& s = seats_[seat];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || s.running; });
    if (!s.running) return;
    lock.unlock();
    s.body(s.context, s.index);
    lock.lock();
    s.running = false;
    s.owner = nullptr;
    ++free_;
    ended_.notify_all();
  }
}

}  // namespace detail

ThreadSource::~ThreadSource() {
  join();
}

unsigned ThreadSource::reserve(unsigned wanted) noexcept {
  if (pool_ == nullptr) return wanted;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  for (unsigned i = 0; i < pool_->count_ && reserved_ < wanted; ++i) {
    detail::worker_pool_core::Seat& s = pool_->seats_[i];
    if (s.owner != nullptr) continue;
    s.owner = this;
    --pool_->free_;
    ++reserved_;
  }
  return reserved_;
}

std::thread ThreadSource::start(void (*body)(void*, unsigned), void* context, unsigned index) {
  if (pool_ == nullptr) return std::thread(body, context, index);
  {
    std::lock_guard<std::mutex> lock(pool_->mutex_);
    for (unsigned i = 0; i < pool_->count_; ++i) {
      detail::worker_pool_core::Seat& s = pool_->seats_[i];
      if (s.owner != this || s.running) continue;
      s.body = body;
      s.context = context;
      s.index = index;
      s.running = true;
      ++started_;
      ++pool_->loops_started_;
      break;
    }
  }
  pool_->start_.notify_all();
  return {};
}

void ThreadSource::join() noexcept {
  if (pool_ == nullptr || joined_) return;
  joined_ = true;
  std::unique_lock<std::mutex> lock(pool_->mutex_);
  pool_->ended_.wait(lock, [&] {
    for (unsigned i = 0; i < pool_->count_; ++i) {
      if (pool_->seats_[i].owner == this && pool_->seats_[i].running) return false;
    }
    return true;
  });
  // Seats reserved and never started go back as they are.
  for (unsigned i = 0; i < pool_->count_; ++i) {
    detail::worker_pool_core::Seat& s = pool_->seats_[i];
    if (s.owner != this) continue;
    s.owner = nullptr;
    ++pool_->free_;
  }
  lock.unlock();
  pool_->ended_.notify_all();
}

std::thread threadFrom(ThreadSource* source, void (*body)(void*, unsigned), void* context,
                       unsigned index) {
  if (source == nullptr) return std::thread(body, context, index);
  return source->start(body, context, index);
}

void threadsJoin(ThreadSource* source) noexcept {
  if (source != nullptr) source->join();
}

}  // namespace plim
