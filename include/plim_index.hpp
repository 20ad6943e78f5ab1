// plim_index.hpp -- random access into gzip files, part of libplimcxx.
//
// Reading a piece from the middle of a gzip file means decoding everything
// before it, unless the decoder can start closer: an index holds seek
// points, each a position in the compressed data from which decoding can
// start, with the history the data before it left, so that reading N
// bytes at any offset decodes at most the span from the last point before
// it.  Include this header instead of plim.hpp (it includes that one) and
// link libplimcxx.
//
//   gzip_index     the points of one gzip file, at a chosen spacing of
//                  uncompressed bytes (1 MiB by default), and what
//                  identifies that file.  Built by build(), or by any
//                  decoding: decompress(), decompress_into() and the
//                  decompressing streams fill one given as
//                  decompress_options::record, on one thread or many, at
//                  the same points.  Saved to and loaded from a file of
//                  its own format (below).
//   gzip_reader    reads N bytes at any offset of a gzip file with its
//                  index: read_at().
//   decompress_istream, with decompress_options::index, seeks (seekg,
//                  tellg) through the points; without one it decodes
//                  forward and keeps points as it goes.
//   decompression on threads, with decompress_options::index, starts
//                  every chunk at a point instead of a guess.
//
// gzip only: a file of one member or many, written by any program.  The
// points are the file's start and then, every `spacing` bytes of output,
// the first DEFLATE block boundary or member start at or after it; any
// decoder that records an index of a file picks the same ones.
//
// Errors.  As everywhere in plim::error with a code and a text: an index
// that is not one, damaged, of a version this library does not read, or
// for another file (or this file changed since), is data_error; so is a
// gzip file that cannot be decoded from a point.  An offset past the end
// of the data is buffer_error ("offset past the end of the data").  Never
// wrong bytes: an index is checked against the file's size, the CRC-32 of
// its first 64 KiB and its last 8 bytes (its trailer) before it is used,
// and its own bytes against the CRC-32 they end with.  (An index forged to
// carry a right checksum and a right identity but wrong points can make
// reads fail or give other bytes; never crash.)
//
// Threads.  An index is immutable once built or loaded: any number of
// readers, streams and decoders may use one at once from any threads.  A
// gzip_reader is used by one thread at a time; make one per thread.
//
// Memory.  The index, the reader and their buffers use the standard
// allocator (not the hooks): an index holds its points (40 bytes each) and
// their windows, at most 32 KiB each, trimmed by build() and by trim() to
// the bytes the decoding from each point can reach, typically 4 KiB; a
// reader about 200 KiB.
//
// The index file (version 1).  Every number is unsigned and least
// significant byte first.
//
//   offset  size  field
//        0     8  magic: "PLIMIDX" and the byte 0x1A
//        8     2  version: 1
//       10     2  flags: 0 (any other value is refused)
//       12     8  the gzip file's size in bytes
//       20     4  CRC-32 of its first min(size, 65536) bytes
//       24     8  its last 8 bytes (when shorter, its bytes and zeros)
//       32     8  the uncompressed size: the bytes of all its members
//       40     8  spacing, in uncompressed bytes
//       48     4  n: the number of points
//       52     4  d: the size of the window data, decompressed
//       56     4  c: the size of the window data, compressed
//       60  20 n  the points, in order, each:
//                   8  uncompressed offset
//                   8  bit position in the file, times 2, plus 1 for a
//                      member's start (a multiple of 8: the header's
//                      first byte)
//                   4  history: bytes of window before the point (0 for a
//                      member's start, at most 32768)
//   60+20n     c  the window data: a raw DEFLATE stream (RFC 1951) of d
//                 bytes: for each point in order, the number of its runs
//                 and, for each run, its gap (history bytes skipped since
//                 the last run, or the start) and length, as LEB128
//                 numbers (seven bits a byte, low first); then the bytes
//                 of every run of every point, in order.  Bytes of the
//                 history no run holds are zeros (no match from the point
//                 reaches them).
//   end-4      4  CRC-32 of every byte before it
//
// The first point is the file's start (offset 0, bit 0, a member).
// Offsets and bit positions increase strictly; every point lies within the
// file and the data; runs lie within their history, in order, apart.
// Version numbers above 1 are refused ("index version N is not
// supported"): a later layout gets a new number.
#ifndef PLIM_INDEX_HPP
#define PLIM_INDEX_HPP

#include "plim.hpp"

#if __cplusplus >= 202002L || (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace plim {
PLIM_CXX_ABI_BEGIN

namespace detail {
struct gzip_index_core;
struct gzip_reader_core;
struct index_access;
}  // namespace detail

