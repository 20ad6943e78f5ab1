// The compressing stream buffer and its std::ostream.
//
// The put area is the input buffer: characters written collect there, and
// each time it is full (or on flush and close) its contents go through the
// compressor into the output buffer, which is handed to the destination
// whenever a step filled it and at the end of every drain.  A write at
// least as large as the input buffer goes to the compressor straight from
// the caller's bytes.
//
// Failures.  Every failure is thrown as an exception (plim::error, or
// whatever the destination stream throws), and kept: from then on every
// operation throws it again, and close() reports it, since the data can no
// longer all be there.  The std::ostream functions catch the exception and
// set badbit.
//
// The end.  close() finishes the stream.  So does the destructor, except
// while an exception unwinds the stack past the buffer: a stream cut short
// by a failure elsewhere is left unfinished, so that reading it reports the
// damage, rather than finished into a complete, valid stream of part of the
// data.
//
// Watched (the options' progress or stop), each drain goes to the engine
// by pieces, with the figures and the stop between them; a stop releases
// the engine at once, its threads joined, and is kept as a failure, so
// the stream is never finished.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/hook_memory.h"
#include "common/outcome.h"
#include "cxx/parallel_member.h"
#include "cxx/progress_watch.h"
#include "cxx/stream_plumbing.h"

namespace plim {

struct detail::compress_streambuf_core {
  explicit compress_streambuf_core(int) noexcept {}
  ~compress_streambuf_core() { memberClose(member); }
  compress_streambuf_core(const compress_streambuf_core&) = delete;
  compress_streambuf_core& operator=(const compress_streambuf_core&) = delete;

