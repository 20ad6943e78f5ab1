// The chunk decoder of the parallel decoder: DEFLATE blocks from a block
// boundary in the middle of a stream, into a buffer of its own, stopping
// at the first boundary at or past a given bit.  Resumable: a run stops
// between symbols when its input runs out (more arrives in another span),
// its buffer fills (the output is taken and the buffer emptied) or it
// reaches its stop, and the next run goes on from there.
//
// Two kinds of output.  Started where the history is unknown (a guessed
// boundary in the middle of a stream), it writes 16-bit symbols ("wide"):
// a byte below 256, or 256 + i for byte i of the unknown window before
// the chunk (the window's oldest byte is 0), which matches copy like
// bytes; once a whole window of its latest output holds no such
// placeholder, no later match can reach one, and it goes on in bytes
// ("narrow").  Started where the history is known (the stream's start, a
// gzip member's, or a confirmed boundary with the window in hand) it
// writes bytes from the start.  resolveWide() turns wide output into
// bytes once the window is known.
//
// What it finds is never trusted as an error: any fault (an invalid code
// or distance, a bad header, input ending inside the data) stops it as an
// anomaly, and the caller decides what the stream really holds.  gzip
// members and wrapped streams are followed through their trailers (their
// values recorded for the caller to check) and, for gzip, into the next
// member's header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/gzip_member.h"
#include "decompress/decode_tables.h"
#include "parallel/block_finder.h"
#include "plim.h"

namespace plim {

enum class ChunkStatus : std::uint8_t {
  done,        // at the first boundary at or past the stop: done_at
  ended,       // the stream has ended: ended_at is the byte after it
  need_input,  // the span is used up before the input's end
  full,        // the buffer (or the list of trailers) is full
  anomaly,     // the data cannot be decoded from here
};

enum class ChunkFraming : std::uint8_t { raw, wrapped, gzip };

// A trailer met in the chunk: where the output before it ends (in the
// order of delivery), the values it holds, and where it ends in the input.
struct ChunkTrailer {
  std::uint64_t produced;
  std::uint32_t check;  // gzip: CRC-32; wrapped: Adler-32
  std::uint32_t size;   // gzip: length modulo 2^32
};

// A boundary passed in the chunk, for an index of seek points: a block
// header reached (bit: where it starts, not the canonical position) or a
// gzip member's first byte, with the output before it.
struct ChunkBoundary {
  std::uint64_t produced;
  std::uint64_t bit;
  bool member;
};

// A small allocator over memory of the chunk's, for the tables of one
// block at a time: the tables' builder takes its memory from here, and
// the whole of it is given back when the next block begins.
struct TableArena {
  unsigned char* base = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
};

// The most one block's tables take: a 9-bit literal/length root planned,
// under it at most 144 sub-tables for 288 codes (a complete code puts two
// codes or more under each), about 51 KiB, and the distance tables'
// few KiB.  A block that needs more is an anomaly, decoded by one thread.
inline constexpr std::size_t TABLE_ARENA_SIZE = 80 * 1024;

struct ChunkDecoder {
  // Settings.
  ChunkFraming framing = ChunkFraming::raw;
  std::uint32_t window = 32768;  // W = 2^window_bits

  // Where the decoder stands: a bit position and what it is reading there.
  enum Where : std::uint8_t { HEADER, CODED, STORED, TRAILER, MEMBER, END };
  std::uint64_t bit = 0;
  Where where = HEADER;
  bool last = false;  // the current block is the final one
  std::uint32_t stored_left = 0;
  bool in_member_header = false;  // MEMBER: a header is being read
  GzipHeaderReader header{};
  unsigned char trailer[GZIP_TRAILER_SIZE] = {};
  std::uint32_t trailer_count = 0;

  // The current block's tables.
  const DecodeEntry* literal = nullptr;
  const DecodeEntry* distance = nullptr;
  std::uint32_t literal_bits = 0;
  std::uint32_t distance_bits = 0;
  StreamRecord tables{};  // its hooks allocate from the arena
  TableArena arena{};

