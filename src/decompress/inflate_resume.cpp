// Starting a decompressor at a block boundary (see inflate_resume.h).
//
// The state a decoder has there, after the data before it was decoded and
// delivered: nothing pending in the window, the window's last bytes the
// history (the oldest first, the newest just before write_pos, wrapping
// at the window's end exactly as a decoder that wrote them would), the bit
// buffer holding the last byte's unused bits, and the check value over
// everything delivered.
#include "decompress/inflate_resume.h"

#include <cstring>

#include "decompress/decompress.h"

namespace plim {

int inflateResumeAt(StreamRecord* stream, std::uint32_t bits, std::uint32_t count,
                    const unsigned char* history, std::uint32_t history_length,
                    std::uint32_t check) noexcept {
  if (stream == nullptr || stream->internal == nullptr || count > 7) return STATUS_STREAM_ERROR;
  auto& s = *static_cast<DecompressorState*>(stream->internal);
  BlockDecoder& b = *s.blocks;
  const bool fresh = s.mode == (s.raw_mode ? INFLATE_DATA : INFLATE_HEADER_CMF);
  if (!fresh || b.state != BLOCKS_HEADER || b.history != 0) return STATUS_STREAM_ERROR;
  const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
  std::uint32_t n = history_length < size ? history_length : size;
  if (n != 0) std::memcpy(b.window, history + (history_length - n), n);
  b.write_pos = b.read_pos = b.window + (n == size ? 0 : n);
  b.history = n;
  b.bit_buffer = bits & bitMasks[count];
  b.bit_count = count;
  if (b.check_fn != nullptr) {
    b.check_value = check;
    stream->checksum = check;
  }
  s.mode = INFLATE_DATA;
  return STATUS_OK;
}

}  // namespace plim
