// The decompression driver: the exported inflate functions.
//
// inflate takes the RFC 1950 wrapper one byte at a time (CMF, FLG, the
// optional dictionary identifier, and after the data the Adler-32 trailer)
// and hands everything in between to the block decoder.  Every mode of the
// wrapper is a state in DecompressorState::mode, so a call may stop after
// any byte and the next call resumes there.  Raw streams (negative window
// bits) start and stay in INFLATE_DATA.
//
// Statuses: STATUS_OK whenever a call made progress (an input byte taken, a
// byte decoded into the window, an output byte delivered), the status of
// the block decoder otherwise, and STATUS_BUFFER_ERROR when nothing at all
// could be done.  After invalid data the stream stays in INFLATE_FAILED and
// returns STATUS_DATA_ERROR until inflateReset, or until inflateSync finds
// the next full-flush marker.  The bytes decoded before the damage are
// delivered first, however small the output pieces: until the window has
// handed them all out the calls return STATUS_OK (INFLATE_FAILED_DRAIN), so
// what the caller receives does not depend on its buffer sizes.
#include <cstring>

#include "checksum/checksum.h"
#include "decompress/decompress.h"
#include "frame/frame.h"
#include "plim.h"

namespace plim {
namespace {

inline constexpr int WINDOW_BITS_MIN = 8;
inline constexpr int WINDOW_BITS_MAX = 15;

DecompressorState* stateOf(StreamRecord* stream) {
  return static_cast<DecompressorState*>(stream->internal);
}

}  // namespace
}  // namespace plim

using plim::DecompressorState;

