// plim::gzip_reader (plim_index.hpp): reading at an offset from the last
// point before it.
//
// The reader's decompressor is set down at the point (decompressor_resume.h)
// as if it had decoded everything before: the bit position, the history
// (the window the index holds), the output offset, and the member's check
// marked unknown, so its trailer goes unchecked (the members after it are
// checked in full).  It then decodes the bytes before the offset into a
// scratch buffer and the wanted ones into the caller's.  Where the last
// read ended, and anywhere after it short of the next point, the next
// read goes on from there.  A read that reaches the end of the data reads
// the last trailer too, so that reading everything checks everything.
#include <algorithm>
#include <cstring>
#include <memory>

#include "cxx/decompressor_resume.h"
#include "cxx/index_core.h"

namespace plim {

namespace {

inline constexpr std::size_t INPUT_PIECE = 128 * 1024;
inline constexpr std::size_t SCRATCH = 64 * 1024;
inline constexpr const char* TEXT_PAST_END = "offset past the end of the data";
inline constexpr const char* TEXT_CUT = "the file ends before the data its index describes";

}  // namespace

struct detail::gzip_reader_core {
  const gzip_index_core* index = nullptr;
  IndexSource source;
  decompressor engine{decompress_options{.format = format::gzip}};
  std::vector<unsigned char> input = std::vector<unsigned char>(INPUT_PIECE);
  std::vector<unsigned char> window = std::vector<unsigned char>(INDEX_WINDOW);
  std::vector<std::byte> scratch = std::vector<std::byte>(SCRATCH);

  // Where the engine stands: its next output byte's offset, the input it
  // has not taken yet ([in_pos, in_end) of `input`, then the file from
  // in_next on).
  bool positioned = false;
  std::uint64_t pos = 0;
  std::uint64_t in_next = 0;
  std::size_t in_pos = 0;
  std::size_t in_end = 0;

  ~gzip_reader_core() { sourceClose(source); }
};

namespace {

using Core = detail::gzip_reader_core;

Outcome readerFailure() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return outcomeOf(errc::memory_error, TEXT_MEMORY);
  } catch (...) {
    return outcomeOf(errc::file_error, TEXT_READ);
  }
}

Outcome seekTo(Core& c, const IndexPoint& p) noexcept {
  c.positioned = false;
  if (const std::error_code e = c.engine.reset(std::nothrow)) {
    return outcomeOf(static_cast<errc>(e.value()), TEXT_MEMORY);
  }
  DecompressorResume r;
  r.active = format::gzip;
  r.total_out = p.out;
  std::uint64_t from = p.bit >> 3;
  if (p.member) {
    r.member_header = true;
    r.later_member = p.bit != 0;
  } else {
    const auto used = static_cast<std::uint32_t>(p.bit & 7);
    if (used != 0) {
      unsigned char byte = 0;
      try {
        if (sourceRead(c.source, from, &byte, 1) != 1) return outcomeOf(errc::data_error, TEXT_CUT);
      } catch (...) {
        return readerFailure();
      }
      r.bits = byte >> used;
      r.count = 8 - used;
      ++from;
    }
    indexWindow(*c.index, p, c.window.data());
    r.history = c.window.data();
    r.history_length = p.history;
    r.unchecked = true;
  }
  r.total_in = from;
  if (const Outcome o = decompressorResume(c.engine, r); o.failed()) return o;
  c.pos = p.out;
  c.in_next = from;
  c.in_pos = c.in_end = 0;
  c.positioned = true;
  return OUTCOME_OK;
}

// Decodes into out (all of it: the data holds that much, the index says).
Outcome decodeInto(Core& c, std::span<std::byte> out) noexcept {
  while (!out.empty()) {
    if (c.in_pos == c.in_end) {
      try {
        c.in_end = sourceRead(c.source, c.in_next, c.input.data(), c.input.size());
      } catch (...) {
        return readerFailure();
      }
      c.in_pos = 0;
      c.in_next += c.in_end;
    }
    const auto in = std::as_bytes(std::span(c.input.data() + c.in_pos, c.in_end - c.in_pos));
    const result<step_result> r = c.engine.step(in, out, std::nothrow);
    if (!r) return outcomeOf(static_cast<errc>(r.error().value()), r.message());
    c.in_pos += r->consumed;
    c.pos += r->produced;
    out = out.subspan(r->produced);
    if (r->produced == 0 && r->consumed == 0 && !out.empty()) {
      // Nothing more from the file: it was cut short or changed.
      return outcomeOf(errc::data_error, TEXT_CUT);
    }
  }
  return OUTCOME_OK;
}