  // The buffer.  Wide: 16-bit elements from its start, the first W the
  // placeholders 256 .. 256 + W - 1, then the output [W, wide_end).
  // Narrow: bytes from narrow_begin, the first W the window (of which the
  // last `history` bytes at narrow_begin + W are valid history then), then
  // the output up to narrow_end.
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  bool wide = false;
  std::size_t wide_end = 0;
  std::size_t narrow_begin = 0;
  std::size_t narrow_end = 0;
  std::int64_t history_base = 0;  // narrow: history at byte x is min(W, x - history_base)
  std::size_t next_check = 0;     // wide: when to look for placeholders again

  // Trailers met, in order, since the buffer was last emptied.
  ChunkTrailer* trailers = nullptr;
  std::uint32_t trailer_capacity = 0;
  std::uint32_t trailer_total = 0;

  // Boundaries passed since the buffer was last emptied, when wanted
  // (boundaries not null): every one after the start, the one it stops
  // at included.  A full list stops the decoding as a full buffer does.
  ChunkBoundary* boundaries = nullptr;
  std::uint32_t boundary_capacity = 0;
  std::uint32_t boundary_total = 0;
  std::uint64_t boundary_last = UINT64_MAX;  // the bit of the last one listed, or of the start

  // Where it stops: at the first boundary at or past `stop`.
  std::uint64_t stop = UINT64_MAX;
  Boundary done_at{};
  std::uint64_t ended_at = 0;

  // Statistics: wide symbols written.
  std::uint64_t wide_written = 0;

  // Wide output from a guess: the history may become known while the
  // decoding goes on (once the previous chunk is confirmed, by another
  // thread).  When *history_ready holds (read with acquire) and
  // *history_for is the boundary decoded from, history_window holds the W
  // bytes before it, *history_valid of them history: the decoder then
  // fills its last window's placeholders and goes on in bytes.
  Boundary origin{};
  const std::atomic<bool>* history_ready = nullptr;
  const Boundary* history_for = nullptr;
  const unsigned char* history_window = nullptr;
  const std::uint32_t* history_valid = nullptr;
};

// Sets up d to decode from boundary `from`, its buffer, arena and trailer
// list already in place.  history_bytes: known history (at most W, the
// most recent last), or null for a guessed boundary (wide output).  A
// member boundary starts with no history.
void chunkStart(ChunkDecoder& d, const Boundary& from, const unsigned char* history,
                std::uint32_t history_length) noexcept;

// Decodes from d's position, reading `in` (which must hold it), until a
// status.  After full, chunkEmpty() makes room; after need_input, call
// again with a span holding the position.
ChunkStatus chunkRun(ChunkDecoder& d, const ChunkInput& in) noexcept;

// The output so far in the order of delivery: the wide part (elements,
// before resolveWide) then the narrow part.
std::size_t chunkProduced(const ChunkDecoder& d) noexcept;
inline std::size_t chunkWideCount(const ChunkDecoder& d) noexcept {
  return d.wide_end > d.window ? d.wide_end - d.window : 0;
}
inline const std::uint16_t* chunkWide(const ChunkDecoder& d) noexcept {
  return reinterpret_cast<const std::uint16_t*>(d.buffer) + d.window;
}
inline const unsigned char* chunkNarrow(const ChunkDecoder& d) noexcept {
  return d.buffer + d.narrow_begin + d.window;
}
inline std::size_t chunkNarrowCount(const ChunkDecoder& d) noexcept {
  return d.narrow_end > d.narrow_begin + d.window ? d.narrow_end - d.narrow_begin - d.window : 0;
}

// The last min(W, produced) bytes of output, after resolveWide: into
// window (W bytes, the newest last); returns how many were there.
std::uint32_t chunkTail(const ChunkDecoder& d, const unsigned char* resolved_wide,
                        unsigned char* window) noexcept;

// Empties the buffer (its output has been taken), keeping the decoder's
// position: it goes on in bytes, after the last W bytes of output (tail,
// from chunkTail: `valid` of them history).
void chunkEmpty(ChunkDecoder& d, const unsigned char* tail, std::uint32_t valid) noexcept;

// Resolves n wide elements into bytes at out (which may be the elements'
// own memory: each byte lands before the element it comes from), with
// window: the W bytes before the chunk.  Returns the lowest placeholder
// index met when lowest_wanted (W when none), else W.
std::uint32_t resolveWide(const std::uint16_t* wide, std::size_t n, const unsigned char* window,
                          std::uint32_t w, unsigned char* out, bool lowest_wanted) noexcept;

}  // namespace plim
