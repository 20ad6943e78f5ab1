// The compressor's state rebuilt at a point of its parse from the input
// alone, for the parallel engine: a worker's engine set up to parse a piece
// of the input from a given parse state, and the engine that finishes the
// stream once the pieces are stitched.
//
// Positions here are absolute: offsets into the whole input with the preset
// dictionary in front of it (the part of it the window keeps), as 64-bit
// numbers, where the engine's are 16-bit window offsets.
//
// Why a piece can be parsed apart.  At levels 4-9 every position with three
// bytes of input is indexed, in order, so the hash chains, and with them
// every match search that reads only final input (a position at least
// LOOKAHEAD_MIN - 1 bytes before the end of the input), depend on the input
// alone.  A worker that indexes the window's reach before its piece, and
// whose window is filled whole at every refill as the one-call engine's is,
// finds at every position the match the one-call engine finds there, so
// from the same parse state it takes the same decisions.
#pragma once

#include <cstdint>

#include "compress/compressor_state.h"
#include "compress/strategies.h"

namespace plim {

// The lazy parse's state at the top of its loop: the position, the match
// found at the position before (length 2: none), and whether the byte
// before is held back.  After a match has been emitted the state is always
// {end of the match, length 2, not pending}.
struct ParseState {
  std::uint64_t position = 0;
  std::uint64_t origin = 0;  // where the match found starts, when length >= 3
  unsigned length = MATCH_MIN - 1;
  unsigned pending = 0;
};

// Bytes of the input: absolute positions [first, end) at bytes.
struct InputSpan {
  const unsigned char* bytes;
  std::uint64_t first;
  std::uint64_t end;

  const unsigned char* at(std::uint64_t p) const { return bytes + (p - first); }
};

// The hash of the three bytes at p, as the engine's rolling hash has it.
inline unsigned imageHash(const CompressorState& s, const unsigned char* p) {
  const unsigned k = s.hash_step_shift;
  return ((unsigned{p[0]} << (2 * k)) ^ (unsigned{p[1]} << k) ^ p[2]) & s.hash_index_mask;
}

// Sets up w, a raw engine of the stream's settings, to parse from state:
// the window holds the reach before state.position (and offset 0 a string
// too far to be a candidate, or the input's first), every position there is
// indexed as the one-call engine indexes it (dictionary_end: the end of the
// preset dictionary, whose last two positions it never indexes; 0 for
// none), and record reads the input from state.position to in.end.
void imageParseStart(CompressorState& w, StreamRecord& record, const InputSpan& in,
                     std::uint64_t dictionary_end, const ParseState& state);

// Runs w's parse, set up by imageParseStart, up to its first decision point
// at or past stop, logging the symbols; returns the state there.
ParseState imageParseTo(CompressorState& w, StreamRecord& record, const InputSpan& in,
                        SymbolLog& log, std::uint64_t stop);

// The open block handed to the finishing engine: its symbols (the tally
// state's buffers and counts) and where it began.
struct OpenBlock {
  const CompressorState* tally;
  std::uint64_t origin;
};

// Sets up e, a fresh raw engine of the stream's settings, as the one-call
// engine stands at the top of its loop at state.position, before the
// refill there: its window based at absolute `base` and holding `window` (the
// input from base to window.end, which is where the one-call engine's input
// stands), everything before state.position indexed, the open block's
// symbols tallied, and bits (count < 8) waiting in the accumulator.  The
// input after window.end is the caller's to give it.
void imageFinishStart(CompressorState& e, const InputSpan& window, std::uint64_t base,
                      std::uint64_t dictionary_end, const ParseState& state, const OpenBlock& block,
                      std::uint64_t bits, int bit_count);

}  // namespace plim
