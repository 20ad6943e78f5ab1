// The compression strategies: how the input turns into literals, matches
// and blocks.
//
//   compressStored (level 0) copies the input into stored blocks.
//   compressFast (levels 1-3) takes the first acceptable match greedily and,
//     for matches longer than lazy_threshold, does not even index the
//     strings inside them.
//   compressLazy (levels 4-9) defers every decision by one position: a match
//     found at p is emitted only if p + 1 does not offer a longer one.
//
// All three keep their progress in the state between calls: position,
// bytes_ahead and block_origin, plus for the lazy routine match_len,
// match_origin and match_pending (the byte or match held back for one
// step).  With FLUSH_NONE they stop as soon as fewer than LOOKAHEAD_MIN
// bytes are ahead (level 0: none), so a decision is always taken with a
// full lookahead until the caller asks for a flush.  After every block they
// hand the output to the caller and stop when its space has run out; the
// driver resumes them later from the same state.
//
// Level 0 keeps each stored block within pending_buffer: a block ends once
// it has window_span - LOOKAHEAD_MIN bytes (so its start is still in the
// window when it is written) or reaches storedLimit, whichever comes first.
#include "compress/strategies.h"

#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/match_walk.h"
#include "compress/sliding_window.h"

namespace plim {

namespace {

// The longest stored block that fits pending_buffer with its header: at
// most 7 bits a coded block left in the accumulator plus the 3 header bits
// (2 bytes), LEN and NLEN (4 bytes), and the data; never over LEN's 65535.
inline unsigned storedLimit(const CompressorState& s) {
  const unsigned fits = 4 * s.literal_capacity - 7;
  return fits < 65535 ? fits : 65535;
}

// Ends the current block at position and hands out what fits.
void emitBlock(CompressorState& s, bool last) {
  const unsigned char* bytes = s.block_origin >= 0 ? s.window + s.block_origin : nullptr;
  encoderFlushBlock(s, bytes, s.position - static_cast<unsigned>(s.block_origin), last);
  s.block_origin = static_cast<int>(s.position);
  s.ended_flush = -1;
  pendingFlush(*s.stream);
}

inline bool outputFull(const CompressorState& s) {
  return s.stream->out_left == 0;
}

// The end of every routine, once the input is used up under a flush: the
// current block is ended (the last one for FLUSH_FINISH).  When the output
// ran out right after a flush's block, the caller calls again with the same
// flush to collect the rest; that call must not end another, empty block,
// or with a few bytes of output per call it would go on doing so forever.
BlockResult finishBlocks(CompressorState& s, int flush) {
  const bool last = flush == FLUSH_FINISH;
  if (!last && s.ended_flush == flush && s.block_origin == static_cast<int>(s.position)) {
    s.ended_flush = -1;
    return BLOCK_DONE;
  }
  emitBlock(s, last);
  if (outputFull(s)) {
    if (last) return BLOCK_FINISH_STARTED;
    s.ended_flush = flush;
    return BLOCK_NEED_MORE;
  }
  return last ? BLOCK_FINISH_DONE : BLOCK_DONE;
}

// The farthest distance a match search starts from.  Huffman-only coding
// indexes strings but never searches: a reach of 0 turns every candidate
// down, since a candidate always lies behind the position.
unsigned searchReach(const CompressorState& s) {
  return s.strategy == STRATEGY_HUFFMAN_ONLY ? 0 : s.window_span - LOOKAHEAD_MIN;
}

}  // namespace

namespace {

// Indexing ahead of the lazy parse.  Positions from the parse's position up
// to (not including) frontier are in the hash chains already, and first
// holds what windowInsert returned for each, their first candidate.  The
// parse would index them all in this order anyway, so the chains stay as
// they would be; only the hash heads run ahead, which is why a position's
// candidate is taken from first rather than from the heads.  Inserting a
// position overwrites the chain link of the position window_span before it,
// which no walk from the parse's position on can reach while frontier stays
// within LOOKAHEAD_MIN of it.
struct LazyIndex {
  static constexpr unsigned SIZE = 512;  // more than the farthest a walk starts ahead
  unsigned frontier;
  std::uint16_t first[SIZE];
};

// The hash of the three bytes at p, as the rolling hash has it once it has
// taken them.
unsigned hashAt(const CompressorState& s, unsigned p) {
  const unsigned k = s.hash_step_shift;
  return ((unsigned{s.window[p]} << (2 * k)) ^ (unsigned{s.window[p + 1]} << k) ^ s.window[p + 2]) &
         s.hash_index_mask;
}

// Indexes the positions from frontier up to q, which all have three bytes
// of input.
void indexTo(CompressorState& s, LazyIndex& ix, unsigned q) {
  for (unsigned p = ix.frontier; p <= q; ++p) {
    ix.first[p % LazyIndex::SIZE] = static_cast<std::uint16_t>(windowInsert(s, p));
  }
  if (ix.frontier <= q) ix.frontier = q + 1;
}

// Takes the positions from the parse's position on out of the chains again,
// latest first: each one's chain link holds the head it replaced.  Run
// before the window changes and before returning, so that between calls
// exactly the positions the parse has passed are indexed.
void indexRollback(CompressorState& s, LazyIndex& ix) {
  if (ix.frontier > s.position) {
    for (unsigned p = ix.frontier; p-- > s.position;) {
      s.hash_heads[hashAt(s, p)] = s.chain[p & s.window_mask];
    }
    windowHashPrime(s, s.position);
  }
  ix.frontier = s.position;
}

}  // namespace

void windowLoadLevel(CompressorState& s, int level) {
  const LevelRow& row = levelTable[static_cast<unsigned>(level)];
  s.chain_cut_length = row.chain_cut_length;
  s.lazy_threshold = row.lazy_threshold;
  s.stop_length = row.stop_length;
  s.chain_budget = row.chain_budget;
}

void windowResetMatch(CompressorState& s) {
  s.match_len = MATCH_MIN - 1;
  s.prior_length = MATCH_MIN - 1;
  s.match_pending = 0;
}

void windowInit(CompressorState& s) {
  s.window_total = 2 * s.window_span;
  windowClearHash(s);
  windowLoadLevel(s, s.level);
  s.position = 0;
  s.block_origin = 0;
  s.bytes_ahead = 0;
  s.match_origin = 0;
  s.prior_match = 0;
  windowResetMatch(s);
  s.hash_current = 0;
}

BlockResult compressStored(CompressorState& s, int flush) {
  const unsigned reach = s.window_span - LOOKAHEAD_MIN;
  const unsigned limit = storedLimit(s);
  const unsigned block_end = reach < limit ? reach : limit;
  for (;;) {
    if (s.bytes_ahead <= 1) {
      windowFill(s);
      if (s.bytes_ahead == 0) {
        if (flush == FLUSH_NONE) return BLOCK_NEED_MORE;
        break;
      }
    }
    // Everything read goes into the block at once, up to the limits.
    s.position += s.bytes_ahead;
    s.bytes_ahead = 0;
    if (s.position >= 65535) {
      s.bytes_ahead = s.position - 65535;
      s.position = 65535;
    }
    // At level 0 the block's start never leaves the window (it ends within
    // reach of it), so block_origin is not negative here.
    const unsigned origin = static_cast<unsigned>(s.block_origin);
    if (s.position - origin > limit) {
      s.bytes_ahead += s.position - origin - limit;
      s.position = origin + limit;
    }
    if (s.position - origin >= block_end) {
      emitBlock(s, false);
      if (outputFull(s)) return BLOCK_NEED_MORE;
    }
  }
  return finishBlocks(s, flush);
}

BlockResult compressFast(CompressorState& s, int flush) {
  const unsigned reach = searchReach(s);
  for (;;) {
    if (s.bytes_ahead < LOOKAHEAD_MIN) {
      windowFill(s);
      if (s.bytes_ahead < LOOKAHEAD_MIN && flush == FLUSH_NONE) return BLOCK_NEED_MORE;
      if (s.bytes_ahead == 0) break;
    }
    if (s.bytes_ahead >= MATCH_MIN) {
      const unsigned candidate = windowInsert(s, s.position);
      if (candidate != 0 && s.position - candidate <= reach) {
        s.match_len = matchFind(s, candidate);
      }
    }
    bool flush_now;
    if (s.match_len >= MATCH_MIN) {
      flush_now = encoderTally(s, s.position - s.match_origin, s.match_len - MATCH_MIN);
      s.bytes_ahead -= s.match_len;
      if (s.match_len <= s.lazy_threshold && s.bytes_ahead >= MATCH_MIN) {
        // Short matches have every string inside them indexed.
        for (unsigned k = s.match_len - 1; k != 0; --k) windowInsert(s, ++s.position);
        ++s.position;
      } else {
        s.position += s.match_len;
        windowHashPrime(s, s.position);
      }
      s.match_len = 0;
    } else {
      flush_now = encoderTally(s, 0, s.window[s.position]);
      --s.bytes_ahead;
      ++s.position;
    }
    if (flush_now) {
      emitBlock(s, false);
      if (outputFull(s)) return BLOCK_NEED_MORE;
    }
  }
  return finishBlocks(s, flush);
}

BlockResult compressLazy(CompressorState& s, int flush) {
  const unsigned reach = searchReach(s);
  const WalkSpace space{s.window, s.chain, s.window_mask};
  const bool walk_ahead = reach != 0 && s.chain_budget >= 4;
  const unsigned sure = s.strategy == STRATEGY_FILTERED ? 6u : MATCH_MIN + 1;
  LazyIndex ix;
  ix.frontier = s.position;
  // The walk started beside the last search, for the position the parse
  // goes to next in one of the two outcomes.
  WalkCursor ahead{};
  unsigned ahead_position = 0;
  bool ahead_live = false;
  bool ahead_pending = false;
  bool ahead_cut_done = false;
  // Whether searches after a match have lately found a longer one, which
  // decides which of the two next positions to walk beside them.
  int trend = 0;
  for (;;) {
    if (s.bytes_ahead < LOOKAHEAD_MIN) {
      indexRollback(s, ix);
      ahead_live = false;
      windowFill(s);
      ix.frontier = s.position;
      if (s.bytes_ahead < LOOKAHEAD_MIN && flush == FLUSH_NONE) return BLOCK_NEED_MORE;
      if (s.bytes_ahead == 0) break;
    }
    unsigned candidate = 0;
    if (s.bytes_ahead >= MATCH_MIN) {
      if (s.position < ix.frontier) {
        candidate = ix.first[s.position % LazyIndex::SIZE];
      } else {
        candidate = windowInsert(s, s.position);
        ix.frontier = s.position + 1;
      }
    }

    s.prior_length = s.match_len;
    s.prior_match = s.match_origin;
    s.match_len = MATCH_MIN - 1;
    if (candidate != 0 && s.prior_length < s.lazy_threshold && s.position - candidate <= reach) {
      const unsigned prior = s.prior_length;
      const bool cut = prior >= s.chain_cut_length;
      WalkCursor now;
      if (ahead_live && ahead_position == s.position) {
        // Walked ahead: settle the start length and budget now known.
        now = ahead;
        if (ahead_pending) {
          if (cut && !ahead_cut_done) walkCut(now, s.chain_budget);
          walkRaise(now, prior);
        }
      } else {
        const unsigned budget = cut ? s.chain_budget >> 2 : s.chain_budget;
        unsigned stop = static_cast<unsigned>(s.stop_length);
        if (s.bytes_ahead < stop) stop = s.bytes_ahead;
        const unsigned limit = s.position > reach ? s.position - reach : 0;
        now = walkStart(space, s.position, candidate, limit, prior, budget, stop, false);
      }
      ahead_live = false;

      // Walk beside this search the position the parse goes to next in the
      // likelier outcome, if its bytes are all in the window and it is
      // searched at all: after no match or a longer one, the next
      // position; else the one past the previous match.
      WalkCursor beside{};
      WalkBeside how{};
      bool paired = false;
      const unsigned valid_end = s.position + s.bytes_ahead;
      if (walk_ahead && now.next != 0) {
        const bool next = prior < MATCH_MIN || trend > 0;
        const unsigned q = next ? s.position + 1 : s.position - 1 + prior;
        if (q + LOOKAHEAD_MIN <= valid_end) {
          indexTo(s, ix, q);
          const unsigned c = ix.first[q % LazyIndex::SIZE];
          if (c != 0 && q - c <= reach) {
            const unsigned from = next && prior >= MATCH_MIN ? prior : MATCH_MIN - 1;
            beside = walkStart(space, q, c, q > reach ? q - reach : 0, from, s.chain_budget,
                               static_cast<unsigned>(s.stop_length), next);
            how = {next ? WalkBeside::NEXT : WalkBeside::JUMP,
                   s.chain_budget,
                   sure,
                   s.chain_cut_length,
                   s.lazy_threshold,
                   false,
                   true};
            paired = true;
          }
        }
      }
      if (paired) {
        walkPair(space, now, beside, how);
      } else if (now.next != 0) {
        walkRun(space, now);
      }
      const unsigned best = walkResult(now, prior, s.match_origin);
      s.match_len = best <= s.bytes_ahead ? best : s.bytes_ahead;
      if (s.match_len <= 5 &&
          (s.strategy == STRATEGY_FILTERED ||
           (s.match_len == MATCH_MIN && s.position - s.match_origin > FAR_DISTANCE))) {
        s.match_len = MATCH_MIN - 1;
      }
      const bool emits = prior >= MATCH_MIN && s.match_len <= prior;
      if (paired && how.needed && emits == (how.kind == WalkBeside::JUMP)) {
        ahead = beside;
        ahead_position = static_cast<unsigned>(beside.scan - s.window);
        ahead_live = true;
        ahead_pending = how.kind == WalkBeside::NEXT;
        ahead_cut_done = how.cut_done;
      }
      if (prior >= MATCH_MIN) {
        if (emits) {
          if (trend > -4) --trend;
        } else if (trend < 4) {
          ++trend;
        }
      }
    }

    if (s.prior_length >= MATCH_MIN && s.match_len <= s.prior_length) {
      // The previous match, which starts at position - 1, wins (ties go to
      // the earlier match).  Index the strings inside it that have three
      // bytes of input, and move past it.
      const unsigned insert_limit = s.position + s.bytes_ahead - MATCH_MIN;
      const bool flush_now =
          encoderTally(s, s.position - 1 - s.prior_match, s.prior_length - MATCH_MIN);
      s.bytes_ahead -= s.prior_length - 1;
      for (unsigned k = s.prior_length - 2; k != 0; --k) {
        if (++s.position <= insert_limit && s.position >= ix.frontier) {
          windowInsert(s, s.position);
          ix.frontier = s.position + 1;
        }
      }
      ++s.position;
      s.match_pending = 0;
      s.match_len = MATCH_MIN - 1;
      if (flush_now) {
        emitBlock(s, false);
        if (outputFull(s)) {
          indexRollback(s, ix);
          return BLOCK_NEED_MORE;
        }
      }
    } else if (s.match_pending) {
      // No better match here: the byte held back goes out as a literal, and
      // this position is held back in its place.
      // Only a block's end hands out output, so only then can the space
      // have run out (every routine is entered with space left).
      const bool flush_now = encoderTally(s, 0, s.window[s.position - 1]);
      if (flush_now) emitBlock(s, false);
      ++s.position;
      --s.bytes_ahead;
      if (flush_now && outputFull(s)) {
        indexRollback(s, ix);
        return BLOCK_NEED_MORE;
      }
    } else {
      s.match_pending = 1;
      ++s.position;
      --s.bytes_ahead;
    }
  }
  if (s.match_pending) {
    encoderTally(s, 0, s.window[s.position - 1]);
    s.match_pending = 0;
  }
  return finishBlocks(s, flush);
}

}  // namespace plim
