// plim::gzip_index (plim_index.hpp): building by a decoding, identity,
// the file, and the accessors.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "checksum/checksum.h"
#include "cxx/index_core.h"
#include "cxx/parallel_member.h"
#include "parallel/parallel_inflate.h"

namespace plim {

namespace {

using Core = detail::gzip_index_core;

inline constexpr const char* TEXT_OTHER_FILE =
    "the index is for another file or the file has changed";
// Serves both as the read size for file sources and as the least size worth decoding on threads: a
// file of 1,048,575 bytes goes through the single engine even when 8 threads are asked for.
inline constexpr std::size_t PIECE = 1 << 20;

// Hands out a mutable core even for a const index. A moved-from index has a null core, which
// becomes a stream_error here instead of a null dereference in the caller.
Core& coreOf(const gzip_index& index) {
  Core* c = detail::index_access::core(index);
  if (c == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  return *c;
}

// Sink for the threaded decoder. Building an index needs only what the recorder notes, so the
// decoded bytes are dropped.
void discard(void*, const unsigned char*, std::size_t) {}

// The parallel decoder over the file, recording.
void decodeRecordingOnThreads(gzip_index& index, IndexSource& source, unsigned threads) {
  // Writes straight into the index's core and is declared before the engine, which keeps a pointer
  // to it, so it outlives the engine on both ways out.
  IndexRecorder recorder(*detail::index_access::core(index));
  InflateSettings settings;
  settings.format = format::gzip;
  settings.threads = threads;
  settings.recorder = &recorder;
  ParallelInflate* engine = inflateCreate(settings, {discard, nullptr});
  // The engine is a raw handle, so it is destroyed both on the normal path and before an
  // exception, such as one for damaged data, goes on to the caller.
  try {
    if (source.file == nullptr) {
      inflateWhole(*engine, reinterpret_cast<const unsigned char*>(source.memory.data()),
                   source.memory.size());
    } else {
      std::vector<unsigned char> in(PIECE);
      // The position advances by what was really read, so a short read only makes the next piece
      // start earlier.
      for (std::uint64_t at = 0; at < source.size;) {
        const std::size_t got = sourceRead(source, at, in.data(), in.size());
        inflateWrite(*engine, in.data(), got);
        at += got;
      }
      inflateFinish(*engine);
    }
  } catch (...) {
    inflateDestroy(engine);
    throw;
  }
  inflateDestroy(engine);
}

// Decodes the whole file from source, recording into index.
void decodeRecording(gzip_index& index, IndexSource& source, unsigned threads) {
  // Below one PIECE, or with one thread, the file takes the single-engine path that follows.
  if (threads > 1 && source.size >= PIECE) {
    decodeRecordingOnThreads(index, source, threads);
    return;
  }
  decompressor engine({.format = format::gzip, .record = &index});
  std::vector<unsigned char> in(source.file != nullptr ? PIECE : 0);
  // Each step writes over this buffer again. The output is not kept, because the engine records
  // into the index through its record option.
  std::vector<std::byte> out(256 * 1024);
  std::uint64_t at = 0;
  bool ended = false;
  // A source in memory is offered as one piece and needs one pass; a file is read piece by piece.
  // The position moves only by what the engine consumed.
  while (at < source.size) {
    std::span<const std::byte> piece;
    if (source.file == nullptr) {
      piece = source.memory.subspan(static_cast<std::size_t>(at));
    } else {
      const std::size_t got = sourceRead(source, at, in.data(), in.size());
      piece = std::as_bytes(std::span(in.data(), got));
    }
    while (!piece.empty()) {
      const step_result r = engine.step(piece, out);
      piece = piece.subspan(r.consumed);
      at += r.consumed;
      ended = r.ended;
      // A step that neither takes input nor gives output while input is left would repeat forever,
      // so it is turned into an error.
      if (r.consumed == 0 && r.produced == 0 && !piece.empty()) {
        outcomeThrow(outcomeOf(errc::stream_error, TEXT_NO_PROGRESS));
      }
    }
  }
  // The output still held.
  while (!ended) {
    const step_result r = engine.step({}, out);
    ended = r.ended;
    if (r.produced == 0 && !ended) outcomeThrow(outcomeOf(errc::data_error, TEXT_TRUNCATED));
  }
}

// 0 asks for one thread per core as processCores counts them; either way the result is capped at
// THREADS_MAX.
unsigned threadsOf(unsigned threads) {
  return std::min(threads == 0 ? processCores() : threads, THREADS_MAX);
}

}  // namespace

// Reads only the two ends of the file and takes its size, so the cost does not grow with the file.
// The head is kept as a CRC-32, the tail as raw bytes.
IndexIdentity indexIdentityOf(IndexSource& source) {
  IndexIdentity id;
  id.file_size = source.size;
  std::vector<unsigned char> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size, INDEX_HEAD)));
  const std::size_t got = sourceRead(source, 0, head.data(), head.size());
  id.head_crc = crc32Update(0, head.data(), got);
  // Limiting n to the file size keeps the offset below from wrapping under zero: a file shorter
  // than INDEX_TAIL is read whole, from offset 0.
  const std::uint64_t n = std::min<std::uint64_t>(source.size, INDEX_TAIL);
  sourceRead(source, source.size - n, id.tail, static_cast<std::size_t>(n));
  return id;
}

