// plim::worker_pool, the caller's handle on a pool of threads (see
// parallel/worker_pool.h).
#include <algorithm>
#include <new>

#include "common/outcome.h"
#include "cxx/parallel_member.h"
#include "parallel/worker_pool.h"

namespace plim {

worker_pool::worker_pool(unsigned threads) {
  const unsigned n = std::min(threads == 0 ? processCores() : threads, THREADS_MAX);
  try {
    core_ = new detail::worker_pool_core(n);
  } catch (const std::bad_alloc&) {
    outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
  }
}

worker_pool::~worker_pool() {
  delete core_;
}

unsigned worker_pool::size() const noexcept {
  return core_->size();
}

}  // namespace plim
