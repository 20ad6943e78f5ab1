// Decoding on threads (see threaded_decoder.h).
#include "threaded_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "parallel/parallel_inflate.h"
#include "py_support.h"

namespace plim::python {

namespace {

// A member's DEFLATE data past this much input is shared out: less fits
// in the parallel decoder's first chunk and would be decoded by one
// thread anyway.
constexpr std::size_t LARGE_DATA = std::size_t{1} << 20;

// Output of a member decoded here, handed to the sink at a time.
constexpr std::size_t STAGING_SIZE = 256 * 1024;

// The fault a failure of the parallel decoder is, as decoder and
// gzip_members report the same failure met on one thread.
fault faultOf(const plim::Outcome& o, bool gzip) {
  switch (o.code) {
    case plim::errc::memory_error:
      return {fault_kind::memory, ""};
    case plim::errc::stream_error:
      return {fault_kind::usage, o.message};
    default:
      if (std::strcmp(o.message, plim::TEXT_TRUNCATED) == 0) {
        return {fault_kind::truncated, TEXT_ENDED_EARLY};
      }
      return {gzip ? fault_kind::bad_gzip : fault_kind::data, o.message};
  }
}

}  // namespace

threaded_decoder::threaded_decoder(stream_format format, unsigned threads, sink_fn sink,
                                   void* context)
    : format_(format), threads_(threads), sink_(sink), context_(context) {}

threaded_decoder::~threaded_decoder() {
  endEngine();
}

void threaded_decoder::write(std::vector<std::byte> bytes) {
  if (bytes.empty()) return;
  pending_.emplace_back();
  pending_.back().owned = std::move(bytes);
  pending_.back().bytes = pending_.back().owned;
  run();
}

void threaded_decoder::finish() {
  input_ended_ = true;
  run();
}

void threaded_decoder::whole(std::span<const std::byte> input) {
  borrowed_ = true;
  input_ended_ = true;
  if (!input.empty()) pending_.push_back({{}, input});
  run();
}

std::optional<std::uint32_t> threaded_decoder::mtime() const noexcept {
  if (members_ && members_->has_mtime()) return members_->mtime();
  return std::nullopt;
}

std::span<const std::byte> threaded_decoder::front() const noexcept {
  if (pending_.empty()) return {};
  return pending_.front().bytes.subspan(offset_);
}

void threaded_decoder::advance(std::size_t n) {
  while (n != 0) {
    const std::size_t left = pending_.front().bytes.size() - offset_;
    if (n < left) {
      offset_ += n;
      return;
    }
    n -= left;
    pending_.pop_front();
    offset_ = 0;
  }
  if (!pending_.empty() && offset_ == pending_.front().bytes.size()) {
    pending_.pop_front();
    offset_ = 0;
  }
}

std::size_t threaded_decoder::pendingSize() const noexcept {
  std::size_t n = 0;
  for (const piece& p : pending_) n += p.bytes.size();
  return n - offset_;
}

void threaded_decoder::run() {
  if (ended_) return;
  if (format_ == stream_format::automatic) {
    // The format from the first two bytes, as decoder tells it.
    const std::size_t held = pendingSize();
    if (held < 2) {
      if (!input_ended_) return;
      ended_ = true;
      if (held == 0) return;
      fail(fault_kind::truncated, TEXT_ENDED_EARLY);
    }
    std::byte first[2];
    std::size_t got = 0;
    for (std::size_t i = 0; got < 2; ++i) {
      const std::span<const std::byte> b = pending_[i].bytes.subspan(i == 0 ? offset_ : 0);
      const std::size_t n = std::min(b.size(), 2 - got);
      std::memcpy(first + got, b.data(), n);
      got += n;
    }
    const plim::format found = plim::detect(first);
    format_ = found == plim::format::gzip      ? stream_format::gzip
              : found == plim::format::wrapped ? stream_format::wrapped
                                               : stream_format::raw;
  }
  if (format_ == stream_format::gzip) {
    runGzip();
  } else {
    wholeStream();
  }
}

bool threaded_decoder::runGzip() {
  if (!members_) members_.emplace(true);
  for (;;) {
    if (engine_ != nullptr) {
      if (!dataOnThreads()) return false;
      continue;
    }
    if (members_->in_data()) {
      if (data_in_ == 0 && next_on_threads_ && (!borrowed_ || pendingSize() >= LARGE_DATA)) {
        startEngine(plim::format::raw, true);
        continue;
      }
      if (!dataHere()) return false;
      continue;
    }
    const std::span<const std::byte> in = front();
    if (in.empty()) {
      if (!input_ended_) return false;
      members_->finish();
      ended_ = true;
      return true;
    }
    advance(members_->frame(in));
  }
}

// The member's data on this thread, by gzip_members' engine; false when it
// wants more input.
bool threaded_decoder::dataHere() {
  if (staging_.empty()) staging_.resize(STAGING_SIZE);
  for (;;) {
    const std::span<const std::byte> in = front();
    if (in.empty() && !input_ended_) return false;
    const decode_step s = members_->data(in, staging_);
    advance(s.consumed);
    data_in_ += s.consumed;
    if (s.produced != 0) sink_(context_, staging_.data(), s.produced);
    // A failure after the bytes before it, or the input ended inside the
    // data (once all it gave is out).
    if (s.failed || (in.empty() && members_->in_data() && s.produced < staging_.size())) {
      members_->finish();
    }
    if (!members_->in_data()) {
      next_on_threads_ = data_in_ >= LARGE_DATA;
      data_in_ = 0;
      return true;
    }
    if (s.consumed == 0 && s.produced == 0) {
      fail(fault_kind::usage, "the engine made no progress");
    }
  }
}

void threaded_decoder::startEngine(plim::format f, bool stop_at_trailing) {
  plim::InflateSettings settings;
  settings.format = f;
  settings.threads = threads_;
  settings.stop_at_trailing = stop_at_trailing;
  try {
    engine_ = plim::inflateCreate(settings, {toSink, this});
  } catch (const plim::error& e) {
    if (e.code() == plim::errc::memory_error) fail(fault_kind::memory, "");
    fail(fault_kind::usage, e.what());
  } catch (const std::bad_alloc&) {
    fail(fault_kind::memory, "");
  }
  fed_.clear();
  fed_first_ = fed_end_ = 0;
  data_out_ = 0;
}

void threaded_decoder::endEngine() {
  plim::inflateDestroy(engine_);
  engine_ = nullptr;
  fed_.clear();
}

void threaded_decoder::toSink(void* context, const unsigned char* bytes, std::size_t size) {
  auto& self = *static_cast<threaded_decoder*>(context);
  self.data_out_ += size;
  self.sink_(self.context_, reinterpret_cast<const std::byte*>(bytes), size);
}

// Calls into the parallel decoder, its failures made faults (and the
// decoder gone); what the sink throws goes through as it is.
template <class F>
void threaded_decoder::engineCall(F call) {
  try {
    call();
  } catch (const plim::InflateFailure& x) {
    // A member's data that ends before the input given: on one thread the
    // parallel decoder says so as trailing data.  Its end is known.
    if (!engine_whole_ && std::strcmp(x.outcome.message, plim::TEXT_TRAILING) == 0 &&
        plim::inflateStatus(*engine_).ended) {
      return;
    }
    endEngine();
    throw faultOf(x.outcome, !engine_whole_);
  } catch (const plim::error& e) {
    endEngine();
    if (e.code() == plim::errc::memory_error) fail(fault_kind::memory, "");
    fail(fault_kind::usage, e.what());
  } catch (const std::bad_alloc&) {
    endEngine();
    fail(fault_kind::memory, "");
  } catch (...) {
    endEngine();
    throw;
  }
}

// Feeds the member's data to the parallel decoder; false when it wants
// more input.
bool threaded_decoder::dataOnThreads() {
  if (borrowed_) {
    const std::span<const std::byte> rest = front();
    engineCall([&] {
      plim::inflateWhole(*engine_, reinterpret_cast<const unsigned char*>(rest.data()),
                         rest.size());
    });
    engineEnded();
    return true;
  }
  while (!pending_.empty()) {
    piece p = std::move(pending_.front());
    p.bytes = p.bytes.subspan(offset_);
    pending_.pop_front();
    offset_ = 0;
    fed_.push_back(std::move(p));
    const std::span<const std::byte> b = fed_.back().bytes;
    fed_end_ += b.size();
    engineCall([&] {
      plim::inflateWrite(*engine_, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    });
    const plim::InflateStatus status = plim::inflateStatus(*engine_);
    if (status.ended) {
      engineEnded();
      return true;
    }
    release(status.progress);
  }
  if (!input_ended_) return false;
  engineCall([&] { plim::inflateFinish(*engine_); });
  engineEnded();
  return true;
}

// Input the parallel decoder's output has passed is never needed again.
void threaded_decoder::release(std::uint64_t progress) {
  while (!fed_.empty() && fed_first_ + fed_.front().bytes.size() <= progress) {
    fed_first_ += fed_.front().bytes.size();
    fed_.pop_front();
  }
}

// The member's data has ended: what the parallel decoder was given past its
// end goes back to the framing, and the trailer is checked against its
// output.
void threaded_decoder::engineEnded() {
  const plim::InflateStatus status = plim::inflateStatus(*engine_);
  const std::uint64_t end = status.consumed;
  if (borrowed_) {
    advance(static_cast<std::size_t>(end));
  } else {
    // The end lies at or past the output's progress, so in what was kept.
    if (end < fed_first_) fail(fault_kind::usage, "the end of the data was not kept");
    std::uint64_t skip = end - fed_first_;
    while (!fed_.empty() && skip >= fed_.front().bytes.size()) {
      skip -= fed_.front().bytes.size();
      fed_.pop_front();
    }
    if (!fed_.empty()) {
      // In front of what was not fed, from where the data ended.
      if (!pending_.empty()) pending_.front().bytes = pending_.front().bytes.subspan(offset_);
      while (!fed_.empty()) {
        pending_.push_front(std::move(fed_.back()));
        fed_.pop_back();
      }
      offset_ = static_cast<std::size_t>(skip);
    }
  }
  const std::uint64_t size = data_out_;
  endEngine();
  members_->data_decoded(status.crc, static_cast<std::uint32_t>(size));
  next_on_threads_ = end >= LARGE_DATA;
}

// A raw or wrapped stream, all of it on threads.
bool threaded_decoder::wholeStream() {
  if (engine_ == nullptr) {
    engine_whole_ = true;
    startEngine(format_ == stream_format::raw ? plim::format::raw : plim::format::wrapped, false);
  }
  if (borrowed_) {
    const std::span<const std::byte> rest = front();
    engineCall([&] {
      plim::inflateWhole(*engine_, reinterpret_cast<const unsigned char*>(rest.data()),
                         rest.size());
    });
  } else {
    while (!pending_.empty()) {
      const std::span<const std::byte> b = front();
      engineCall([&] {
        plim::inflateWrite(*engine_, reinterpret_cast<const unsigned char*>(b.data()), b.size());
      });
      pending_.pop_front();
      offset_ = 0;
    }
    if (!input_ended_) return false;
    engineCall([&] { plim::inflateFinish(*engine_); });
  }
  pending_.clear();
  offset_ = 0;
  endEngine();
  ended_ = true;
  return true;
}

}  // namespace plim::python
