// Decoding ahead on a worker thread.  The worker owns the decoder while it
// runs; the caller's thread and the worker share only the queues below,
// under one mutex, and neither waits on the other while holding it.
#include "read_ahead.h"

#include <algorithm>
#include <cstring>

namespace plim::python {

namespace {

// Each block the worker fills, and how many may wait: enough to keep the
// caller busy while the worker runs ahead, in little memory.
constexpr std::size_t BLOCK_SIZE = 256 * 1024;
constexpr std::size_t BLOCKS_AHEAD = 8;
// On threads, more: the parallel decoder's output comes in bursts, with a
// gap while the next chunk is put in order, and a queue that runs dry in
// each gap makes a line loop on threads slower than on one (a third, at 8).
// Small beside the parallel decoder's own memory (tens of MiB and more).
constexpr std::size_t THREADED_AHEAD = 32;
// The worker asks for input while it has less than this to decode.
constexpr std::size_t INPUT_LOW = 1024 * 1024;

}  // namespace

read_ahead::read_ahead(decoder& dec, std::span<const std::byte> first_input) : decoder_(&dec) {
  if (!first_input.empty()) give(first_input);
  worker_ = std::thread([this] { work(); });
}

read_ahead::read_ahead(stream_format format, unsigned threads)
    : threaded_(std::make_unique<threaded_decoder>(format, threads, toBlocks, this)) {
  worker_ = std::thread([this] { workThreaded(); });
}

read_ahead::~read_ahead() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    stop_ = true;
  }
  worker_wake_.notify_all();
  worker_.join();
}

bool read_ahead::hungryLocked() const noexcept {
  return !input_ended_ && !done_ && input_left_ < INPUT_LOW;
}

bool read_ahead::hungry() {
  std::lock_guard<std::mutex> l(mutex_);
  return hungryLocked();
}

void read_ahead::give(std::span<const std::byte> input) {
  std::vector<std::byte> copy(input.begin(), input.end());
  {
    std::lock_guard<std::mutex> l(mutex_);
    input_left_ += copy.size();
    input_.push_back(std::move(copy));
  }
  worker_wake_.notify_one();
}

void read_ahead::end() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    input_ended_ = true;
  }
  worker_wake_.notify_one();
}

bool read_ahead::finished() {
  std::lock_guard<std::mutex> l(mutex_);
  return done_ && output_.empty() && !failure_;
}

std::optional<std::uint32_t> read_ahead::mtime() {
  std::lock_guard<std::mutex> l(mutex_);
  return mtime_;
}

std::size_t read_ahead::take(std::span<std::byte> out) {
  std::unique_lock<std::mutex> l(mutex_);
  caller_wake_.wait(l, [&] { return !output_.empty() || done_ || hungryLocked(); });
  std::size_t n = 0;
  bool freed = false;
  while (n < out.size() && !output_.empty()) {
    block& b = output_.front();
    const std::size_t k = std::min(out.size() - n, b.size - output_offset_);
    std::memcpy(out.data() + n, b.bytes.data() + output_offset_, k);
    n += k;
    output_offset_ += k;
    if (output_offset_ == b.size) {
      spare_.push_back(std::move(b));
      output_.pop_front();
      output_offset_ = 0;
      freed = true;
    }
  }
  if (n != 0) {
    l.unlock();
    // Only a freed block gives the worker room: waking it for less (a
    // line loop takes 8 KiB at a time) costs both threads a switch.
    if (freed) worker_wake_.notify_one();
    return n;
  }
  // A failure stays: every later call raises it again.
  if (failure_) std::rethrow_exception(failure_);
  return 0;
}

