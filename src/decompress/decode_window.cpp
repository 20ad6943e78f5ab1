// Output delivery and window space for the block and code decoders.
//
// Decoded bytes are written into the circular window first and copied to
// the caller from there, so the window is both the output queue and the
// history that matches copy from; the fast path's bytes decoded straight
// into the caller's output keep the same positions and the same delivery
// (blocksDirectAdvance), and are copied into the window, as far as it
// keeps them, before anything reads it.  Delivery moves the pending bytes
// in at most two block copies (before and after the wrap), each passed once
// to the check function; the stream's checksum follows the delivered bytes
// exactly, whatever the caller's output sizes.
//
// Making room is the only place where the write position wraps: the writer
// goes back to the window start once it reaches the end and the reader has
// moved on from the start, so the writer never overtakes undelivered bytes.
#include "decompress/decode_window.h"

#include <cstring>

#include "checksum/checksum.h"

namespace plim {

std::uint32_t blocksAdler32(std::uint32_t check, const unsigned char* bytes,
                            std::uint32_t length) noexcept {
  if (bytes == nullptr) return 1;
  return adler32Update(check, bytes, length);
}

namespace {

// Steps 2 to 5 of a delivery for one contiguous piece [from, to).
PLIM_FORCE_INLINE unsigned char* deliverPiece(BlockDecoder& b, StreamRecord& z, int& status,
                                              unsigned char* from, const unsigned char* to) {
  std::uint32_t n = static_cast<std::uint32_t>(to - from);
  if (n > z.out_left) n = z.out_left;
  if (n > 0 && status == STATUS_BUFFER_ERROR) status = STATUS_OK;
  z.out_left -= n;
  z.out_total += n;
  if (b.check_fn != nullptr) {
    b.check_value = b.check_fn(b.check_value, from, n);
    z.checksum = b.check_value;
  }
  if (n > 0) {
    std::memcpy(z.out_next, from, n);
    z.out_next += n;
  }
  return from + n;
}

}  // namespace

int blocksFlushOutput(BlockDecoder& b, StreamRecord& z, int status) noexcept {
  unsigned char* p = b.read_pos;
  p = deliverPiece(b, z, status, p, p <= b.write_pos ? b.write_pos : b.window_end);
  if (p == b.window_end) {
    p = b.window;
    if (b.write_pos == b.window_end) b.write_pos = b.window;
    p = deliverPiece(b, z, status, p, b.write_pos);
  }
  b.read_pos = p;
  return status;
}

bool blocksMakeRoomSlow(BitCursor& c, BlockDecoder& b, StreamRecord& z) noexcept {
  auto wrap = [&] {
    if (c.span == 0 && c.write_pos == b.window_end && b.read_pos != b.window) {
      c.write_pos = b.window;
      c.span = blocksSpan(b, c.write_pos);
    }
  };
  wrap();
  if (c.span == 0) {
    blocksFlushCursor(c, b, z);
    wrap();
    if (c.span == 0) return false;
  }
  c.status = STATUS_OK;
  return true;
}

void blocksSyncWindowSlow(BlockDecoder& b, const unsigned char* direct_end) noexcept {
  const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
  const std::uint32_t n = b.direct_bytes;
  // The last byte went just before write_pos; at the window start that is
  // the window's end (the writer is only ever there once it wrapped).
  std::uint32_t end = static_cast<std::uint32_t>(b.write_pos - b.window);
  if (end == 0) end = size;
  if (n <= end) {
    std::memcpy(b.window + (end - n), direct_end - n, n);
  } else {
    std::memcpy(b.window_end - (n - end), direct_end - n, n - end);
    std::memcpy(b.window, direct_end - end, end);
  }
  b.direct_bytes = 0;
}

void blocksDirectAdvance(BlockDecoder& b, StreamRecord& z, std::uint32_t produced,
                         bool block_ended) noexcept {
  const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
  // The window's writer fills its span and then makes room as
  // blocksMakeRoomSlow does: wrap when it stands at the end and the reader
  // has left the start, else deliver everything (the output has room for
  // all of it) and wrap if at the end.  The reader stands with the writer
  // at the start.
  auto read = static_cast<std::uint32_t>(b.read_pos - b.window);
  auto write = read;
  for (std::uint32_t left = produced;;) {
    const std::uint32_t span = write < read ? read - write - 1 : size - write;
    if (left <= span) {
      write += left;
      break;
    }
    left -= span;
    write += span;
    if (write == size && read != 0) {
      write = 0;
      continue;
    }
    if (write == size) write = 0;
    read = write;
  }
  if (block_ended) read = write;
  const std::uint32_t pending = read <= write ? write - read : size - read + write;
  b.read_pos = b.window + read;
  b.write_pos = b.window + write;
  b.history = produced >= size - b.history ? size : b.history + produced;

  unsigned char* const direct_end = z.out_next + produced;
  const std::uint32_t delivered = produced - pending;
  if (b.check_fn != nullptr) {
    b.check_value = b.check_fn(b.check_value, z.out_next, delivered);
    z.checksum = b.check_value;
  }
  z.out_next += delivered;
  z.out_left -= delivered;
  z.out_total += delivered;
  b.direct_bytes = produced >= size - b.direct_bytes ? size : b.direct_bytes + produced;
  if (!block_ended) blocksSyncWindowSlow(b, direct_end);
}

void blocksSetDictionary(BlockDecoder& b, const unsigned char* dictionary,
                         std::uint32_t length) noexcept {
  if (length > 0) std::memcpy(b.window, dictionary, length);
  b.write_pos = b.read_pos = b.window + length;
  b.history = length;
}

}  // namespace plim
