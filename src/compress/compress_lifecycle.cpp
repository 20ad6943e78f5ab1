// The compressor's lifecycle: init, reset, parameter changes, the preset
// dictionary, end and copy.
//
// Memory.  Init obtains everything the stream will ever use through the
// record's alloc_hook, in this order: the state record, then the window,
// the hash chain, the hash heads, the pending output and the symbol
// buffers.  All five buffer requests are made even when one fails; then
// whatever was obtained goes back through free_hook.  Reset, parameter
// changes and compression allocate nothing.  The hooks need not return
// zeroed memory: the state is value-initialised, the window and the chain
// are cleared once (a match comparison may look past the input's end, and
// sliding reads every chain link), and everything else is written before it
// is read.
//
// Window bits 8.  The stream header may announce a 256-byte window, but a
// 256-byte span cannot hold a lookahead behind the farthest distance
// (span - LOOKAHEAD_MIN would be negative).  Such a stream is compressed
// with a 512-byte span, whose farthest distance is 250, and its header
// says 8: every distance stays within the 256 bytes announced, and a
// decoder with a 256-byte window reads it.
#include <cstring>
#include <new>

#include "checksum/checksum.h"
#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/compressor_state.h"
#include "compress/sliding_window.h"
#include "compress/strategies.h"
#include "frame/frame.h"
#include "plim.h"

namespace plim {

namespace {

// The narrowest span the window works with (see above).
inline constexpr unsigned MIN_SPAN_BITS = 9;

void* hookAlloc(StreamRecord& stream, unsigned items, unsigned size) {
  return stream.alloc_hook(stream.hook_context, items, size);
}

void hookFree(StreamRecord& stream, void* address) {
  if (address != nullptr) stream.free_hook(stream.hook_context, address);
}

// Releases the buffers and the state; internal becomes null.
void compressorRelease(StreamRecord& stream, CompressorState* s) {
  hookFree(stream, s->pending_buffer);
  hookFree(stream, s->hash_heads);
  hookFree(stream, s->chain);
  hookFree(stream, s->window);
  hookFree(stream, s->symbol_storage);
  hookFree(stream, s);
  stream.internal = nullptr;
}

// Requests the five buffers of s (sizes already set); false when any failed.
bool compressorAllocate(StreamRecord& stream, CompressorState& s) {
  s.window = static_cast<unsigned char*>(hookAlloc(stream, s.window_span, 2));
  s.chain = static_cast<std::uint16_t*>(hookAlloc(stream, s.window_span, 2));
  s.hash_heads = static_cast<std::uint16_t*>(hookAlloc(stream, s.hash_count, 2));
  s.pending_buffer = static_cast<unsigned char*>(hookAlloc(stream, s.literal_capacity, 4));
  s.symbol_storage = static_cast<unsigned char*>(hookAlloc(stream, s.literal_capacity, 3));
  return s.window != nullptr && s.chain != nullptr && s.hash_heads != nullptr &&
         s.pending_buffer != nullptr && s.symbol_storage != nullptr;
}

// Points the symbol buffers into their storage: the 16-bit distances first,
// where the hook's alignment suits them, then the bytes.
void compressorCarveSymbols(CompressorState& s) {
  s.distance_buffer = reinterpret_cast<std::uint16_t*>(s.symbol_storage);
  s.literal_buffer = s.symbol_storage + 2 * s.literal_capacity;
}

bool validLevel(int level) {
  return level >= 0 && level <= 9;
}

bool validStrategy(int strategy) {
  return strategy >= STRATEGY_DEFAULT && strategy <= STRATEGY_HUFFMAN_ONLY;
}

int compressorReset(StreamRecord& stream, CompressorState& s) {
  stream.in_total = 0;
  stream.out_total = 0;
  stream.message = nullptr;
  stream.data_kind = DATA_UNKNOWN;
  stream.checksum = 1;
  s.pending_count = 0;
  s.pending_next = s.pending_buffer;
  if (s.raw_mode < 0) s.raw_mode = 0;
  s.phase = s.raw_mode != 0 ? PHASE_BUSY : PHASE_INIT;
  s.previous_flush = FLUSH_NONE;
  s.ended_flush = -1;
  s.marked_flush = -1;
  encoderInit(s);
  windowInit(s);
  return STATUS_OK;
}

}  // namespace

}  // namespace plim