void read_ahead::work() {
  static const std::vector<std::byte> none;
  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    worker_wake_.wait(l, [&] {
      return stop_ || (output_.size() < BLOCKS_AHEAD && (input_left_ != 0 || input_ended_));
    });
    if (stop_) return;
    // With all input taken and no more to come, the decoder may still hold
    // output (its last step filled a block): it is stepped on with none
    // until it gives nothing, and only then finished.
    const bool draining = input_left_ == 0;
    // The front chunk stays put while the caller appends others.
    const std::vector<std::byte>& chunk = draining ? none : input_.front();
    const std::size_t offset = draining ? 0 : input_offset_;
    block b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    l.unlock();
    std::exception_ptr failure;
    decode_step s;
    try {
      if (b.bytes.size() != BLOCK_SIZE) b.bytes.resize(BLOCK_SIZE);
      s = decoder_->step(std::span<const std::byte>(chunk).subspan(offset), b.bytes);
      // The bytes before a failure go out; the failure after them.
      if (s.failed || (draining && s.produced == 0 && !s.ended)) decoder_->finish(0);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::optional<std::uint32_t> mtime = decoder_->mtime();
    l.lock();
    mtime_ = mtime;
    if (!draining) {
      input_offset_ += s.consumed;
      input_left_ -= s.consumed;
      if (input_offset_ == chunk.size()) {
        input_.pop_front();
        input_offset_ = 0;
      }
    }
    b.size = s.produced;
    if (s.produced != 0) {
      output_.push_back(std::move(b));
    } else if (!b.bytes.empty()) {
      spare_.push_back(std::move(b));
    }
    if (failure || s.ended || (draining && s.produced == 0)) {
      failure_ = failure;
      done_ = true;
      caller_wake_.notify_all();
      return;
    }
    if (draining) {
      caller_wake_.notify_all();
      continue;
    }
    // A step that took nothing from input left (a format not yet told from
    // fewer than two bytes) waits for more.
    if (s.consumed == 0 && s.produced == 0 && input_ended_) {
      l.unlock();
      try {
        decoder_->finish(input_left_);
      } catch (...) {
        failure = std::current_exception();
      }
      l.lock();
      failure_ = failure;
      done_ = true;
      caller_wake_.notify_all();
      return;
    }
    if (s.consumed == 0 && s.produced == 0) {
      caller_wake_.notify_all();
      worker_wake_.wait(l, [&] { return stop_ || input_.size() > 1 || input_ended_; });
      if (stop_) return;
      if (input_.size() > 1) {
        std::vector<std::byte> joined(
            input_[0].begin() + static_cast<std::ptrdiff_t>(input_offset_), input_[0].end());
        joined.insert(joined.end(), input_[1].begin(), input_[1].end());
        input_.pop_front();
        input_.front() = std::move(joined);
        input_offset_ = 0;
      }
      continue;
    }
    caller_wake_.notify_all();
  }
}

// The threaded decoder's output, into blocks: a full one goes to the
// queue, waiting for room there.
void read_ahead::toBlocks(void* context, const std::byte* bytes, std::size_t size) {
  auto& self = *static_cast<read_ahead*>(context);
  while (size != 0) {
    block& b = self.current_;
    if (b.bytes.size() != BLOCK_SIZE) b.bytes.resize(BLOCK_SIZE);
    const std::size_t n = std::min(size, BLOCK_SIZE - b.size);
    std::memcpy(b.bytes.data() + b.size, bytes, n);
    b.size += n;
    bytes += n;
    size -= n;
    if (b.size == BLOCK_SIZE) self.pushCurrent();
  }
}

void read_ahead::pushCurrent() {
  {
    std::unique_lock<std::mutex> l(mutex_);
    worker_wake_.wait(l, [&] { return stop_ || output_.size() < THREADED_AHEAD; });
    if (stop_) throw stopped{};
    output_.push_back(std::move(current_));
    current_ = block{};
    if (!spare_.empty()) {
      current_ = std::move(spare_.back());
      spare_.pop_back();
      current_.size = 0;
    }
  }
  caller_wake_.notify_all();
}

// The worker with a threaded decoder: each piece of input straight on to
// it, the blocks filled as its output comes.
void read_ahead::workThreaded() {
  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    worker_wake_.wait(l, [&] { return stop_ || !input_.empty() || input_ended_; });
    if (stop_) return;
    const bool last = input_.empty();
    std::vector<std::byte> piece;
    if (!last) {
      piece = std::move(input_.front());
      input_.pop_front();
      input_left_ -= piece.size();
    }
    l.unlock();
    // Room for more input: the caller may be waiting to give it.
    caller_wake_.notify_all();
    std::exception_ptr failure;
    try {
      try {
        if (last) {
          threaded_->finish();
        } else {
          threaded_->write(std::move(piece));
        }
      } catch (const stopped&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      // What came so far, before the failure if any, goes out now.
      if (current_.size != 0) pushCurrent();
    } catch (const stopped&) {
      return;
    }
    l.lock();
    mtime_ = threaded_->mtime();
    if (failure || last) {
      failure_ = failure;
      done_ = true;
      caller_wake_.notify_all();
      return;
    }
  }
}

}  // namespace plim::python
