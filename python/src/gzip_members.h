// Reading gzip members (RFC 1952) as the standard gzip module reads them,
// with its messages: the header and trailer here, the DEFLATE data between
// them by the library's raw decompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <plim.hpp>

#include "py_support.h"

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
  // A failure follows these bytes: the next step raises it.  So a reader
  // gets every byte before the failure, however it reads: what one thread
  // gives before it, and what the threaded decoder gives too.
  bool failed = false;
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
// inside a member.  A step that gave bytes before its failure returns them
// (failed) and raises it on the next call.  After a failure the object is
// only good for reset().
//
// The members' DEFLATE data may also be decoded elsewhere (on threads):
// frame() then reads only what lies around it, stopping where a member's
// data begins (in_data()), and data_decoded() hands over its check values.
class gzip_members {
 public:
  explicit gzip_members(bool all_members);

  // Takes what input it can and fills what output it can.
  decode_step step(std::span<const std::byte> input, std::span<std::byte> output);

  // The input has ended: a failure unless it ended between members (or, for
  // all_members, before any).
  void finish() const;

  void reset();

  // Headers, trailers and the bytes between members: what it takes of
  // input, up to the start of a member's DEFLATE data or the end.
  std::size_t frame(std::span<const std::byte> input);
  // Whether the next input is a member's DEFLATE data.
  bool in_data() const noexcept { return phase_ == phase::body; }
  // One member's DEFLATE data by this object's own engine, up to its end
  // (after which in_data() is false and the trailer comes next).
  decode_step data(std::span<const std::byte> input, std::span<std::byte> output);
  // The member's DEFLATE data was decoded elsewhere: its CRC-32 and length
  // (modulo 2^32), which the trailer, next, must state.
  void data_decoded(std::uint32_t crc, std::uint32_t size) noexcept;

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
  std::size_t frameStage(std::span<const std::byte> input);
  decode_step dataStep(std::span<const std::byte> input, std::span<std::byte> output);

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
  std::optional<fault> failure_;  // met after bytes that were handed out first
};

// The Python text of a bytes object: b'\x1f' for the one byte 0x1F.
std::string bytesRepr(std::span<const unsigned char> bytes);

}  // namespace plim::python