using plim::CompressorState;

extern "C" {

int deflateInit2_(StreamRecord* stream, int level, int method, int window_bits, int memory_level,
                  int strategy, const char* version, int record_size) noexcept {
  const int gate = plim::initGate(stream, version, record_size);
  if (gate != STATUS_OK) return gate;
  if (level == LEVEL_DEFAULT) level = 6;
  int raw_mode = 0;
  if (window_bits < 0 && window_bits >= -15) {
    raw_mode = 1;
    window_bits = -window_bits;
  }
  if (memory_level < 1 || memory_level > 9 || method != METHOD_DEFLATED || window_bits < 8 ||
      window_bits > 15 || !plim::validLevel(level) || !plim::validStrategy(strategy)) {
    return STATUS_STREAM_ERROR;
  }

  void* memory = plim::hookAlloc(*stream, 1, sizeof(CompressorState));
  if (memory == nullptr) return STATUS_MEMORY_ERROR;
  auto* s = ::new (memory) CompressorState{};
  stream->internal = s;
  s->stream = stream;
  s->raw_mode = raw_mode;
  s->window_bits = static_cast<unsigned>(window_bits);
  const unsigned span_bits =
      s->window_bits > plim::MIN_SPAN_BITS ? s->window_bits : plim::MIN_SPAN_BITS;
  s->window_span = 1u << span_bits;
  s->window_mask = s->window_span - 1;
  s->hash_width = static_cast<unsigned>(memory_level) + 7;
  s->hash_count = 1u << s->hash_width;
  s->hash_index_mask = s->hash_count - 1;
  s->hash_step_shift = (s->hash_width + plim::MATCH_MIN - 1) / plim::MATCH_MIN;
  s->literal_capacity = 1u << (memory_level + 6);

  if (!plim::compressorAllocate(*stream, *s)) {
    stream->message = plim::statusText(STATUS_MEMORY_ERROR);
    plim::compressorRelease(*stream, s);
    return STATUS_MEMORY_ERROR;
  }
  std::memset(s->window, 0, 2 * s->window_span);
  std::memset(s->chain, 0, 2 * s->window_span);
  plim::compressorCarveSymbols(*s);
  s->level = level;
  s->strategy = strategy;
  return plim::compressorReset(*stream, *s);
}

int deflateInit_(StreamRecord* stream, int level, const char* version, int record_size) noexcept {
  return deflateInit2_(stream, level, METHOD_DEFLATED, 15, 8, STRATEGY_DEFAULT, version,
                       record_size);
}

int deflateReset(StreamRecord* stream) noexcept {
  CompressorState* s = plim::compressorOf(stream);
  if (s == nullptr || stream->alloc_hook == nullptr || stream->free_hook == nullptr) {
    return STATUS_STREAM_ERROR;
  }
  return plim::compressorReset(*stream, *s);
}

int deflateParams(StreamRecord* stream, int level, int strategy) noexcept {
  CompressorState* s = plim::compressorOf(stream);
  if (s == nullptr) return STATUS_STREAM_ERROR;
  if (level == LEVEL_DEFAULT) level = 6;
  if (!plim::validLevel(level) || !plim::validStrategy(strategy)) return STATUS_STREAM_ERROR;

  const auto& old_row = plim::levelTable[static_cast<unsigned>(s->level)];
  const auto& new_row = plim::levelTable[static_cast<unsigned>(level)];
  int result = STATUS_OK;
  if (old_row.compress_fn != new_row.compress_fn) {
    // Data the old routine still holds: input not yet taken into a block
    // decision, or an open block (a held-back byte or match, or the bytes
    // of a level-0 block).  A new routine would drop it.
    auto open = [s] {
      return s->bytes_ahead != 0 || s->block_origin != static_cast<int>(s->position);
    };
    if (stream->in_total != 0 || open()) {
      result = deflate(stream, FLUSH_PARTIAL);
      // Switch only once the partial flush is complete: its marker added and
      // handed out.  Otherwise change nothing; the caller drains its output
      // and calls again, and the flush resumes where it stopped.
      const bool delivered = s->marked_flush == FLUSH_PARTIAL && s->pending_count == 0;
      if (result == STATUS_OK ? !delivered : open()) {
        return result == STATUS_OK ? STATUS_BUFFER_ERROR : result;
      }
    }
    // Each routine reads match_len and prior_length its own way: a match
    // length the lazy routine left would be taken by the fast one as a
    // match at a stale origin.
    plim::windowResetMatch(*s);
  }
  if (level != s->level) {
    s->level = level;
    plim::windowLoadLevel(*s, level);
  }
  s->strategy = strategy;
  return result;
}

int deflateSetDictionary(StreamRecord* stream, const unsigned char* dictionary,
                         uint32_t length) noexcept {
  CompressorState* s = plim::compressorOf(stream);
  if (s == nullptr || dictionary == nullptr || s->phase != plim::PHASE_INIT) {
    return STATUS_STREAM_ERROR;
  }
  stream->checksum = plim::adler32Update(stream->checksum, dictionary, length);
  if (length < plim::MATCH_MIN) return STATUS_OK;

  const unsigned reach = s->window_span - plim::LOOKAHEAD_MIN;
  unsigned n = length;
  if (n > reach) {
    dictionary += n - reach;
    n = reach;
  }
  // A dictionary loaded before this one is overwritten, so its strings must
  // not stay findable: their positions would now hold other bytes, or lie
  // ahead of the input.
  if (s->position != 0) plim::windowClearHash(*s);
  std::memcpy(s->window, dictionary, n);
  s->position = n;
  s->block_origin = static_cast<int>(n);
  plim::windowHashPrime(*s, 0);
  for (unsigned i = 0; i + plim::MATCH_MIN <= n; ++i) plim::windowInsert(*s, i);
  return STATUS_OK;
}

int deflateEnd(StreamRecord* stream) noexcept {
  CompressorState* s = plim::compressorOf(stream);
  if (s == nullptr) return STATUS_STREAM_ERROR;
  const int phase = s->phase;
  plim::compressorRelease(*stream, s);
  return phase == plim::PHASE_BUSY ? STATUS_DATA_ERROR : STATUS_OK;
}

int deflateCopy(StreamRecord* destination, const StreamRecord* source) noexcept {
  if (source == nullptr || destination == nullptr || source->internal == nullptr) {
    return STATUS_STREAM_ERROR;
  }
  const auto* from = static_cast<const CompressorState*>(source->internal);
  *destination = *source;
  destination->internal = nullptr;

  void* memory = plim::hookAlloc(*destination, 1, sizeof(CompressorState));
  if (memory == nullptr) return STATUS_MEMORY_ERROR;
  auto* s = ::new (memory) CompressorState(*from);
  s->window = nullptr;
  s->chain = nullptr;
  s->hash_heads = nullptr;
  s->pending_buffer = nullptr;
  s->symbol_storage = nullptr;
  destination->internal = s;
  if (!plim::compressorAllocate(*destination, *s)) {
    plim::compressorRelease(*destination, s);
    return STATUS_MEMORY_ERROR;
  }
  s->stream = destination;
  std::memcpy(s->window, from->window, 2 * from->window_span);
  std::memcpy(s->chain, from->chain, 2 * from->window_span);
  std::memcpy(s->hash_heads, from->hash_heads, 2 * from->hash_count);
  std::memcpy(s->pending_buffer, from->pending_buffer, 4 * from->literal_capacity);
  std::memcpy(s->symbol_storage, from->symbol_storage, 3 * from->literal_capacity);
  s->pending_next = s->pending_buffer + (from->pending_next - from->pending_buffer);
  plim::compressorCarveSymbols(*s);
  s->literal_desc.nodes = s->literal_tree;
  s->distance_desc.nodes = s->distance_tree;
  s->lengths_desc.nodes = s->lengths_tree;
  return STATUS_OK;
}

}  // extern "C"