extern "C" {

int inflateReset(StreamRecord* stream) noexcept {
  if (stream == nullptr || stream->internal == nullptr) return STATUS_STREAM_ERROR;
  DecompressorState& s = *plim::stateOf(stream);
  stream->in_total = 0;
  stream->out_total = 0;
  stream->message = nullptr;
  s.mode = s.raw_mode ? plim::INFLATE_DATA : plim::INFLATE_HEADER_CMF;
  std::uint32_t dropped;
  plim::blocksReset(*s.blocks, *stream, &dropped);
  return STATUS_OK;
}

int inflateEnd(StreamRecord* stream) noexcept {
  if (stream == nullptr || stream->internal == nullptr || stream->free_hook == nullptr) {
    return STATUS_STREAM_ERROR;
  }
  DecompressorState* s = plim::stateOf(stream);
  if (s->blocks != nullptr) {
    std::uint32_t dropped;
    plim::blocksFree(s->blocks, *stream, &dropped);
  }
  stream->free_hook(stream->hook_context, s);
  stream->internal = nullptr;
  return STATUS_OK;
}

int inflateInit2_(StreamRecord* stream, int window_bits, const char* version,
                  int record_size) noexcept {
  const int gate = plim::initGate(stream, version, record_size);
  if (gate != STATUS_OK) return gate;

  auto* s = static_cast<DecompressorState*>(
      stream->alloc_hook(stream->hook_context, 1, sizeof(DecompressorState)));
  if (s == nullptr) return STATUS_MEMORY_ERROR;
  *s = DecompressorState{};
  stream->internal = s;
  // Checked before negating, so that no value can overflow.
  if (window_bits < -plim::WINDOW_BITS_MAX || window_bits > plim::WINDOW_BITS_MAX) {
    inflateEnd(stream);
    return STATUS_STREAM_ERROR;
  }
  if (window_bits < 0) {
    window_bits = -window_bits;
    s->raw_mode = 1;
  }
  if (window_bits < plim::WINDOW_BITS_MIN) {
    inflateEnd(stream);
    return STATUS_STREAM_ERROR;
  }
  s->window_bits = static_cast<std::uint32_t>(window_bits);
  s->blocks =
      plim::blocksNew(*stream, s->raw_mode ? nullptr : plim::blocksAdler32, 1u << window_bits);
  if (s->blocks == nullptr) {
    inflateEnd(stream);
    return STATUS_MEMORY_ERROR;
  }
  inflateReset(stream);
  return STATUS_OK;
}

int inflateInit_(StreamRecord* stream, const char* version, int record_size) noexcept {
  return inflateInit2_(stream, plim::WINDOW_BITS_MAX, version, record_size);
}

int inflate(StreamRecord* stream, int flush) noexcept {
  if (stream == nullptr || stream->internal == nullptr || stream->in_next == nullptr || flush < 0) {
    return STATUS_STREAM_ERROR;
  }
  // Output space without a place to put it would be written through null.
  if (stream->out_next == nullptr && stream->out_left != 0) return STATUS_STREAM_ERROR;
  DecompressorState& s = *plim::stateOf(stream);
  StreamRecord& z = *stream;
  int status = STATUS_BUFFER_ERROR;
  std::uint32_t byte = 0;

  // Takes the next wrapper byte.  After the data it is the input's next
  // byte: the block decoder ends with in_next just past the last block.
  auto take = [&]() {
    if (z.in_left == 0) return false;
    status = STATUS_OK;
    --z.in_left;
    ++z.in_total;
    byte = *z.in_next++;
    return true;
  };
  auto fail = [&](const char* message, std::uint32_t marker) {
    s.mode = plim::INFLATE_FAILED;
    z.message = message;
    s.sync_marker = marker;
  };

  for (;;) {
    switch (s.mode) {
      case plim::INFLATE_HEADER_CMF:
        if (!take()) return status;
        s.method_byte = byte;
        if ((byte & 15) != METHOD_DEFLATED) {
          fail("unknown compression method", plim::SYNC_IMPOSSIBLE);
        } else if ((byte >> 4) + 8 > s.window_bits) {
          fail("invalid window size", plim::SYNC_IMPOSSIBLE);
        } else {
          s.mode = plim::INFLATE_HEADER_FLG;
        }
        break;

      case plim::INFLATE_HEADER_FLG:
        if (!take()) return status;
        if ((s.method_byte * 256 + byte) % 31 != 0) {
          fail("incorrect header check", plim::SYNC_IMPOSSIBLE);
        } else {
          s.mode = (byte & 32) ? plim::INFLATE_DICTID_1 : plim::INFLATE_DATA;
        }
        break;

      case plim::INFLATE_DICTID_1:
      case plim::INFLATE_DICTID_2:
      case plim::INFLATE_DICTID_3:
      case plim::INFLATE_DICTID_4:
        if (!take()) return status;
        s.expected_check = (s.mode == plim::INFLATE_DICTID_1 ? 0 : s.expected_check << 8) | byte;
        if (s.mode++ == plim::INFLATE_DICTID_4) {
          z.checksum = s.expected_check;
          return STATUS_NEED_DICTIONARY;
        }
        break;

      case plim::INFLATE_NEED_DICTIONARY:
        s.mode = plim::INFLATE_FAILED;
        z.message = plim::statusText(STATUS_NEED_DICTIONARY);
        s.sync_marker = 0;
        return STATUS_STREAM_ERROR;

      case plim::INFLATE_DATA:
        status = plim::blocksDecode(*s.blocks, z, status);
        if (status == STATUS_DATA_ERROR) {
          s.sync_marker = 0;
          if (plim::blocksPending(*s.blocks)) {
            s.mode = plim::INFLATE_FAILED_DRAIN;
            return STATUS_OK;
          }
          s.mode = plim::INFLATE_FAILED;
          break;
        }
        if (status != STATUS_STREAM_END) return status;
        status = STATUS_OK;
        plim::blocksReset(*s.blocks, z, &s.computed_check);
        s.mode = s.raw_mode ? plim::INFLATE_FINISHED : plim::INFLATE_ADLER_1;
        break;

      case plim::INFLATE_ADLER_1:
      case plim::INFLATE_ADLER_2:
      case plim::INFLATE_ADLER_3:
      case plim::INFLATE_ADLER_4:
        if (!take()) return status;
        s.expected_check = (s.mode == plim::INFLATE_ADLER_1 ? 0 : s.expected_check << 8) | byte;
        if (s.mode++ == plim::INFLATE_ADLER_4) {
          if (s.computed_check != s.expected_check) {
            fail("incorrect data check", plim::SYNC_IMPOSSIBLE);
            break;
          }
          return STATUS_STREAM_END;
        }
        break;

      case plim::INFLATE_FINISHED:
        return STATUS_STREAM_END;

      case plim::INFLATE_FAILED_DRAIN:
        status = plim::blocksFlushOutput(*s.blocks, z, STATUS_BUFFER_ERROR);
        if (plim::blocksPending(*s.blocks)) return status;
        s.mode = plim::INFLATE_FAILED;
        return STATUS_DATA_ERROR;

      case plim::INFLATE_FAILED:
        return STATUS_DATA_ERROR;

      default:
        return STATUS_STREAM_ERROR;
    }
  }
}

int inflateSetDictionary(StreamRecord* stream, const unsigned char* dictionary,
                         uint32_t length) noexcept {
  if (stream == nullptr || stream->internal == nullptr) return STATUS_STREAM_ERROR;
  DecompressorState& s = *plim::stateOf(stream);
  if (s.mode != plim::INFLATE_NEED_DICTIONARY) return STATUS_STREAM_ERROR;
  // A null dictionary of some length has no bytes to copy.
  if (dictionary == nullptr && length != 0) return STATUS_STREAM_ERROR;
  const std::uint32_t id = dictionary == nullptr ? 1 : plim::adler32Update(1, dictionary, length);
  if (id != stream->checksum) return STATUS_DATA_ERROR;
  stream->checksum = 1;
  const std::uint32_t window = 1u << s.window_bits;
  if (length >= window) {
    dictionary += length - (window - 1);
    length = window - 1;
  }
  plim::blocksSetDictionary(*s.blocks, dictionary, length);
  s.mode = plim::INFLATE_DATA;
  return STATUS_OK;
}

int inflateSync(StreamRecord* stream) noexcept {
  if (stream == nullptr || stream->internal == nullptr) return STATUS_STREAM_ERROR;
  DecompressorState& s = *plim::stateOf(stream);
  if (s.mode != plim::INFLATE_FAILED) {
    s.mode = plim::INFLATE_FAILED;
    s.sync_marker = 0;
  }
  if (stream->in_left == 0) return STATUS_BUFFER_ERROR;

  // The marker is the LEN/NLEN of an empty stored block: 00 00 FF FF.
  std::uint32_t matched = s.sync_marker;
  const unsigned char* p = stream->in_next;
  std::uint32_t left = stream->in_left;
  while (left > 0 && matched < 4) {
    const unsigned wanted = matched < 2 ? 0x00 : 0xFF;
    if (*p == wanted) {
      ++matched;
    } else if (*p != 0) {
      matched = 0;
    } else {
      // A zero where 0xFF was wanted: after 00 00 it keeps two matched,
      // after 00 00 FF it leaves one.
      matched = 4 - matched;
    }
    ++p;
    --left;
  }
  stream->in_total += static_cast<std::uint32_t>(p - stream->in_next);
  stream->in_next = p;
  stream->in_left = left;
  s.sync_marker = matched;
  if (matched != 4) return STATUS_DATA_ERROR;

  const std::uint32_t in_total = stream->in_total;
  const std::uint32_t out_total = stream->out_total;
  inflateReset(stream);
  stream->in_total = in_total;
  stream->out_total = out_total;
  s.mode = plim::INFLATE_DATA;
  return STATUS_OK;
}

}  // extern "C"