  ParallelMember member;
  Watch watch;
  StreamPlumbing io;             // in_buffer is the put area
  std::ostream* sink = nullptr;  // when not io.file
  std::uint64_t handed_on = 0;
  bool finished = false;  // flush::finish has ended the stream
  bool closed = false;
  int unwinding_at_start = 0;
};

namespace {

using Core = detail::compress_streambuf_core;

// Where the engine's output goes: the destination, as it comes.
void coreHandOn(void* context, const unsigned char* bytes, std::size_t n) {
  Core& c = *static_cast<Core*>(context);
  if (n == 0) return;
  if (c.io.file != nullptr) {
    errno = 0;
    if (std::fwrite(bytes, 1, n, c.io.file) != n) plumbingFileFailure(TEXT_WRITE);
  } else {
    c.sink->write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    if (!*c.sink) outcomeThrow(outcomeOf(errc::file_error, TEXT_WRITE));
  }
  c.handed_on += n;
}

// The stream's engine: with threads when the options ask for them, else
// one engine, fed either way so that the bytes are the one call's however
// the data is written (see parallel_member.h).
Core* coreMake(const compress_options& options, std::size_t buffer_size,
               const std::filesystem::path* path, std::ostream* sink) {
  outcomeCheck(compressOptionsCheck(options));
  // The engine hands its output on from buffers of its own: the put area
  // is all this side needs.
  Core* c = plumbingMake<Core>(0, options.hooks, buffer_size, false, path, "wb");
  c->sink = sink;
  c->watch = Watch::of(options);
  c->unwinding_at_start = std::uncaught_exceptions();
  try {
    const unsigned workers = parallelWorkers(options);
    memberOpen(c->member, options, workers > 1 ? workers : 0, {coreHandOn, c});
  } catch (...) {
    plumbingDestroy(c);
    throw;
  }
  return c;
}

void coreFlushDestination(Core& c) {
  if (c.io.file != nullptr) {
    errno = 0;
    if (std::fflush(c.io.file) != 0) plumbingFileFailure(TEXT_WRITE);
  } else {
    c.sink->flush();
    if (!*c.sink) outcomeThrow(outcomeOf(errc::file_error, TEXT_WRITE));
  }
}

// Watched: a stop asked ends the engine; tick, after the figures so far.
void coreStopped(Core& c, const Outcome& stop) {
  if (!stop.failed()) return;
  memberClose(c.member);
  outcomeThrow(stop);
}

void coreWatch(Core& c) {
  coreStopped(c, c.watch.tick(c.member.size, c.handed_on));
}

// Compresses input with the flush given, handing on all the output the
// engine has for it.
void coreDrain(Core& c, std::span<const std::byte> input, plim::flush mode) {
  if (!c.watch.active()) {
    memberWrite(c.member, input);
  } else {
    coreStopped(c, c.watch.start());
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min(WATCH_PIECE, input.size() - at);
      memberWrite(c.member, input.subspan(at, n));
      at += n;
      coreWatch(c);
    }
  }
  switch (mode) {
    case flush::none:
      memberPoll(c.member);
      break;
    case flush::finish:
      memberFinish(c.member);
      break;
    default:
      memberFlush(c.member, mode);
      break;
  }
  if (c.watch.active()) {
    if (mode == flush::finish) {
      c.watch.done(c.member.size, c.handed_on);
    } else {
      coreWatch(c);
    }
  }
}

Core& coreOf(Core* c) {
  if (c == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  return *c;
}

// Nothing may be written or flushed once closed, and no write may follow
// the end of the stream: it could not reach the data.  Thrown within
// plumbingGuard, so the refusal is kept for error() like any failure.
void coreRefuseClosed(const Core& c) {
  if (c.closed) outcomeThrow(outcomeOf(errc::stream_error, TEXT_CLOSED));
}

void coreRefuseAfterEnd(const Core& c) {
  coreRefuseClosed(c);
  if (c.finished) outcomeThrow(outcomeOf(errc::stream_error, TEXT_ENDED));
}

}  // namespace

compress_streambuf::compress_streambuf(std::ostream& sink, const compress_options& options,
                                       std::size_t buffer_size)
    : core_(coreMake(options, buffer_size, nullptr, &sink)) {
  setp(core_->io.in_buffer, core_->io.in_buffer + core_->io.size);
}

compress_streambuf::compress_streambuf(const std::filesystem::path& path,
                                       const compress_options& options, std::size_t buffer_size)
    : core_(coreMake(options, buffer_size, &path, nullptr)) {
  setp(core_->io.in_buffer, core_->io.in_buffer + core_->io.size);
}

compress_streambuf::compress_streambuf(compress_streambuf&& other) noexcept
    : std::streambuf(other), core_(std::exchange(other.core_, nullptr)) {
  other.setp(nullptr, nullptr);
  if (core_ != nullptr) core_->unwinding_at_start = std::uncaught_exceptions();
}

compress_streambuf& compress_streambuf::operator=(compress_streambuf&& other) noexcept {
  if (this == &other) return *this;
  { compress_streambuf ended(std::move(*this)); }
  std::streambuf::operator=(other);
  core_ = std::exchange(other.core_, nullptr);
  other.setp(nullptr, nullptr);
  if (core_ != nullptr) core_->unwinding_at_start = std::uncaught_exceptions();
  return *this;
}

void compress_streambuf::abandon() noexcept {
  if (core_ == nullptr || core_->closed) return;
  core_->closed = true;
  setp(nullptr, nullptr);
  memberClose(core_->member);
  plumbingCloseFile(core_->io);
}

compress_streambuf::~compress_streambuf() {
  if (core_ != nullptr && !core_->closed) {
    if (std::uncaught_exceptions() > core_->unwinding_at_start) {
      core_->closed = true;
    } else {
      try {
        close();
      } catch (...) {
        // A destructor cannot report it; close() is the call that does.
      }
    }
  }
  plumbingDestroy(core_);
}

// The members below run their work through plumbingGuard, and on a
// failure take the put area away, so that every later write comes to
// xsputn and meets the failure again.

compress_streambuf::int_type compress_streambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    flush(plim::flush::none);
  } else {
    const char_type one = traits_type::to_char_type(c);
    xsputn(&one, 1);
  }
  return traits_type::not_eof(c);
}

