// The decoder's window and bit input: the BlockDecoder record that the block
// decoder and the code decoder share, the working copies through which both
// read bits and write bytes, and output delivery.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decompress/decode_formats.h"
#include "decompress/decode_tables.h"
#include "frame/compiler.h"
#include "plim.h"

namespace plim {

struct CodeDecoder;

// A check function of the form of adler32: (running value, bytes or null,
// length) -> new value; with null bytes it returns the initial value.
using CheckFunction = std::uint32_t (*)(std::uint32_t check, const unsigned char* bytes,
                                        std::uint32_t length);

// Adler-32 as a CheckFunction (1 for null bytes, as the exported adler32).
std::uint32_t blocksAdler32(std::uint32_t check, const unsigned char* bytes,
                            std::uint32_t length) noexcept;

// One per decompression stream.  The window is circular: the bytes from
// read_pos up to write_pos (wrapping at window_end) are produced but not yet
// delivered; read_pos == write_pos means nothing is pending, and the writer
// never catches read_pos from behind (one byte stays free).  Bytes are
// decoded into the window and delivered from it, and what stays behind is
// the history that matches copy from.
//
// With ample output the fast path decodes straight into the caller's
// buffer instead (blocksDirectReady), reading the history from there and
// from the window, and the window gets its copy only when something else
// needs it (blocksSyncWindow), at the latest when the call returns.  The
// read and write positions still move exactly as if every byte had gone
// through the window, and what the window would not yet have delivered
// stays pending, so nothing a caller can see depends on which way a byte
// went: how far a call decodes once the caller's output is full depends on
// where they stand.
struct BlockDecoder {
  std::uint32_t state;  // BLOCKS_... (block_decoder.h)

  // Per-state words.  The two uses of the first never overlap: a stored
  // block brings the window up to date before its lengths are read.
  union {
    std::uint32_t stored_left;   // BLOCKS_STORED_*: stored bytes still to copy
    std::uint32_t direct_bytes;  // elsewhere: the bytes just before the end of
                                 // the direct output that the window lacks
                                 // (at most its size)
  };
  std::uint32_t table_counts;   // dynamic header: HLIT bits 0-4, HDIST 5-9, HCLEN 10-13
  std::uint32_t length_index;   // code lengths read so far
  std::uint32_t* code_lengths;  // dynamic header: the lengths being read
  std::uint32_t lengths_bits;   // root width of lengths_table
  DecodeEntry* lengths_table;   // BLOCKS_CODE_LENGTHS: the code-length code
  DecodeEntry* literal_table;   // BLOCKS_HUFFMAN_DATA: dynamic tables (null: fixed)
  DecodeEntry* distance_table;  //
  CodeDecoder* codes;           // BLOCKS_HUFFMAN_DATA: the block's code decoder
  std::uint32_t last_block;     // the current block has the final-block bit

  // Input bit buffer: bit_count valid bits, next bit in bit 0, no bits set
  // above them.
  //
  // The invariant: besides the bits of the read at hand, the buffer holds
  // fewer than 8 bits, so never a whole byte that no read uses.  A byte is
  // pulled only when the bits already buffered cannot complete the read: a
  // read of a fixed size (block header, stored lengths, extra bits, a
  // code-length repeat) pulls exactly to its size, a code lookup only while
  // the code's length is beyond the bits at hand (blocksLookup).  So
  // between reads, and so between calls, at most 7 bits are buffered (the
  // unused rest of the last byte pulled) and in_next is just past the last
  // byte any read used; a call that stops inside a read (the input ran out,
  // or a memory failure left a header to retry) holds that read's bits and
  // fewer than 8 more.  Whatever follows the data is therefore never in the
  // buffer: when the final block ends, in_next points at it and there is no
  // byte to give back, even when the last codes came from an earlier call's
  // input.  The largest read, the stored lengths, takes 32 bits from an
  // empty buffer on a byte boundary; no other fills it past 22 bits.
  std::uint32_t bit_count;
  std::uint32_t bit_buffer;

  unsigned char* window;
  unsigned char* window_end;
  unsigned char* read_pos;   // next byte to deliver
  unsigned char* write_pos;  // next byte to produce

  // Bytes of valid history behind write_pos: everything produced since the
  // last reset plus a preset dictionary, at most the window size.  No match
  // may reach further back.
  std::uint32_t history;

  CheckFunction check_fn;  // null for a raw stream
  std::uint32_t check_value;

