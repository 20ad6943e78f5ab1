// The gzip member format (RFC 1952) around raw DEFLATE data, for the C++
// engines: the header as this library writes it, its trailer, and a reader
// of any header that resumes after every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/outcome.h"

namespace plim {

inline constexpr std::size_t GZIP_HEADER_FIXED = 10;
inline constexpr std::size_t GZIP_TRAILER_SIZE = 8;

// Names and comments longer than this are kept cut to this many bytes (the
// rest is read and dropped): a header is no reason to hold unbounded memory.
inline constexpr std::uint32_t GZIP_NAME_MAX = 4095;
inline constexpr std::uint32_t GZIP_COMMENT_MAX = 4095;
// The extra field's length is 16 bits: it is kept whole.
inline constexpr std::uint32_t GZIP_EXTRA_MAX = 65535;

// The buffer a reader keeps a name and a comment in, each with its zero.
inline constexpr std::size_t GZIP_TEXT_SIZE = GZIP_NAME_MAX + 1 + GZIP_COMMENT_MAX + 1;

// The header written for the options' gzip fields: the fixed part (flags,
// time, extra flags 0, the OS byte), then the extra field, the name and the
// comment when not empty, and the header CRC when asked for.  With only a
// name and a time, the file layer's header with FNAME and MTIME filled in.
std::size_t gzipHeaderSize(const compress_options& options) noexcept;
void gzipHeaderWrite(unsigned char* out, const compress_options& options) noexcept;

// The trailer: CRC-32 of the data, then its length modulo 2^32, both
// least significant byte first.
void gzipTrailerWrite(unsigned char* out, std::uint32_t crc, std::uint32_t size) noexcept;
std::uint32_t gzipLoad32(const unsigned char* p) noexcept;

// A header being read.  stage and count say where: the ten fixed bytes,
// then whichever of the extra field, name, comment and header CRC the flags
// announce.  crc runs over every header byte before the header CRC.
struct GzipHeaderReader {
  std::uint32_t stage = 0;
  std::uint32_t count = 0;  // bytes of the current stage seen
  std::uint32_t flags = 0;
  std::uint32_t mtime = 0;
  std::uint32_t extra_left = 0;
  std::uint32_t stored_check = 0;
  std::uint32_t crc = 0;
  std::uint8_t extra_flags = 0;
  std::uint8_t os = 255;  // unknown until read
  char* name = nullptr;   // GZIP_NAME_MAX + 1 bytes, owned by the caller
  std::uint32_t name_length = 0;
  char* comment = nullptr;  // GZIP_COMMENT_MAX + 1 bytes, owned by the caller
  std::uint32_t comment_length = 0;

  // The extra field is kept only when keep_extra is set, in a buffer the
  // caller gives once its length is known: the reader then stops right
  // after the length with extra_wanted set, and goes on once extra holds
  // extra_capacity >= extra_length bytes and extra_wanted is cleared.  So
  // only headers that carry the field cost its memory.
  bool keep_extra = false;
  bool extra_wanted = false;
  unsigned char* extra = nullptr;
  std::uint32_t extra_capacity = 0;
  std::uint32_t extra_length = 0;
};

// Starts a new header; name is the buffer for its file name, comment for its
// comment (either may be null: that part is then dropped).  The extra
// field's buffer and keep_extra are kept from the header before.
void gzipHeaderStart(GzipHeaderReader& reader, char* name, char* comment = nullptr) noexcept;

// Takes header bytes from [bytes, bytes + length) and returns how many it
// took; *done once the header is complete.  A failure stops at the byte
// at fault, with TEXT_NOT_GZIP for the magic (gzipHeaderAtMagic is then
// true), or a method, flag or header-check text.
std::size_t gzipHeaderRead(GzipHeaderReader& reader, const unsigned char* bytes, std::size_t length,
                           bool* done, Outcome* failure) noexcept;

// The fields read so far, as the interface shows them; the views point
// into the reader's buffers.
gzip_header gzipHeaderFields(const GzipHeaderReader& reader) noexcept;

// Whether the reader stands within the two magic bytes: a failure there
// means the bytes are no gzip member at all.
inline bool gzipHeaderAtMagic(const GzipHeaderReader& reader) noexcept {
  return reader.stage == 0 && reader.count < 2;
}

}  // namespace plim
