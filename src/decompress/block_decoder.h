// The block decoder: DEFLATE block headers, stored blocks and dynamic
// headers, with a code decoder for each Huffman-coded block.
#pragma once

#include <cstdint>

#include "decompress/decode_window.h"
#include "plim.h"

namespace plim {

enum : std::uint32_t {
  BLOCKS_HEADER = 0,          // reading a 3-bit block header
  BLOCKS_STORED_LENGTHS = 1,  // reading a stored block's LEN and NLEN
  BLOCKS_STORED_COPY = 2,     // copying stored bytes into the window
  BLOCKS_TABLE_COUNTS = 3,    // reading HLIT, HDIST and HCLEN
  BLOCKS_LENGTH_CODE = 4,     // reading the code-length code lengths
  BLOCKS_CODE_LENGTHS = 5,    // reading the literal/length and distance code lengths
  BLOCKS_HUFFMAN_DATA = 6,    // the code decoder is running
  BLOCKS_DRAIN = 7,           // final block decoded; delivering the rest of the window
  BLOCKS_FINISHED = 8,        // all blocks done and delivered
  BLOCKS_FAILED = 9,          // the data was found invalid (or memory ran out mid-header)
};

// BlockDecoder::block_stop (inflate_boundary.h): off; armed, to return at
// the next block header reached; stopped there; passing, to read the
// header it stopped at and stop at the next.
enum : std::uint32_t {
  BLOCK_STOP_OFF = 0,
  BLOCK_STOP_ARMED = 1,
  BLOCK_STOP_STOPPED = 2,
  BLOCK_STOP_PASSING = 3,
};

// A new block decoder with a window of window_size bytes, or null when an
// allocation fails (nothing is left allocated).  check_fn: blocksAdler32 for
// a wrapped stream, null for raw data.
BlockDecoder* blocksNew(StreamRecord& z, CheckFunction check_fn,
                        std::uint32_t window_size) noexcept;

// Back to the first block header, releasing the current block's tables and
// decoder.  When the stream has a check function, *check_out receives the
// check value of everything delivered since the last reset, and the check
// value and the stream's checksum start again at 1.
void blocksReset(BlockDecoder& b, StreamRecord& z, std::uint32_t* check_out) noexcept;

// Resets (as blocksReset), then releases the window and the record.
int blocksFree(BlockDecoder* b, StreamRecord& z, std::uint32_t* check_out) noexcept;

// Decodes blocks from the stream's input into its output.  status is what
// the inflate call has so far (STATUS_BUFFER_ERROR until progress, else
// STATUS_OK).  Returns STATUS_STREAM_END once the final block is decoded and
// delivered (in_next then points just past the last block), STATUS_OK, the
// status passed in (no progress), STATUS_DATA_ERROR (message set),
// STATUS_MEMORY_ERROR or STATUS_STREAM_ERROR.
int blocksDecode(BlockDecoder& b, StreamRecord& z, int status) noexcept;

}  // namespace plim
