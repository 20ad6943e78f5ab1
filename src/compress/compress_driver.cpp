// The compression driver, deflate(): the RFC 1950 header and trailer, the
// flush codes, the pending output that did not fit, and which calls are
// errors.
//
// A call writes the header on the first call of a wrapped stream, hands out
// pending output from earlier calls, runs the level's strategy routine, adds
// the marker its flush code asks for (an empty fixed block for
// FLUSH_PARTIAL, an empty stored block, 00 00 FF FF, for FLUSH_SYNC and
// FLUSH_FULL) and at FLUSH_FINISH the trailer.  Whenever the output space
// runs out it returns at once with previous_flush at -1, so the next call may
// repeat the same flush code to collect the rest.
//
// A call with no input and nothing pending that asks for no stronger flush
// than the previous call is refused with STATUS_BUFFER_ERROR: it could make
// no progress.  A flush whose marker has already been handed out completely
// is not repeated either: a call with the same flush code and no new input
// returns STATUS_OK without writing, so that a caller who filled its output
// exactly and calls again sees space left and stops.
#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/compressor_state.h"
#include "compress/sliding_window.h"
#include "compress/strategies.h"
#include "compress/wrapped_header.h"
#include "frame/frame.h"
#include "plim.h"

namespace plim {

namespace {

void writeHeader(CompressorState& s) {
  StreamRecord& stream = *s.stream;
  const bool dictionary = s.position != 0;
  const unsigned header = wrappedHeaderWord(s.level, s.window_bits, dictionary);
  s.phase = PHASE_BUSY;
  pendingPutBigEndian16(s, header);
  if (dictionary) {
    pendingPutBigEndian16(s, stream.checksum >> 16);
    pendingPutBigEndian16(s, stream.checksum & 0xFFFF);
  }
  stream.checksum = 1;
}

int failWith(StreamRecord& stream, int status) {
  stream.message = statusText(status);
  return status;
}

int deflateRun(StreamRecord& stream, CompressorState& s, int flush) {
  if (stream.out_next == nullptr || (stream.in_next == nullptr && stream.in_left != 0) ||
      (s.phase == PHASE_FINISH && flush != FLUSH_FINISH)) {
    return failWith(stream, STATUS_STREAM_ERROR);
  }
  if (stream.out_left == 0) return failWith(stream, STATUS_BUFFER_ERROR);

  s.stream = &stream;
  const int old_flush = s.previous_flush;
  s.previous_flush = flush;

  if (s.phase == PHASE_INIT) writeHeader(s);

  if (s.pending_count != 0) {
    pendingFlush(stream);
    if (stream.out_left == 0) {
      s.previous_flush = -1;
      return STATUS_OK;
    }
  } else if (stream.in_left == 0 && flush <= old_flush && flush != FLUSH_FINISH) {
    return failWith(stream, STATUS_BUFFER_ERROR);
  }
  // The same flush again, its marker already out and nothing new since.
  if (stream.in_left == 0 && flush == s.marked_flush) return STATUS_OK;

  if (s.phase == PHASE_FINISH && stream.in_left != 0) {
    return failWith(stream, STATUS_BUFFER_ERROR);
  }

  if (stream.in_left != 0 || s.bytes_ahead != 0 ||
      (flush != FLUSH_NONE && s.phase != PHASE_FINISH)) {
    s.marked_flush = -1;
    const BlockResult result = levelTable[static_cast<unsigned>(s.level)].compress_fn(s, flush);
    if (result == BLOCK_FINISH_STARTED || result == BLOCK_FINISH_DONE) s.phase = PHASE_FINISH;
    if (result == BLOCK_NEED_MORE || result == BLOCK_FINISH_STARTED) {
      if (stream.out_left == 0) s.previous_flush = -1;
      return STATUS_OK;
    }
    if (result == BLOCK_DONE) {
      if (flush == FLUSH_PARTIAL) {
        encoderAlign(s);
      } else {
        encoderStoredBlock(s, nullptr, 0, false);
        if (flush == FLUSH_FULL) windowClearHash(s);
      }
      s.marked_flush = flush;
      pendingFlush(stream);
      if (stream.out_left == 0) {
        s.previous_flush = -1;
        return STATUS_OK;
      }
    }
  }

  if (flush != FLUSH_FINISH) return STATUS_OK;
  if (s.raw_mode != 0) return STATUS_STREAM_END;

  pendingPutBigEndian16(s, stream.checksum >> 16);
  pendingPutBigEndian16(s, stream.checksum & 0xFFFF);
  pendingFlush(stream);
  s.raw_mode = -1;
  return s.pending_count == 0 ? STATUS_STREAM_END : STATUS_OK;
}

}  // namespace

}  // namespace plim

extern "C" int deflate(StreamRecord* stream, int flush) noexcept {
  plim::CompressorState* s = plim::compressorOf(stream);
  if (s == nullptr || flush < FLUSH_NONE || flush > FLUSH_FINISH) return STATUS_STREAM_ERROR;
  return plim::deflateRun(*stream, *s, flush);
}
