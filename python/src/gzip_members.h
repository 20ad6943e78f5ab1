// Reading gzip members (RFC 1952) as the standard gzip module reads them,
// with its messages: the header and trailer here, the DEFLATE data between
// them by the library's raw decompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <plim.hpp>

namespace plim::python {

// How much output the engine is given at a time.  Fresh output memory is
// best met in pieces: the engine's fast loop then runs on cached lines
// (and the CRC-32 of a gzip member catches up with each piece while it is
// in cache); one span of many megabytes decodes 8 % slower.
inline constexpr std::size_t OUTPUT_PIECE = 64 * 1024;

struct decode_step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;  // the stream is complete; nothing more is taken
};

// A gzip stream being read.  Across members (all_members), as files and
// decompress() read: after each member, zero bytes are skipped and anything
// else must start another member.  Otherwise one member, after which the
// stream has ended and what follows is not taken.
//
// Failures are plim::python::fault exceptions: bad_gzip for what is no
// gzip member at all ("Not a gzipped file (b'..')", with the bytes found),
// an unknown method, damaged DEFLATE data (the library's text), a CRC or a
// length that does not match; truncated from finish() when the input ended
// inside a member.  After a failure the object is only good for reset().
class gzip_members {
 public:
  explicit gzip_members(bool all_members);

  // Takes what input it can and fills what output it can.
  decode_step step(std::span<const std::byte> input, std::span<std::byte> output);

  // The input has ended: a failure unless it ended between members (or, for
  // all_members, before any).
  void finish() const;

  void reset();

  // The modification time of the latest header read, once one was.
  bool has_mtime() const noexcept { return has_mtime_; }
  std::uint32_t mtime() const noexcept { return mtime_; }

 private:
  enum class phase : std::uint8_t {
    magic,
    fixed,
    extra_length,
    extra,
    name,
    comment,
    header_crc,
    body,
    trailer,
    between,
    ended
  };

  void headerNext();
  std::size_t headerTake(std::span<const std::byte> input);
  std::size_t trailerTake(std::span<const std::byte> input);

  plim::decompressor raw_;
  bool all_members_;
  phase phase_ = phase::magic;
  unsigned char held_[10] = {};  // bytes of the fixed header, the extra length, the trailer
  std::size_t held_count_ = 0;
  std::uint32_t flags_ = 0;
  std::uint32_t extra_left_ = 0;
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;  // modulo 2^32, as the trailer states it
  std::uint32_t mtime_ = 0;
  bool has_mtime_ = false;
};

// The Python text of a bytes object: b'\x1f' for the one byte 0x1F.
std::string bytesRepr(std::span<const unsigned char> bytes);

}  // namespace plim::python
