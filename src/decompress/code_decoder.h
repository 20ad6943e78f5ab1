// The code decoder: the Huffman-coded body of one fixed or dynamic block,
// decoded into the block decoder's window, with its fast path.
#pragma once

#include <cstdint>

#include "decompress/decode_tables.h"
#include "decompress/decode_window.h"
#include "frame/cpu_features.h"
#include "plim.h"

namespace plim {

enum : std::uint32_t {
  CODES_BEGIN_SYMBOL = 0,    // about to decode a symbol; may hand over to the fast path
  CODES_LITLEN_CODE = 1,     // looking up a literal/length code
  CODES_LENGTH_EXTRA = 2,    // reading the extra bits of a length
  CODES_DISTANCE_CODE = 3,   // looking up a distance code
  CODES_DISTANCE_EXTRA = 4,  // reading the extra bits of a distance
  CODES_MATCH_COPY = 5,      // copying a match inside the window
  CODES_LITERAL_OUT = 6,     // writing one literal
  CODES_FLUSH_WINDOW = 7,    // end of block read; waiting until every byte is delivered
  CODES_BLOCK_END = 8,       // block finished
  CODES_FAILED = 9,          // an invalid code was met
};

// The fast path runs only with room for the longest match in the window and
// more input than one symbol can take (at most 6 bytes, with margin), so
// that inside a symbol it never tests either.
inline constexpr std::uint32_t MIN_FAST_OUTPUT = 258;
inline constexpr std::uint32_t MIN_FAST_INPUT = 10;
// Decoding straight into the caller's output goes on while it has room for
// the longest match, the copy slack past it, and a little more to make the
// run worth its set-up.
inline constexpr std::uint32_t DIRECT_CONTINUE_OUTPUT = 2 * MIN_FAST_OUTPUT + DIRECT_OUTPUT_SLACK;

// One per Huffman-coded block.  It reads the tables but does not own them.
struct CodeDecoder {
  std::uint32_t state;
  std::uint32_t length;           // match bytes still to copy
  const DecodeEntry* code_table;  // table of the code being looked up
  std::uint32_t code_bits;        // its index width
  std::uint32_t literal;          // CODES_LITERAL_OUT: the byte to write
  std::uint32_t extra_bits;       // extra bits still to read
  std::uint32_t distance;         // CODES_DISTANCE_EXTRA, CODES_MATCH_COPY
  std::uint8_t literal_bits;      // root widths
  std::uint8_t distance_bits;
  const DecodeEntry* literal_table;
  const DecodeEntry* distance_table;
};

// A new decoder in CODES_BEGIN_SYMBOL, or null when the hook fails.
CodeDecoder* codesNew(std::uint32_t literal_bits, std::uint32_t distance_bits,
                      const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                      StreamRecord& z) noexcept;

void codesFree(CodeDecoder* codes, StreamRecord& z) noexcept;

// Runs the decoder in b.codes.  status is STATUS_BUFFER_ERROR until the
// current inflate call has made progress, else STATUS_OK.  Returns
// STATUS_STREAM_END (block done), STATUS_OK (progress; more input or output
// space needed), the status passed in (no progress), STATUS_DATA_ERROR
// (message set) or STATUS_STREAM_ERROR (corrupt state).
int codesDecode(BlockDecoder& b, StreamRecord& z, int status) noexcept;

// Decodes whole symbols while the window has room for MIN_FAST_OUTPUT bytes
// (or, when blocksDirectReady, while the caller's output has room for them
// and the copy slack) and the input holds MIN_FAST_INPUT bytes.  STATUS_OK
// (a margin ran low; the window then holds the history), STATUS_STREAM_END
// (end-of-block code read) or STATUS_DATA_ERROR (message set).  On return
// the bit buffer holds fewer than 8 bits.
int codesFastDecode(std::uint32_t literal_bits, std::uint32_t distance_bits,
                    const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                    BlockDecoder& b, StreamRecord& z) noexcept;

// The variants of codesFastDecode, which runs the best one the processor
// supports; tests call each directly.
int codesFastDecodePortable(std::uint32_t literal_bits, std::uint32_t distance_bits,
                            const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                            BlockDecoder& b, StreamRecord& z) noexcept;
#if PLIM_X86_DISPATCH
int codesFastDecodeBmi2(std::uint32_t literal_bits, std::uint32_t distance_bits,
                        const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                        BlockDecoder& b, StreamRecord& z) noexcept;
#endif

// The fast path codesDecode hands over to: codesFastDecode.  Tests put a
// plain reference implementation here to show that the word-at-a-time
// version stops at the same symbols and leaves the same state.
using FastDecodeFunction = int (*)(std::uint32_t literal_bits, std::uint32_t distance_bits,
                                   const DecodeEntry* literal_table,
                                   const DecodeEntry* distance_table, BlockDecoder& b,
                                   StreamRecord& z) noexcept;
extern FastDecodeFunction codesFastPath;

}  // namespace plim
