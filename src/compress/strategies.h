// The three compression strategies and the level table that picks one, with
// its search parameters, per level.
#pragma once

#include <array>
#include <cstdint>

#include "compress/compressor_state.h"

namespace plim {

// What a strategy routine reports to the driver.
enum BlockResult : int {
  BLOCK_NEED_MORE = 0,       // stopped for input or output space
  BLOCK_DONE = 1,            // a flush's block is ended; the driver adds its marker
  BLOCK_FINISH_STARTED = 2,  // the last block is written but not all handed out
  BLOCK_FINISH_DONE = 3,     // the last block is written and handed out
};

using CompressFn = BlockResult (*)(CompressorState& s, int flush);

BlockResult compressStored(CompressorState& s, int flush);
BlockResult compressFast(CompressorState& s, int flush);
BlockResult compressLazy(CompressorState& s, int flush);

// The symbols of a parse that is not split into blocks as it goes, in the
// symbol buffers' format: one byte (literal, or length - 3) and one distance
// (0 for a literal) per symbol.
struct SymbolLog {
  unsigned char* literals;
  std::uint16_t* distances;
  unsigned count;
};

// The lazy parse of levels 4-9 from where s stands, as compressLazy runs it
// with FLUSH_NONE, but with its symbols appended to log instead of the
// block: it ends no block and writes no output.  It stops at the first
// decision point at least `ahead` bytes past the current position, or
// sooner when the input runs short, with the state saved as between two
// deflate calls, so that a later call goes on from there.  The log needs
// room for ahead + MATCH_MAX + 1 more symbols.  For engines that parse
// pieces of one input apart and take the blocks' decisions elsewhere.
void compressLazyLogged(CompressorState& s, SymbolLog& log, unsigned ahead);

struct LevelRow {
  std::uint16_t chain_cut_length;  // previous match this long: search a quarter of the chain
  std::uint16_t lazy_threshold;    // lazy: no search after a match this long; fast: insert limit
  std::uint16_t stop_length;       // a match this long ends the search
  std::uint16_t chain_budget;      // candidates examined per search
  CompressFn compress_fn;
};

// Levels trade speed for size only through these rows: the budget grows from
// 4 to 4096 candidates and the stop length from 8 to 258, and from level 4
// on every decision waits one position for a longer match.
inline constexpr std::array<LevelRow, 10> levelTable = {{
    {0, 0, 0, 0, compressStored},
    {4, 4, 8, 4, compressFast},
    {4, 5, 16, 8, compressFast},
    {4, 6, 32, 32, compressFast},
    {4, 4, 16, 16, compressLazy},
    {8, 16, 32, 32, compressLazy},
    {8, 16, 128, 128, compressLazy},
    {8, 32, 128, 256, compressLazy},
    {32, 128, 258, 1024, compressLazy},
    {32, 258, 258, 4096, compressLazy},
}};

// A 3-byte match farther back than this is not worth its distance code.
inline constexpr unsigned FAR_DISTANCE = 4096;

// Loads a level's search parameters into the state.
void windowLoadLevel(CompressorState& s, int level);

// Resets the window and match state and loads the level's row; run by every
// reset, after encoderInit.
void windowInit(CompressorState& s);

// Forgets the match the strategies were working on: what a change of
// strategy routine needs, since each routine reads match_len and
// prior_length its own way.
void windowResetMatch(CompressorState& s);

}  // namespace plim