struct index_options {
  // Uncompressed bytes from one point to the next (at least 1): reading at
  // an offset decodes on average half of it, and the index holds about
  // 4 KiB per point.
  std::uint64_t spacing = std::uint64_t{1} << 20;
  // Threads for build(): 1 decodes on the calling thread, 0 on every core
  // the process may use (as decompress_options::threads).
  unsigned threads = 1;
};

class PLIM_CXX_API gzip_index {
 public:
  static constexpr std::uint64_t default_spacing = std::uint64_t{1} << 20;

  // An empty index with this spacing, for decompress_options::record to
  // fill.  stream_error for a spacing of 0.
  explicit gzip_index(std::uint64_t spacing = default_spacing);
  gzip_index(gzip_index&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  gzip_index& operator=(gzip_index&& other) noexcept;
  gzip_index(const gzip_index&) = delete;
  gzip_index& operator=(const gzip_index&) = delete;
  ~gzip_index();

  // The index of a whole gzip file, in memory or at a path: decoded once
  // (on options.threads), every point's window trimmed.  data_error for
  // data that is not whole gzip data (with the decoder's text), and what
  // opening the path throws.
  static gzip_index build(std::span<const std::byte> file, const index_options& options = {});
  static gzip_index build(const std::filesystem::path& file, const index_options& options = {});

  // Keeps of each window only the bytes the decoding from its point can
  // reach, reading the file it belongs to (refused, data_error, when it
  // is another).  What build() does; for an index recorded by a decoding.
  void trim(std::span<const std::byte> file, unsigned threads = 1);
  void trim(const std::filesystem::path& file, unsigned threads = 1);

  // The index file's bytes (see the layout above), and an index from
  // them: data_error, with the fault in its text, for anything else.  An
  // index that is not complete (a decoding that did not reach the end)
  // cannot be saved: stream_error.
  std::vector<std::byte> serialize() const;
  static gzip_index parse(std::span<const std::byte> bytes);
  [[nodiscard]] static result<gzip_index> parse(std::span<const std::byte> bytes,
                                                std::nothrow_t) noexcept;
  void save(const std::filesystem::path& path) const;
  static gzip_index load(const std::filesystem::path& path);

  // Whether this is the index of that file (as it is now); check() throws
  // data_error instead of returning false ("the index is for another file
  // or the file has changed"), and what opening the path throws.
  bool matches(std::span<const std::byte> file) const noexcept;
  bool matches(const std::filesystem::path& file) const;
  void check(std::span<const std::byte> file) const;
  void check(const std::filesystem::path& file) const;

  // A decoding filled it to the end of the data: it can be saved and used.
  bool complete() const noexcept;
  std::uint64_t spacing() const noexcept;
  std::uint64_t uncompressed_size() const noexcept;
  std::uint64_t compressed_size() const noexcept;

  struct point {
    std::uint64_t offset;  // uncompressed
    std::uint64_t bit;     // compressed, from the file's first bit
    bool member;           // a member's start
    std::uint32_t history;
    bool operator==(const point&) const = default;
  };
  std::size_t size() const noexcept;  // points
  point at(std::size_t i) const noexcept;

  // Same points, windows and file.
  bool operator==(const gzip_index& other) const noexcept;

 private:
  friend struct detail::index_access;
  detail::gzip_index_core* core_ = nullptr;
};

// Reads a gzip file at any offset through its index.  The index must
// outlive the reader.  One thread at a time; each reader has its own
// decoder and buffers, and readers of one index run at once.
class PLIM_CXX_API gzip_reader {
 public:
  // Over the file at path (kept open) or bytes in memory (which must
  // outlive the reader).  The index is checked against the file first:
  // data_error when it is another's, stream_error when not complete.
  gzip_reader(const std::filesystem::path& file, const gzip_index& index);
  gzip_reader(std::span<const std::byte> file, const gzip_index& index);
  gzip_reader(gzip_reader&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  gzip_reader& operator=(gzip_reader&& other) noexcept;
  gzip_reader(const gzip_reader&) = delete;
  gzip_reader& operator=(const gzip_reader&) = delete;
  ~gzip_reader();

  // Fills out with the uncompressed bytes from offset on and returns how
  // many: all of out, fewer only where the data ends (0 at its end).
  // buffer_error for an offset past the end; data_error when the file
  // cannot be decoded there (changed or cut short since it was indexed).
  // Reading on where the last read ended decodes no more than the bytes.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out);
  [[nodiscard]] result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out,
                                            std::nothrow_t) noexcept;

  std::uint64_t size() const noexcept;  // the uncompressed size

 private:
  detail::gzip_reader_core* core_ = nullptr;
};

PLIM_CXX_ABI_END
}  // namespace plim

#endif  // C++20
#endif  // PLIM_INDEX_HPP