// Completeness is tested first, so an unfinished index is reported as a stream_error and not as
// belonging to another file. The outcome is returned, letting matches() make a bool of it and
// check() an exception.
Outcome indexMatch(const Core& index, const IndexIdentity& identity) noexcept {
  if (!index.complete) return outcomeOf(errc::stream_error, "the index is not complete");
  if (!(index.identity == identity)) return outcomeOf(errc::data_error, TEXT_OTHER_FILE);
  return OUTCOME_OK;
}

gzip_index::gzip_index(std::uint64_t spacing) {
  // Refused before the core is allocated, since the destructor does not run when a constructor
  // throws.
  if (spacing == 0) outcomeThrow(outcomeOf(errc::stream_error, "the spacing must be at least 1"));
  core_ = new Core;
  core_->spacing = spacing;
}

gzip_index& gzip_index::operator=(gzip_index&& other) noexcept {
  if (this != &other) {
    delete core_;
    // Leaves the other index with a null core, the moved-from state that coreOf and the accessors
    // test for. The self-move test above keeps the core from being deleted and then taken back.
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

gzip_index::~gzip_index() {
  delete core_;
}

gzip_index gzip_index::build(std::span<const std::byte> file, const index_options& options) {
  gzip_index index(options.spacing);
  IndexSource source;
  source.memory = file;
  source.size = file.size();
  decodeRecording(index, source, threadsOf(options.threads));
  // Trimming follows a finished decoding and goes back to the compressed bytes. No check() is
  // needed, as the index was just made from them.
  indexTrim(*index.core_, nullptr, file, threadsOf(options.threads));
  return index;
}

gzip_index gzip_index::build(const std::filesystem::path& file, const index_options& options) {
  gzip_index index(options.spacing);
  IndexSource source;
  sourceOpen(source, file);
  try {
    decodeRecording(index, source, threadsOf(options.threads));
  } catch (...) {
    sourceClose(source);
    throw;
  }
  // Closed before trimming, which is given the path and not this source.
  sourceClose(source);
  indexTrim(*index.core_, &file, {}, threadsOf(options.threads));
  return index;
}

void gzip_index::trim(std::span<const std::byte> file, unsigned threads) {
  // Throws for a moved-from or incomplete index or a different file, before trimming can alter
  // anything.
  check(file);
  indexTrim(coreOf(*this), nullptr, file, threadsOf(threads));
}

void gzip_index::trim(const std::filesystem::path& file, unsigned threads) {
  check(file);
  indexTrim(coreOf(*this), &file, {}, threadsOf(threads));
}

std::vector<std::byte> gzip_index::serialize() const {
  const std::vector<unsigned char> bytes = indexSerialize(coreOf(*this));
  const auto view = std::as_bytes(std::span(bytes));
  return {view.begin(), view.end()};
}

gzip_index gzip_index::parse(std::span<const std::byte> bytes) {
  gzip_index index;
  // A failure throws here, and the partly filled index is destroyed without reaching the caller.
  outcomeCheck(
      indexParse(*index.core_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return index;
}

result<gzip_index> gzip_index::parse(std::span<const std::byte> bytes, std::nothrow_t) noexcept {
  try {
    gzip_index index;
    const Outcome o = indexParse(*index.core_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size());
    if (o.failed()) return outcomeResult<gzip_index>(o);
    return index;
  } catch (const std::bad_alloc&) {
    return outcomeResult<gzip_index>(outcomeOf(errc::memory_error, TEXT_MEMORY));
  }
}

void gzip_index::save(const std::filesystem::path& path) const {
  // Serializing comes before opening, because opening truncates: a moved-from index throws while
  // an existing file is still untouched.
  const std::vector<unsigned char> bytes = indexSerialize(coreOf(*this));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes and may itself fail, so the stream is tested only
  // afterwards. That one test covers opening, writing and closing.
  out.close();
  if (!out) outcomeThrow(outcomeOf(errc::file_error, "cannot write the index"));
}

gzip_index gzip_index::load(const std::filesystem::path& path) {
  IndexSource source;
  sourceOpen(source, path);
  std::vector<unsigned char> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(source.size));
    sourceRead(source, 0, bytes.data(), bytes.size());
  } catch (...) {
    sourceClose(source);
    throw;
  }
  sourceClose(source);
  return parse(std::as_bytes(std::span(bytes)));
}

// Any failure, a moved-from index included, counts as no match. The overload taking a path throws
// in such cases instead.
bool gzip_index::matches(std::span<const std::byte> file) const noexcept {
  if (core_ == nullptr) return false;
  IndexSource source;
  source.memory = file;
  source.size = file.size();
  try {
    return !indexMatch(*core_, indexIdentityOf(source)).failed();
  } catch (...) {
    return false;
  }
}

bool gzip_index::matches(const std::filesystem::path& file) const {
  IndexSource source;
  sourceOpen(source, file);
  try {
    const bool same = !indexMatch(coreOf(*this), indexIdentityOf(source)).failed();
    sourceClose(source);
    return same;
  } catch (...) {
    sourceClose(source);
    throw;
  }
}

void gzip_index::check(std::span<const std::byte> file) const {
  IndexSource source;
  source.memory = file;
  source.size = file.size();
  outcomeCheck(indexMatch(coreOf(*this), indexIdentityOf(source)));
}

void gzip_index::check(const std::filesystem::path& file) const {
  IndexSource source;
  sourceOpen(source, file);
  try {
    outcomeCheck(indexMatch(coreOf(*this), indexIdentityOf(source)));
  } catch (...) {
    sourceClose(source);
    throw;
  }
  sourceClose(source);
}

bool gzip_index::complete() const noexcept {
  return core_ != nullptr && core_->complete;
}

std::uint64_t gzip_index::spacing() const noexcept {
  return core_ != nullptr ? core_->spacing : 0;
}

std::uint64_t gzip_index::uncompressed_size() const noexcept {
  return core_ != nullptr ? core_->total_out : 0;
}

std::uint64_t gzip_index::compressed_size() const noexcept {
  return core_ != nullptr ? core_->identity.file_size : 0;
}

std::size_t gzip_index::size() const noexcept {
  return core_ != nullptr ? core_->points.size() : 0;
}

// Requires i < size(). This also rules out a moved-from index, whose size() is 0.
gzip_index::point gzip_index::at(std::size_t i) const noexcept {
  const IndexPoint& p = core_->points[i];
  return {p.out, p.bit, p.member, p.history};
}

// Two moved-from indexes are equal, and one never equals a live index. The spacing is not
// compared, so indexes asked for with different spacings are equal if their points and contents
// agree.
bool gzip_index::operator==(const gzip_index& other) const noexcept {
  if (core_ == nullptr || other.core_ == nullptr) return core_ == other.core_;
  const Core& a = *core_;
  const Core& b = *other.core_;
  if (a.complete != b.complete || !(a.identity == b.identity) || a.total_out != b.total_out ||
      a.points.size() != b.points.size()) {
    return false;
  }
  std::vector<unsigned char> wa(INDEX_WINDOW);
  std::vector<unsigned char> wb(INDEX_WINDOW);
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    const IndexPoint& p = a.points[i];
    const IndexPoint& q = b.points[i];
    if (p.out != q.out || p.bit != q.bit || p.member != q.member || p.history != q.history) {
      return false;
    }
    // The windows are compared as indexWindow gives them back, not as the points store them. Both
    // points have the same history length by now, so one length serves for both; a length of 0
    // compares equal.
    indexWindow(a, p, wa.data());
    indexWindow(b, q, wb.data());
    if (std::memcmp(wa.data(), wb.data(), p.history) != 0) return false;
  }
  return true;
}

}  // namespace plim
