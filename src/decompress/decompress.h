// The decompressor's chief header: the per-stream DecompressorState behind
// StreamRecord::internal, over the records of the layers below it
// (BlockDecoder, CodeDecoder, DecodeEntry).
#pragma once

#include <cstdint>

#include "decompress/block_decoder.h"
#include "decompress/code_decoder.h"
#include "decompress/decode_tables.h"
#include "decompress/decode_window.h"

namespace plim {

enum : std::uint32_t {
  INFLATE_HEADER_CMF = 0,  // the method byte
  INFLATE_HEADER_FLG = 1,  // the flag byte
  INFLATE_DICTID_1 = 2,    // dictionary identifier, most significant byte first
  INFLATE_DICTID_2 = 3,
  INFLATE_DICTID_3 = 4,
  INFLATE_DICTID_4 = 5,
  INFLATE_NEED_DICTIONARY = 6,  // waiting for inflateSetDictionary
  INFLATE_DATA = 7,             // the block decoder is running
  INFLATE_ADLER_1 = 8,          // trailer, most significant byte first
  INFLATE_ADLER_2 = 9,
  INFLATE_ADLER_3 = 10,
  INFLATE_ADLER_4 = 11,
  INFLATE_FINISHED = 12,      // the stream is complete
  INFLATE_FAILED = 13,        // only inflateSync, inflateReset or inflateEnd help
  INFLATE_FAILED_DRAIN = 14,  // invalid data found: the bytes before it still go out
};

// sync_marker after a header or trailer error: no resynchronisation.
inline constexpr std::uint32_t SYNC_IMPOSSIBLE = 5;

struct DecompressorState {
  std::uint32_t mode;            // INFLATE_...
  std::uint32_t method_byte;     // the header's CMF, for the flag check
  std::uint32_t computed_check;  // Adler-32 of the decoded data, once the blocks end
  std::uint32_t sync_marker;     // INFLATE_FAILED: marker bytes matched, or SYNC_IMPOSSIBLE
  std::uint32_t expected_check;  // dictionary identifier or trailer, assembled
  std::uint32_t raw_mode;        // 1: no RFC 1950 header and trailer
  std::uint32_t window_bits;     // 8..15
  BlockDecoder* blocks;
};

}  // namespace plim
