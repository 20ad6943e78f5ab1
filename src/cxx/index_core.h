// The index of seek points behind plim::gzip_index (plim_index.hpp), and
// the recorder through which every decoder fills one: the one-thread
// decompressor (decompressor.cpp), the parallel decoder and the builders.
//
// A point is a position from which a decoder can start: a gzip member's
// first byte, or a DEFLATE block boundary, with the history the data
// before it left (at most the last 32 KiB of the member so far).  Which
// boundaries become points is decided by the output alone, so every
// decoder, on any number of threads, picks the same ones: the file's
// start, then the first boundary at or past the previous point plus the
// spacing, in the order of the stream (a member's start comes before its
// first block, at the same output offset).
//
// A window is kept as runs of the history's bytes: a full window is one
// run; a trimmed one (indexTrim) keeps only the bytes that the decoding
// from the point can reach, the rest reading as zeros, which no match
// from there ever copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/outcome.h"
#include "cxx/index_file.h"
#include "plim_index.hpp"

namespace plim {

inline constexpr std::uint32_t INDEX_WINDOW = 32768;
// The file's first bytes whose CRC-32 the identity holds.
inline constexpr std::uint32_t INDEX_HEAD = 65536;
inline constexpr std::uint32_t INDEX_TAIL = 8;

struct IndexPoint {
  std::uint64_t out = 0;      // uncompressed offset
  std::uint64_t bit = 0;      // the compressed file's bit where decoding starts
  bool member = false;        // a member's first byte (bit is a multiple of 8, no history)
  std::uint32_t history = 0;  // bytes of history before out, at most INDEX_WINDOW
  std::uint32_t runs = 0;     // runs of the window: [first_run, first_run + runs)
  std::uint32_t first_run = 0;
  std::uint64_t first_byte = 0;  // their bytes, in order, from here in IndexCore::bytes
};

// A run of a window: history bytes [start, start + length).
struct IndexRun {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

// What identifies the gzip file an index belongs to.
struct IndexIdentity {
  std::uint64_t file_size = 0;
  std::uint32_t head_crc = 0;           // CRC-32 of the first min(file_size, INDEX_HEAD) bytes
  unsigned char tail[INDEX_TAIL] = {};  // the last bytes (fewer in a shorter file: zeros after)
  bool operator==(const IndexIdentity&) const = default;
};

struct detail::gzip_index_core {
  std::uint64_t spacing = gzip_index::default_spacing;
  bool complete = false;
  IndexIdentity identity{};
  std::uint64_t total_out = 0;
  std::vector<IndexPoint> points;
  std::vector<IndexRun> runs;
  std::vector<unsigned char> bytes;
};

struct detail::index_access {
  static gzip_index_core* core(const gzip_index& index) noexcept { return index.core_; }
};

// The window of point p as history bytes (p.history of them, zeros where
// no run keeps them) into out.
void indexWindow(const detail::gzip_index_core& index, const IndexPoint& p,
                 unsigned char* out) noexcept;

// The last point at or before uncompressed offset `offset`.
const IndexPoint& indexPointBefore(const detail::gzip_index_core& index,
                                   std::uint64_t offset) noexcept;

// Records the points of one decoding, in the order of the stream.  The
// decoder tells it every boundary it passes (before the output after it)
// and hands it the output and the compressed input as they go; it keeps
// only what the points need: the output in the last window before each,
// the identity's head and tail.
class IndexRecorder {
 public:
  explicit IndexRecorder(detail::gzip_index_core& index);

  // Starts again, the index emptied (its spacing kept).
  void start() noexcept;

  // A boundary at uncompressed offset out (at least what was output so
  // far) and compressed bit `bit`.  May allocate: throws std::bad_alloc.
  void boundary(std::uint64_t out, std::uint64_t bit, bool member);

  // Output from offset output_so_far(), in order.
  void output(const unsigned char* bytes, std::size_t size);
  std::uint64_t output_so_far() const noexcept { return out_; }

  // Compressed input consumed, in order.
  void input(const unsigned char* bytes, std::size_t size) noexcept;

  // The offset from which the output is wanted in full (before it,
  // output() may be given the bytes or only their count, bytes null), and
  // from which every boundary must be told: no point can lie before the
  // next threshold.
  std::uint64_t threshold() const noexcept { return threshold_; }

  // The data ends here, after a whole member: the index is complete (it
  // covers the input so far; more input makes it incomplete again).
  void finish() noexcept;

  // The output side as it stands, to go back to when the output from
  // there on is given again (a decoder that takes over where another
  // stopped part way).  Rolling back to a checkpoint taken right after
  // start() is all the output again.
  struct Checkpoint {
    std::size_t points = 0;
    std::size_t runs = 0;
    std::size_t bytes = 0;
    std::uint64_t out = 0;
    std::uint64_t threshold = 0;
    std::uint64_t member_out = 0;
    std::size_t waiting = 0;
    std::vector<unsigned char> ring;
  };
  void checkpoint(Checkpoint& to) const;
  void rollback(const Checkpoint& to) noexcept;

 private:
  void takeWindow(IndexPoint& p);
  void reserveFor(const IndexPoint& p);

  detail::gzip_index_core& index_;
  std::uint64_t out_ = 0;
  std::uint64_t in_ = 0;
  std::uint64_t threshold_ = 0;
  std::uint64_t member_out_ = 0;  // where the current member's output began
  std::size_t waiting_ = 0;       // the first point whose window is still to come
  // The output of the last window, as a ring: byte x at ring_[x % W],
  // for the bytes from keepFrom() on.
  std::vector<unsigned char> ring_;
  std::uint32_t head_crc_ = 0;
  unsigned char tail_[INDEX_TAIL] = {};  // the input's last bytes, byte x at x % 8

  std::uint64_t keepFrom() const noexcept;
  void keep(const unsigned char* bytes, std::size_t size) noexcept;
};

// The index file's bytes (stream_error for an index not complete), and
// an index from them (data_error with the fault for anything else, the
// index left as it was; throws only std::bad_alloc).
std::vector<unsigned char> indexSerialize(const detail::gzip_index_core& index);
Outcome indexParse(detail::gzip_index_core& index, const unsigned char* bytes, std::size_t size);

// Keeps of each window only the bytes that the decoding from its point
// can reach (a wide decoding of the window's size past it, whose
// placeholders name them), reading the file at path or in memory, on
// `threads` threads.  Points whose data cannot be decoded so keep their
// windows whole.
void indexTrim(detail::gzip_index_core& index, const std::filesystem::path* path,
               std::span<const std::byte> memory, unsigned threads);

// The identity of the file source reads.
IndexIdentity indexIdentityOf(IndexSource& source);

// Refusal of an index for another file: OUTCOME_OK when identity is the
// index's own.
Outcome indexMatch(const detail::gzip_index_core& index, const IndexIdentity& identity) noexcept;

}  // namespace plim
