// Writing and reading gzip member headers and trailers.
//
// The reader is a small state machine, a stage per header part, so that a
// header split anywhere across input spans (down to one byte each) reads
// the same as a whole one.  Names and comments are searched for their zero
// with memchr and the extra field is skipped in bulk, so a long header
// costs no per-byte call overhead.
#include "common/gzip_member.h"

#include <algorithm>
#include <cstring>

#include "checksum/checksum.h"
#include "convenience/gzip_format.h"

namespace plim {

namespace {

// The order of the values matters: gzipNextStage compares them, so they must rise in the order the
// parts lie in a header. FIXED must stay 0, since a fresh GzipHeaderReader starts at 0 and
// gzipHeaderAtMagic tests for it.
enum : std::uint32_t {
  GZIP_STAGE_FIXED = 0,
  GZIP_STAGE_EXTRA_LENGTH = 1,
  GZIP_STAGE_EXTRA = 2,
  GZIP_STAGE_NAME = 3,
  GZIP_STAGE_COMMENT = 4,
  GZIP_STAGE_HEADER_CRC = 5,
  GZIP_STAGE_DONE = 6,
};

// The stage after `stage` that the flags call for.
std::uint32_t gzipNextStage(std::uint32_t flags, std::uint32_t stage) noexcept {
  // Each test admits just the parts that come after `stage`, so a finished part cannot be chosen
  // again. With the name and header CRC flags set, FIXED leads to NAME, NAME to HEADER_CRC, and
  // that to DONE.
  if (stage < GZIP_STAGE_EXTRA_LENGTH && (flags & gzip::FLAG_EXTRA)) return GZIP_STAGE_EXTRA_LENGTH;
  if (stage < GZIP_STAGE_NAME && (flags & gzip::FLAG_NAME)) return GZIP_STAGE_NAME;
  if (stage < GZIP_STAGE_COMMENT && (flags & gzip::FLAG_COMMENT)) return GZIP_STAGE_COMMENT;
  if (stage < GZIP_STAGE_HEADER_CRC && (flags & gzip::FLAG_HEADER_CRC)) {
    return GZIP_STAGE_HEADER_CRC;
  }
  return GZIP_STAGE_DONE;
}

}  // namespace

// Must agree part by part with gzipHeaderWrite, which checks no bounds. A 5-byte name and a header
// CRC give 10 + 6 + 2 = 18 bytes.
std::size_t gzipHeaderSize(const compress_options& o) noexcept {
  return GZIP_HEADER_FIXED + (o.extra.empty() ? 0 : 2 + o.extra.size()) +
         (o.name.empty() ? 0 : o.name.size() + 1) + (o.comment.empty() ? 0 : o.comment.size() + 1) +
         (o.header_crc ? 2 : 0);
}

// `out` must have room for gzipHeaderSize(o) bytes.
void gzipHeaderWrite(unsigned char* out, const compress_options& o) noexcept {
  unsigned flags = 0;
  if (o.text) flags |= gzip::FLAG_TEXT;
  if (o.header_crc) flags |= gzip::FLAG_HEADER_CRC;
  if (!o.extra.empty()) flags |= gzip::FLAG_EXTRA;
  if (!o.name.empty()) flags |= gzip::FLAG_NAME;
  if (!o.comment.empty()) flags |= gzip::FLAG_COMMENT;
  out[0] = gzip::MAGIC_1;
  out[1] = gzip::MAGIC_2;
  out[2] = gzip::METHOD_DEFLATE;
  out[3] = static_cast<unsigned char>(flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<unsigned char>(o.mtime >> (8 * i));
  out[8] = 0;
  // A negative os selects the library's own value.
  out[9] = o.os < 0 ? gzip::OS_WRITTEN : static_cast<unsigned char>(o.os);
  unsigned char* p = out + GZIP_HEADER_FIXED;
  if (!o.extra.empty()) {
    p[0] = static_cast<unsigned char>(o.extra.size());
    p[1] = static_cast<unsigned char>(o.extra.size() >> 8);
    std::memcpy(p + 2, o.extra.data(), o.extra.size());
    p += 2 + o.extra.size();
  }
  // The name goes before the comment, the order in which the reader's stages expect them.
  for (const std::string_view text : {o.name, o.comment}) {
    if (text.empty()) continue;
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
    p += text.size() + 1;
  }
  if (o.header_crc) {
    // The flags byte is already in place, so the sum covers it too; just the low 16 bits are
    // stored.
    const std::uint32_t crc = crc32Update(0, out, static_cast<std::size_t>(p - out));
    p[0] = static_cast<unsigned char>(crc);
    p[1] = static_cast<unsigned char>(crc >> 8);
  }
}

void gzipTrailerWrite(unsigned char* out, std::uint32_t crc, std::uint32_t size) noexcept {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<unsigned char>(crc >> (8 * i));
    out[4 + i] = static_cast<unsigned char>(size >> (8 * i));
  }
}

// Each byte is widened before its shift: a plain int would overflow for a top byte of 0x80 or
// more. Reading by bytes also works at any alignment and host byte order.
std::uint32_t gzipLoad32(const unsigned char* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The whole record is reset by assignment, so the fields that outlive a header are saved first and
// put back after.
void gzipHeaderStart(GzipHeaderReader& reader, char* name, char* comment) noexcept {
  const bool keep_extra = reader.keep_extra;
  unsigned char* const extra = reader.extra;
  const std::uint32_t extra_capacity = reader.extra_capacity;
  reader = GzipHeaderReader{};
  reader.name = name;
  reader.comment = comment;
  reader.keep_extra = keep_extra;
  reader.extra = extra;
  reader.extra_capacity = extra_capacity;
  // An empty string from the start, so the buffer reads correctly even if the header has no such
  // part.
  if (name != nullptr) name[0] = '\0';
  if (comment != nullptr) comment[0] = '\0';
}

gzip_header gzipHeaderFields(const GzipHeaderReader& r) noexcept {
  gzip_header h;
  if (r.name != nullptr) h.name = std::string_view(r.name, r.name_length);
  h.mtime = r.mtime;
  if (r.comment != nullptr) h.comment = std::string_view(r.comment, r.comment_length);
  if (r.extra != nullptr && r.keep_extra && (r.flags & gzip::FLAG_EXTRA) != 0) {
    // While the reader waits for a larger buffer, extra_length exceeds extra_capacity; the minimum
    // keeps the view inside the buffer.
    h.extra = {reinterpret_cast<const std::byte*>(r.extra),
               std::min(r.extra_length, r.extra_capacity)};
  }
  h.os = r.os;
  h.extra_flags = r.extra_flags;
  h.text = (r.flags & gzip::FLAG_TEXT) != 0;
  // True only once the stored check has been read and has matched, not as soon as the flag is
  // seen.
  h.header_crc = r.stage == GZIP_STAGE_DONE && (r.flags & gzip::FLAG_HEADER_CRC) != 0;
  return h;
}

std::size_t gzipHeaderRead(GzipHeaderReader& r, const unsigned char* bytes, std::size_t length,
                           bool* done, Outcome* failure) noexcept {
  std::size_t taken = 0;
  *done = r.stage == GZIP_STAGE_DONE;
  auto advance = [&](std::size_t n) {
    // The sum must run before `taken` moves, as it starts at bytes + taken. The header CRC's own
    // bytes stay out of it.
    if (r.stage != GZIP_STAGE_HEADER_CRC) r.crc = crc32Update(r.crc, bytes + taken, n);
    taken += n;
  };
  auto fail = [&](const char* text) {
    *failure = outcomeOf(errc::data_error, text);
    return taken;
  };
  while (!*done && taken < length) {
    const unsigned char byte = bytes[taken];
    switch (r.stage) {
      case GZIP_STAGE_FIXED:
        // The checks come before count moves on, so after a wrong magic byte count is still below
        // 2, which gzipHeaderAtMagic relies on.
        if ((r.count == 0 && byte != gzip::MAGIC_1) || (r.count == 1 && byte != gzip::MAGIC_2)) {
          return fail(TEXT_NOT_GZIP);
        }
        if (r.count == 2 && byte != gzip::METHOD_DEFLATE) return fail(TEXT_GZIP_METHOD);
        if (r.count == 3) {
          if (byte & gzip::FLAG_RESERVED) return fail(TEXT_GZIP_FLAGS);
          r.flags = byte;
        }
        if (r.count >= 4 && r.count < 8) r.mtime |= std::uint32_t{byte} << (8 * (r.count - 4));
        if (r.count == 8) r.extra_flags = byte;
        if (r.count == 9) r.os = byte;
        advance(1);
        if (++r.count == GZIP_HEADER_FIXED) {
          r.stage = gzipNextStage(r.flags, GZIP_STAGE_FIXED);
          // The later stages use count as their own byte index, so it must restart at 0.
          r.count = 0;
        }
        break;

      case GZIP_STAGE_EXTRA_LENGTH:
        // Low byte first: 0x05 then 0x01 gives 5 + 256 = 261.
        r.extra_left |= std::uint32_t{byte} << (8 * r.count);
        advance(1);
        if (++r.count == 2) {
          r.stage = GZIP_STAGE_EXTRA;
          r.count = 0;
          r.extra_length = r.extra_left;
          // The stage is already EXTRA here, so the next call resumes at the field's first byte.
          if (r.keep_extra && r.extra_capacity < r.extra_length) {
            r.extra_wanted = true;
            return taken;
          }
          // An empty field is left at once; otherwise the reader would need one more byte to get
          // past it, and a header ending here would not be reported done.
          if (r.extra_left == 0) r.stage = gzipNextStage(r.flags, GZIP_STAGE_EXTRA);
        }
        break;

      case GZIP_STAGE_EXTRA: {
        // Called again before the buffer was supplied: nothing is taken.
        if (r.extra_wanted) return taken;
        const std::size_t n = std::min<std::size_t>(r.extra_left, length - taken);
        // The difference is the count of bytes already kept: with 300 in all and 100 left, this
        // piece goes to offset 200.
        if (r.keep_extra) std::memcpy(r.extra + (r.extra_length - r.extra_left), bytes + taken, n);
        advance(n);
        r.extra_left -= static_cast<std::uint32_t>(n);
        if (r.extra_left == 0) r.stage = gzipNextStage(r.flags, GZIP_STAGE_EXTRA);
        break;
      }

      case GZIP_STAGE_NAME:
      case GZIP_STAGE_COMMENT: {
        const auto* start = bytes + taken;
        const auto* zero = static_cast<const unsigned char*>(std::memchr(start, 0, length - taken));
        // The closing zero counts as taken and enters the CRC, but is not part of the text kept.
        const std::size_t n =
            zero != nullptr ? static_cast<std::size_t>(zero - start) + 1 : length - taken;
        char* const kept = r.stage == GZIP_STAGE_NAME ? r.name : r.comment;
        if (kept != nullptr) {
          std::uint32_t& kept_length =
              r.stage == GZIP_STAGE_NAME ? r.name_length : r.comment_length;
          const std::size_t text = zero != nullptr ? n - 1 : n;
          const std::uint32_t most = r.stage == GZIP_STAGE_NAME ? GZIP_NAME_MAX : GZIP_COMMENT_MAX;
          // kept_length never exceeds `most`, so the subtraction cannot wrap. With 4000 bytes kept
          // and 200 more arriving, 95 are copied; the rest still goes through advance.
          const std::size_t keep = std::min<std::size_t>(text, most - kept_length);
          std::memcpy(kept + kept_length, start, keep);
          kept_length += static_cast<std::uint32_t>(keep);
          // Ended after every piece, so a text split across calls is a proper string in between.
          // The index is at most 4095, the buffer's last byte.
          kept[kept_length] = '\0';
        }
        advance(n);
        // Without a zero the stage stays, and the next call continues the same text.
        if (zero != nullptr) r.stage = gzipNextStage(r.flags, r.stage);
        break;
      }

      case GZIP_STAGE_HEADER_CRC:
        r.stored_check |= std::uint32_t{byte} << (8 * r.count);
        advance(1);
        if (++r.count == 2) {
          // r.crc has stood still since this stage began, so it is the sum of all the bytes before
          // it.
          if (r.stored_check != (r.crc & 0xFFFF)) return fail(TEXT_HEADER_CHECK);
          r.stage = GZIP_STAGE_DONE;
        }
        break;
    }
    *done = r.stage == GZIP_STAGE_DONE;
  }
  // May be less than `length`: once the header is complete, the bytes after it are left for the
  // caller.
  return taken;
}

}  // namespace plim
