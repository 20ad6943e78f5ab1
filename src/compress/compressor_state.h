// The compressor's private state: the record behind a compressing
// StreamRecord's `internal`, with the buffers it owns and the constants that
// every compressor module shares.
//
// Who owns which fields:
//   - the lifecycle (compress_lifecycle.cpp) creates, resets, copies and
//     destroys the record and its buffers;
//   - the driver (compress_driver.cpp) owns phase, raw_mode, previous_flush
//     and the flush bookkeeping (ended_flush, marked_flush);
//   - the window and match search (sliding_window.*) own the window, the
//     hash chains and the match fields; the strategies (strategies.*) drive
//     them and own block_origin and the lazy-match state;
//   - the block encoder, the tree builder and the bit writer
//     (block_encoder.*, huffman_trees.*, bit_writer.h) own the trees, the
//     symbol buffers, the bit accumulator and the pending output.
//
// Memory: the record and its five buffers come from the stream's alloc_hook
// at init and go back through its free_hook at end; nothing is allocated in
// between.  The symbol buffers have storage of their own, apart from
// pending_buffer, so that writing a block's output can never overwrite a
// symbol of that block that is still to be read.
#pragma once

#include <cstdint>

#include "plim.h"

namespace plim {

// Shortest and longest match; LOOKAHEAD_MIN is the input the strategies keep
// ahead of the current position so that a whole match and the hash of the
// string after it can be examined.  The farthest distance ever used is
// window_span - LOOKAHEAD_MIN.
inline constexpr unsigned MATCH_MIN = 3;
inline constexpr unsigned MATCH_MAX = 258;
inline constexpr unsigned LOOKAHEAD_MIN = MATCH_MAX + MATCH_MIN + 1;

// The phases of a stream (see the driver).
inline constexpr int PHASE_INIT = 42;
inline constexpr int PHASE_BUSY = 113;
inline constexpr int PHASE_FINISH = 666;

// Alphabet sizes of RFC 1951 and the node counts of their trees.
inline constexpr int LITERAL_SYMBOLS = 286;  // 0..255 literals, 256 end of block, 257..285 lengths
inline constexpr int DISTANCE_SYMBOLS = 30;
inline constexpr int LENGTHS_SYMBOLS = 19;  // the code-length code
inline constexpr int END_OF_BLOCK = 256;
inline constexpr int HEAP_SIZE = 2 * LITERAL_SYMBOLS + 1;  // 573: leaves and inner nodes
inline constexpr int MAX_CODE_BITS = 15;
inline constexpr int MAX_LENGTHS_BITS = 7;

// One node of a Huffman tree.  Each word has two names used in turn: count
// and parent while the tree is built, code (bit-reversed, ready to be sent
// least significant bit first) and bits (0: no code) once codes are assigned.
struct TreeNode {
  union {
    std::uint16_t count;
    std::uint16_t code;
  };
  union {
    std::uint16_t parent;
    std::uint16_t bits;
  };
};

// The constant description of one alphabet.
struct StaticTreeInfo {
  const TreeNode* static_nodes;    // the fixed code, or null for the code-length code
  const std::uint8_t* extra_bits;  // extra bits of symbol s at extra_bits[s - extra_first]
  int extra_first;
  int symbols;
  int bits_limit;  // longest code length allowed
};

struct TreeDesc {
  TreeNode* nodes;
  int last_code;  // largest symbol with a nonzero count
  const StaticTreeInfo* info;
};

struct CompressorState {
  StreamRecord* stream;  // the owning record; set again by every deflate call
  int phase;
  unsigned char* pending_buffer;  // 4 * literal_capacity bytes of output waiting for the caller
  unsigned char* pending_next;
  int pending_count;
  int raw_mode;        // 0: RFC 1950 wrapper; 1: raw; -1: wrapper, trailer written
  int previous_flush;  // flush code of the previous call, -1 after the output ran out

  // The flush bookkeeping that keeps a repeated flush from writing again:
  // ended_flush is the flush code whose closing block was written when the
  // output ran out (its marker not yet added); marked_flush the flush code
  // whose marker has been added with no input since.  -1 for none.
  int ended_flush;
  int marked_flush;

  // The window.  window_bits is what the stream header announces (8..15);
  // the window itself is never narrower than 2^9, so that a whole lookahead
  // fits behind the farthest distance (see lifecycle).
  unsigned window_span;
  unsigned window_bits;
  unsigned window_mask;
  unsigned char* window;  // 2 * window_span bytes
  unsigned window_total;
  std::uint16_t* chain;       // window_span links: previous position with the same hash
  std::uint16_t* hash_heads;  // hash_count heads: latest position per hash, 0 for none
  unsigned hash_current;
  unsigned hash_count;
  unsigned hash_width;
  unsigned hash_index_mask;
  unsigned hash_step_shift;

  int block_origin;  // where the current block began; negative once slid out of the window
  unsigned match_len;
  unsigned prior_match;
  int match_pending;
  unsigned position;
  unsigned match_origin;
  unsigned bytes_ahead;
  unsigned prior_length;
  unsigned chain_budget;
  unsigned lazy_threshold;
  int level;
  int strategy;
  unsigned chain_cut_length;
  int stop_length;

  // Trees of the current block and their scratch space.
  TreeNode literal_tree[HEAP_SIZE];
  TreeNode distance_tree[2 * DISTANCE_SYMBOLS + 1];
  TreeNode lengths_tree[2 * LENGTHS_SYMBOLS + 1];
  TreeDesc literal_desc;
  TreeDesc distance_desc;
  TreeDesc lengths_desc;
  std::uint16_t length_counts[MAX_CODE_BITS + 1];
  int heap[HEAP_SIZE];
  int heap_size;
  int heap_top;
  std::uint8_t node_depth[HEAP_SIZE];

  // The symbols of the current block: one byte (literal, or length - 3) and
  // one distance (0 for a literal) per symbol.
  unsigned char* literal_buffer;
  unsigned literal_capacity;  // 1 << (memory level + 6)
  unsigned symbol_count;
  std::uint16_t* distance_buffer;
  unsigned char* symbol_storage;  // the one allocation behind both symbol buffers

  std::uint32_t optimal_bits;
  std::uint32_t static_bits;
  std::uint32_t compressed_bits;
  unsigned match_count;
  int last_eob_bits;

  // The bit accumulator, least significant bit first.  It is 64 bits wide so
  // that the block writer spills four bytes at a time; between blocks it
  // holds at most 16 bits, exactly what a 16-bit accumulator that spills two
  // bytes at a time would hold, so that the bytes waiting in pending_buffer
  // after every block are the same either way.
  std::uint64_t bit_buffer;
  int bit_count;
};

// The state behind a record, or null when the record is null or was never
// initialised.
inline CompressorState* compressorOf(StreamRecord* stream) {
  return stream == nullptr ? nullptr : static_cast<CompressorState*>(stream->internal);
}

}  // namespace plim