std::streamsize compress_streambuf::xsputn(const char_type* s, std::streamsize n) {
  if (n <= 0) return 0;
  const auto count = static_cast<std::size_t>(n);
  if (count <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(count));
    return n;
  }
  Core& k = coreOf(core_);
  plumbingGuard(
      k.io,
      [&] {
        coreRefuseAfterEnd(k);
        coreDrain(k, std::as_bytes(std::span(pbase(), pptr())), flush::none);
        setp(k.io.in_buffer, k.io.in_buffer + k.io.size);
        if (count >= k.io.size) {
          coreDrain(k, std::as_bytes(std::span(s, count)), flush::none);
        } else {
          std::memcpy(pptr(), s, count);
          pbump(static_cast<int>(count));
        }
      },
      [this] { setp(nullptr, nullptr); });
  return n;
}

int compress_streambuf::sync() {
  flush(plim::flush::none);
  return 0;
}

void compress_streambuf::flush(plim::flush mode) {
  Core& k = coreOf(core_);
  plumbingGuard(
      k.io,
      [&] {
        coreRefuseClosed(k);
        coreDrain(k, std::as_bytes(std::span(pbase(), pptr())), mode);
        // After the end every write comes to overflow, which refuses it.
        if (mode == plim::flush::finish) k.finished = true;
        if (k.finished) {
          setp(nullptr, nullptr);
        } else {
          setp(k.io.in_buffer, k.io.in_buffer + k.io.size);
        }
        coreFlushDestination(k);
      },
      [this] { setp(nullptr, nullptr); });
}

void compress_streambuf::close() {
  if (core_ == nullptr || core_->closed) return;
  Core& k = *core_;
  k.closed = true;
  std::exception_ptr failure = k.io.failure;
  if (!failure) {
    try {
      coreDrain(k, std::as_bytes(std::span(pbase(), pptr())), plim::flush::finish);
      coreFlushDestination(k);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  setp(nullptr, nullptr);
  if (!plumbingCloseFile(k.io) && !failure) {
    try {
      plumbingFileFailure(TEXT_CLOSE);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    k.io.failure = failure;
    std::rethrow_exception(failure);
  }
}

bool compress_streambuf::is_open() const noexcept {
  return core_ != nullptr && !core_->closed;
}

std::error_code compress_streambuf::error() const noexcept {
  return core_ != nullptr ? plumbingFailureCode(core_->io) : std::error_code{};
}

const char* compress_streambuf::message() const noexcept {
  return core_ != nullptr ? plumbingFailureText(core_->io) : "";
}

std::uint64_t compress_streambuf::total_in() const noexcept {
  if (core_ == nullptr) return 0;
  return core_->member.size + static_cast<std::uint64_t>(pptr() - pbase());
}

std::uint64_t compress_streambuf::total_out() const noexcept {
  return core_ != nullptr ? core_->handed_on : 0;
}

// The stream: the buffer is a member, built after the std::ostream base,
// which is therefore given it only once it exists.
compress_ostream::compress_ostream(std::ostream& sink, const compress_options& options,
                                   std::size_t buffer_size)
    : std::ostream(nullptr), buf_(sink, options, buffer_size) {
  std::ostream::rdbuf(&buf_);
}

compress_ostream::compress_ostream(const std::filesystem::path& path,
                                   const compress_options& options, std::size_t buffer_size)
    : std::ostream(nullptr), buf_(path, options, buffer_size) {
  std::ostream::rdbuf(&buf_);
}

compress_ostream::~compress_ostream() = default;

compress_ostream::compress_ostream(compress_ostream&& other) noexcept
    : std::ostream(std::move(other)), buf_(std::move(other.buf_)) {
  set_rdbuf(&buf_);
}

compress_ostream& compress_ostream::operator=(compress_ostream&& other) noexcept {
  if (this != &other) {
    buf_ = std::move(other.buf_);
    std::ostream::operator=(std::move(other));
  }
  return *this;
}

namespace {

// Sets badbit without throwing for it, whatever exceptions() says: the
// caller is about to throw the failure itself.
void markBad(std::ios& stream) noexcept {
  try {
    stream.setstate(std::ios::badbit);
  } catch (...) {
  }
}

}  // namespace

compress_ostream& compress_ostream::flush(plim::flush mode) {
  try {
    buf_.flush(mode);
  } catch (...) {
    markBad(*this);
    throw;
  }
  return *this;
}

void compress_ostream::close() {
  try {
    buf_.close();
  } catch (...) {
    markBad(*this);
    throw;
  }
}

}  // namespace plim