// At the end of the data: the last trailer is read and checked, and
// nothing may follow it (the file the index describes ends there).
Outcome finishAtEnd(Core& c) noexcept {
  for (;;) {
    if (c.in_pos == c.in_end) {
      try {
        c.in_end = sourceRead(c.source, c.in_next, c.input.data(), c.input.size());
      } catch (...) {
        return readerFailure();
      }
      c.in_pos = 0;
      c.in_next += c.in_end;
    }
    const auto in = std::as_bytes(std::span(c.input.data() + c.in_pos, c.in_end - c.in_pos));
    const result<step_result> r = c.engine.step(in, std::span(c.scratch).first(1), std::nothrow);
    if (!r) return outcomeOf(static_cast<errc>(r.error().value()), r.message());
    c.in_pos += r->consumed;
    if (r->produced != 0) return outcomeOf(errc::data_error, TEXT_CUT);
    if (r->ended && c.in_pos == c.in_end && c.in_next >= c.source.size) return OUTCOME_OK;
    if (r->consumed == 0 && c.in_pos == c.in_end && c.in_next >= c.source.size) {
      return outcomeOf(errc::data_error, TEXT_CUT);
    }
  }
}

Outcome readAt(Core& c, std::uint64_t offset, std::span<std::byte> out,
               std::size_t& done) noexcept {
  done = 0;
  const detail::gzip_index_core& index = *c.index;
  if (offset > index.total_out) return outcomeOf(errc::buffer_error, TEXT_PAST_END);
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), index.total_out - offset));
  if (n == 0) return OUTCOME_OK;
  const IndexPoint& p = indexPointBefore(index, offset);
  // Going on from where the engine stands is never more work than
  // starting again from the point.
  if (!(c.positioned && c.pos <= offset && c.pos >= p.out)) {
    if (const Outcome o = seekTo(c, p); o.failed()) return o;
  }
  while (c.pos < offset) {
    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset - c.pos, SCRATCH));
    if (const Outcome o = decodeInto(c, std::span(c.scratch).first(skip)); o.failed()) {
      c.positioned = false;
      return o;
    }
  }
  Outcome o = decodeInto(c, out.first(n));
  if (!o.failed() && c.pos == index.total_out) o = finishAtEnd(c);
  if (o.failed()) {
    c.positioned = false;
    return o;
  }
  done = n;
  return OUTCOME_OK;
}

Core* makeReader(const gzip_index& index) {
  const detail::gzip_index_core* i = detail::index_access::core(index);
  if (i == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  if (!i->complete) outcomeThrow(outcomeOf(errc::stream_error, "the index is not complete"));
  auto c = std::make_unique<Core>();
  c->index = i;
  return c.release();
}

void checkReader(Core* c) {
  try {
    outcomeCheck(indexMatch(*c->index, indexIdentityOf(c->source)));
  } catch (...) {
    delete c;
    throw;
  }
}

}  // namespace

gzip_reader::gzip_reader(const std::filesystem::path& file, const gzip_index& index)
    : core_(makeReader(index)) {
  try {
    sourceOpen(core_->source, file);
  } catch (...) {
    delete core_;
    throw;
  }
  checkReader(core_);
}

gzip_reader::gzip_reader(std::span<const std::byte> file, const gzip_index& index)
    : core_(makeReader(index)) {
  core_->source.memory = file;
  core_->source.size = file.size();
  checkReader(core_);
}

gzip_reader& gzip_reader::operator=(gzip_reader&& other) noexcept {
  if (this != &other) {
    delete core_;
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

gzip_reader::~gzip_reader() {
  delete core_;
}

std::size_t gzip_reader::read_at(std::uint64_t offset, std::span<std::byte> out) {
  if (core_ == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  std::size_t done;
  outcomeCheck(readAt(*core_, offset, out, done));
  return done;
}

result<std::size_t> gzip_reader::read_at(std::uint64_t offset, std::span<std::byte> out,
                                         std::nothrow_t) noexcept {
  if (core_ == nullptr)
    return outcomeResult<std::size_t>(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  std::size_t done;
  if (const Outcome o = readAt(*core_, offset, out, done); o.failed()) {
    return outcomeResult<std::size_t>(o);
  }
  return done;
}

std::uint64_t gzip_reader::size() const noexcept {
  return core_ != nullptr ? core_->index->total_out : 0;
}

}  // namespace plim