  // BLOCK_STOP_*: whether to return at the next block header reached,
  // before reading it (inflate_boundary.h).
  std::uint32_t block_stop;
};

// The working copies of one decoding call (blocksDecode, codesDecode): the
// stream's input cursor, the block's bit buffer and write position, the
// writable span at write_pos, and the status so far (STATUS_BUFFER_ERROR
// until the call makes progress).  Every return stores them back through
// blocksLeave.
struct BitCursor {
  const unsigned char* in_next;
  std::uint32_t in_left;
  std::uint32_t bit_buffer;
  std::uint32_t bit_count;
  unsigned char* write_pos;
  std::uint32_t span;
  int status;
};

// Bytes allocated past window_end: the fast path's match copies write up
// to 15 bytes past a match (and put them back), also at the window's end.
inline constexpr std::uint32_t WINDOW_SLACK = 16;

// Free bytes at write_pos before the window end or the undelivered bytes.
PLIM_FORCE_INLINE std::uint32_t blocksSpan(const BlockDecoder& b, const unsigned char* write_pos) {
  return static_cast<std::uint32_t>(write_pos < b.read_pos ? b.read_pos - write_pos - 1
                                                           : b.window_end - write_pos);
}

PLIM_FORCE_INLINE BitCursor blocksLoad(const BlockDecoder& b, const StreamRecord& z, int status) {
  return BitCursor{z.in_next,   z.in_left,   b.bit_buffer,
                   b.bit_count, b.write_pos, blocksSpan(b, b.write_pos),
                   status};
}

// Exit steps 1-3: the copies go back to the block and the stream, and
// in_total counts the input consumed since in_next was last stored.
PLIM_FORCE_INLINE void blocksStore(const BitCursor& c, BlockDecoder& b, StreamRecord& z) {
  b.bit_buffer = c.bit_buffer;
  b.bit_count = c.bit_count;
  z.in_total += static_cast<std::uint32_t>(c.in_next - z.in_next);
  z.in_left = c.in_left;
  z.in_next = c.in_next;
  b.write_pos = c.write_pos;
}

// Decoded bytes wait in the window for the caller's output.
PLIM_FORCE_INLINE bool blocksPending(const BlockDecoder& b) {
  return b.read_pos != b.write_pos;
}

// Delivers pending window bytes to the caller's output as far as out_left
// allows, updating the totals and the check value.  A pending
// STATUS_BUFFER_ERROR becomes STATUS_OK once a byte is delivered; any other
// status comes back unchanged.
int blocksFlushOutput(BlockDecoder& b, StreamRecord& z, int status) noexcept;

// Delivers from the window in the middle of a decode: the cursor's write
// position goes to the block for the delivery and comes back with the
// space it freed, and the delivery's status becomes the cursor's.
PLIM_FORCE_INLINE void blocksFlushCursor(BitCursor& c, BlockDecoder& b, StreamRecord& z) {
  b.write_pos = c.write_pos;
  c.status = blocksFlushOutput(b, z, c.status);
  c.write_pos = b.write_pos;
  c.span = blocksSpan(b, c.write_pos);
}

// The exit protocol: store the copies, deliver, return the delivery status.
PLIM_FORCE_INLINE int blocksLeave(const BitCursor& c, BlockDecoder& b, StreamRecord& z,
                                  int status) {
  blocksStore(c, b, z);
  return blocksFlushOutput(b, z, status);
}

// Pulls bytes until n bits are buffered (n <= 32, byte-aligned when 32).
// False when the input runs out first: the caller leaves with c.status.
PLIM_FORCE_INLINE bool blocksNeed(BitCursor& c, std::uint32_t n) {
  while (c.bit_count < n) {
    if (c.in_left == 0) return false;
    c.status = STATUS_OK;
    --c.in_left;
    c.bit_buffer |= static_cast<std::uint32_t>(*c.in_next++) << c.bit_count;
    c.bit_count += 8;
  }
  return true;
}

// Looks up the code at the front of the buffer in a table of width n,
// pulling a byte only while the bits at hand cannot tell the code: the bits
// above bit_count are zero and every slot a code reaches holds it, so the
// entry the bits at hand select is the right one once its length is within
// bit_count (a link entry's length is the full width n).  Until then the
// code is longer than the bits at hand and all of them belong to it, so
// after the code is dropped fewer than 8 bits remain: the buffer's
// invariant.  Returns the entry, or null when the input runs out first:
// the caller leaves with c.status.
PLIM_FORCE_INLINE const DecodeEntry* blocksLookup(BitCursor& c, const DecodeEntry* table,
                                                  std::uint32_t n) {
  for (;;) {
    const DecodeEntry* e = &table[c.bit_buffer & bitMasks[n]];
    if (PLIM_LIKELY(entryUsedBits(e->packed) <= c.bit_count)) return e;
    if (c.in_left == 0) return nullptr;
    c.status = STATUS_OK;
    --c.in_left;
    c.bit_buffer |= static_cast<std::uint32_t>(*c.in_next++) << c.bit_count;
    c.bit_count += 8;
  }
}

PLIM_FORCE_INLINE std::uint32_t blocksBits(const BitCursor& c, std::uint32_t n) {
  return c.bit_buffer & bitMasks[n];
}

// n < 32: no read drops a whole word (the stored lengths clear the buffer).
PLIM_FORCE_INLINE void blocksDrop(BitCursor& c, std::uint32_t n) {
  c.bit_buffer >>= n;
  c.bit_count -= n;
}

// Counts n new bytes of history, up to the window size.
PLIM_FORCE_INLINE void blocksAddHistory(BlockDecoder& b, std::uint32_t n) {
  const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
  b.history = n >= size - b.history ? size : b.history + n;
}

bool blocksMakeRoomSlow(BitCursor& c, BlockDecoder& b, StreamRecord& z) noexcept;

// Secures at least one byte of window space at write_pos, wrapping the
// write position or delivering output as needed.  False when the window is
// full and the caller's output too: the caller leaves with c.status.
PLIM_FORCE_INLINE bool blocksMakeRoom(BitCursor& c, BlockDecoder& b, StreamRecord& z) {
  if (PLIM_LIKELY(c.span != 0)) {
    c.status = STATUS_OK;
    return true;
  }
  return blocksMakeRoomSlow(c, b, z);
}

// Decoding straight into the caller's output pays once there is room for
// much more than the window (what ends in the window is copied there once);
// a run of it that is under way goes on while a match and its copy slack
// fit.  Only the full-size window takes it: every distance the format
// allows then lies inside the history checks the window already makes.
inline constexpr std::uint32_t DIRECT_WINDOW_SIZE = 32768;
inline constexpr std::uint32_t DIRECT_START_OUTPUT = 2 * DIRECT_WINDOW_SIZE;
inline constexpr std::uint32_t DIRECT_OUTPUT_SLACK = 16;

// Whether the fast path may decode straight into z.out_next, the window's
// writer standing at write_pos: nothing is pending in the window, so the
// caller has taken every byte before it.
PLIM_FORCE_INLINE bool blocksDirectReady(const BlockDecoder& b, const StreamRecord& z,
                                         const unsigned char* write_pos,
                                         std::uint32_t continue_output) {
  return b.read_pos == write_pos &&
         z.out_left >= (b.direct_bytes != 0 ? continue_output : DIRECT_START_OUTPUT) &&
         b.window_end - b.window == DIRECT_WINDOW_SIZE;
}

void blocksSyncWindowSlow(BlockDecoder& b, const unsigned char* direct_end) noexcept;

// Copies the bytes decoded straight into the caller's output, as far as the
// window would still hold them, into the window, which every reader of
// its bytes needs first.  Nothing is pending then: they end at z.out_next.
PLIM_FORCE_INLINE void blocksSyncWindow(BlockDecoder& b, const StreamRecord& z) {
  if (b.direct_bytes != 0) blocksSyncWindowSlow(b, z.out_next);
}

// After the fast path decoded `produced` bytes straight to z.out_next,
// starting where nothing was pending: moves the window's positions as the
// window's own writes and deliveries would have (block_ended: the block's
// end delivers everything), delivers to the caller what the window would
// have delivered by now, and leaves the rest pending (in the window too,
// which is brought up to date, unless the block ended).
void blocksDirectAdvance(BlockDecoder& b, StreamRecord& z, std::uint32_t produced,
                         bool block_ended) noexcept;

// Copies a preset dictionary (shorter than the window) to the window start
// as history: matches may reach it, it is never delivered or checked.
void blocksSetDictionary(BlockDecoder& b, const unsigned char* dictionary,
                         std::uint32_t length) noexcept;

}  // namespace plim
