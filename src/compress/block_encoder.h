// The block encoder: buffers the literals and matches of the current block
// with their statistics, and writes blocks as stored, fixed-code or
// dynamic-code data, whichever is smallest.
#pragma once

#include "compress/compressor_state.h"
#include "compress/encoder_tables.h"
#include "frame/compiler.h"

namespace plim {

// How often (in symbols) levels 3 to 9 estimate whether ending the block
// early pays: often enough to catch a change in the data, rarely enough
// that the 30-term sum costs nothing.
inline constexpr unsigned TALLY_CHECK_PERIOD = 4096;

void encoderInit(CompressorState& s);
void encoderResetBlock(CompressorState& s);

// The early-flush estimate of encoderTally, out of line as it runs once
// every TALLY_CHECK_PERIOD symbols; position is where the parse stands.
bool encoderTallyEstimate(CompressorState& s, unsigned position);

// Records a literal (distance 0, lc the byte) or a match (distance 1..32768,
// lc its length - 3), the parse standing at position.  Returns true when
// the block should end now.
PLIM_FORCE_INLINE bool encoderTallyAt(CompressorState& s, unsigned distance, unsigned lc,
                                      unsigned position) {
  s.distance_buffer[s.symbol_count] = static_cast<std::uint16_t>(distance);
  s.literal_buffer[s.symbol_count] = static_cast<unsigned char>(lc);
  ++s.symbol_count;
  if (distance == 0) {
    ++s.literal_tree[lc].count;
  } else {
    ++s.match_count;
    ++s.literal_tree[END_OF_BLOCK + 1 + lengthCodeMap[lc]].count;
    ++s.distance_tree[distanceCode(distance - 1)].count;
  }
  if (PLIM_UNLIKELY(s.symbol_count % TALLY_CHECK_PERIOD == 0) && s.level > 2 &&
      encoderTallyEstimate(s, position)) {
    return true;
  }
  return s.symbol_count == s.literal_capacity - 1;
}

PLIM_FORCE_INLINE bool encoderTally(CompressorState& s, unsigned distance, unsigned lc) {
  return encoderTallyAt(s, distance, lc, s.position);
}

// encoderTallyAt for a parse loop: the symbol and match counts in locals
// (the symbol stores would make the compiler reload them from the state
// after every symbol), and one test per symbol, against the next count at
// which the block may end: its last symbol, or the next multiple of
// TALLY_CHECK_PERIOD where the early-flush estimate runs.  commit() before
// anything else reads the block's statistics, reload() after a block has
// been ended.
class TallySink {
 public:
  PLIM_FORCE_INLINE explicit TallySink(CompressorState& s)
      : s_(s),
        distances_(s.distance_buffer),
        literals_(s.literal_buffer),
        last_(s.literal_capacity - 1),
        estimate_(s.level > 2),
        count_(s.symbol_count),
        matches_(s.match_count) {
    aim();
  }

  PLIM_FORCE_INLINE bool literal(unsigned lc, unsigned position) {
    distances_[count_] = 0;
    literals_[count_] = static_cast<unsigned char>(lc);
    ++count_;
    ++s_.literal_tree[lc].count;
    return check(position);
  }

  PLIM_FORCE_INLINE bool match(unsigned distance, unsigned lc, unsigned position) {
    distances_[count_] = static_cast<std::uint16_t>(distance);
    literals_[count_] = static_cast<unsigned char>(lc);
    ++count_;
    ++matches_;
    ++s_.literal_tree[END_OF_BLOCK + 1 + lengthCodeMap[lc]].count;
    ++s_.distance_tree[distanceCodeFlat(distance - 1)].count;
    return check(position);
  }

  PLIM_FORCE_INLINE void commit() const {
    s_.symbol_count = count_;
    s_.match_count = matches_;
  }
  PLIM_FORCE_INLINE void reload() {
    count_ = s_.symbol_count;
    matches_ = s_.match_count;
    aim();
  }

 private:
  // The next count at which check() has to look closer.
  PLIM_FORCE_INLINE void aim() {
    unsigned next = last_;
    if (estimate_) {
      const unsigned period = (count_ / TALLY_CHECK_PERIOD + 1) * TALLY_CHECK_PERIOD;
      if (period < next) next = period;
    }
    check_at_ = next;
  }

  PLIM_FORCE_INLINE bool check(unsigned position) {
    if (PLIM_LIKELY(count_ != check_at_)) return false;
    bool end = count_ == last_;
    if (!end && estimate_ && count_ % TALLY_CHECK_PERIOD == 0) {
      commit();
      end = encoderTallyEstimate(s_, position);
    }
    aim();
    return end;
  }

  CompressorState& s_;
  std::uint16_t* const distances_;
  unsigned char* const literals_;
  const unsigned last_;
  const bool estimate_;
  unsigned count_;
  unsigned matches_;
  unsigned check_at_;
};

// Ends the current block: bytes are the block's input (null when it has
// left the window, which rules out the stored form), stored_len its length.
// Returns compressed_bits / 8.
std::uint32_t encoderFlushBlock(CompressorState& s, const unsigned char* bytes,
                                std::uint32_t stored_len, bool last);

void encoderStoredBlock(CompressorState& s, const unsigned char* bytes, std::uint32_t length,
                        bool last);

// One or two empty fixed-code blocks: what FLUSH_PARTIAL adds so that a
// decoder can read everything before it.
void encoderAlign(CompressorState& s);

void encoderWriteSymbols(CompressorState& s, const TreeNode* ltree, const TreeNode* dtree);

void encoderDetectDataKind(CompressorState& s);

}  // namespace plim
