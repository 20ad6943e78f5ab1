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

// The walks the lazy routine runs ahead of its parse.  A walk's result is a
// function of its position and start length alone (see match_walk.h), so
// results computed ahead are kept with both and used when the parse comes
// to that position with that start length.
struct LazyAhead {
  struct Result {
    unsigned position;
    unsigned prior;
    unsigned length;  // what the search returns: prior when nothing longer
    unsigned origin;
  };
  static constexpr unsigned RESULTS = 64;
  Result results[RESULTS];  // in order of position, from `first` to `last`
  unsigned first = 0;
  unsigned last = 0;
  // The walk in progress beside the parse, for `position`: exact for start
  // length `prior`, or pending (start length not known yet).
  WalkCursor cursor{};
  unsigned position = 0;
  unsigned prior = 0;
  bool live = false;
  bool pending = false;
  bool cut_done = false;

  void clear() {
    first = last = 0;
    live = false;
  }
};

// The parse's next position and start length after the search at q with
// start length p found length m (after the drop rules): past the previous
// match when that wins, else the next position.
PLIM_FORCE_INLINE void lazyStep(unsigned& q, unsigned& p, unsigned m) {
  if (p >= MATCH_MIN && m <= p) {
    q += p - 1;
    p = MATCH_MIN - 1;
  } else {
    q += 1;
    p = m;
  }
}

BlockResult compressLazy(CompressorState& s, int flush) {
  const unsigned reach = searchReach(s);
  const WalkSpace space{s.window, s.chain, s.window_mask};
  const bool walk_ahead = reach != 0 && s.chain_budget >= 4;
  const unsigned sure = s.strategy == STRATEGY_FILTERED ? 6u : MATCH_MIN + 1;
  const unsigned stop_length = static_cast<unsigned>(s.stop_length);
  auto dropped = [&s](unsigned len, unsigned q, unsigned origin) {
    return len <= 5 &&
           (s.strategy == STRATEGY_FILTERED || (len == MATCH_MIN && q - origin > FAR_DISTANCE));
  };
  LazyIndex ix;
  ix.frontier = s.position;
  LazyAhead ahead;
  // Whether searches after a match have lately found a longer one, which
  // decides which of the two next positions to walk beside them.
  int trend = 0;
  for (;;) {
    if (s.bytes_ahead < LOOKAHEAD_MIN) {
      indexRollback(s, ix);
      ahead.clear();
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
      const unsigned position = s.position;
      const unsigned prior = s.prior_length;
      const bool cut = prior >= s.chain_cut_length;
      // A result walked ahead?
      while (ahead.first != ahead.last &&
             ahead.results[ahead.first % LazyAhead::RESULTS].position < position) {
        ++ahead.first;
      }
      unsigned best = 0;
      bool found = false;
      if (ahead.first != ahead.last) {
        const LazyAhead::Result& r = ahead.results[ahead.first % LazyAhead::RESULTS];
        if (r.position == position && r.prior == prior) {
          ++ahead.first;
          best = r.length;
          if (best > prior) s.match_origin = r.origin;
          found = true;
        } else if (r.position == position) {
          ahead.clear();
        }
      }
      if (!found) {
        WalkCursor now;
        if (ahead.live && ahead.position == position && (ahead.pending || ahead.prior == prior)) {
          // Walked ahead: settle the start length and budget now known.
          now = ahead.cursor;
          if (ahead.pending) {
            if (cut && !ahead.cut_done) walkCut(now, s.chain_budget);
            walkRaise(now, prior);
          }
        } else {
          const unsigned budget = cut ? s.chain_budget >> 2 : s.chain_budget;
          const unsigned stop = s.bytes_ahead < stop_length ? s.bytes_ahead : stop_length;
          const unsigned limit = position > reach ? position - reach : 0;
          now = walkStart(space, position, candidate, limit, prior, budget, stop, false);
        }
        ahead.clear();

        // Walk beside this search the path the parse takes in the likelier
        // outcome, as far as its bytes are all in the window and its
        // insertions cannot reach a link this search may read: after no
        // match or a longer one, the next position (pending, as this
        // search decides its start length); else the path from the end of
        // the previous match (exact).
        const unsigned valid_end = position + s.bytes_ahead;
        const unsigned path_end = valid_end - LOOKAHEAD_MIN < position + LOOKAHEAD_MIN - 1
                                      ? valid_end - LOOKAHEAD_MIN
                                      : position + LOOKAHEAD_MIN - 1;
        // Starts the walk of the first search on the path from q with
        // start length p; false when the path leaves the range.
        auto startPath = [&](WalkCursor& k, unsigned q, unsigned p) {
          for (;;) {
            if (q > path_end) return false;
            indexTo(s, ix, q);
            const unsigned c = ix.first[q % LazyIndex::SIZE];
            if (c != 0 && p < s.lazy_threshold && q - c <= reach) {
              const unsigned budget =
                  p >= s.chain_cut_length ? s.chain_budget >> 2 : s.chain_budget;
              k = walkStart(space, q, c, q > reach ? q - reach : 0, p, budget, stop_length, false);
              ahead.position = q;
              ahead.prior = p;
              return true;
            }
            lazyStep(q, p, MATCH_MIN - 1);
          }
        };
        // A walk on the path has ended: keep its result, start the next.
        auto nextOnPath = [&](WalkCursor& k) {
          if (ahead.last - ahead.first == LazyAhead::RESULTS) return false;
          unsigned origin = 0;
          const unsigned len = walkResult(k, ahead.prior, origin);
          ahead.results[ahead.last++ % LazyAhead::RESULTS] = {ahead.position, ahead.prior, len,
                                                              origin};
          unsigned q = ahead.position;
          unsigned p = ahead.prior;
          lazyStep(q, p, dropped(len, q, origin) ? MATCH_MIN - 1 : len);
          return startPath(k, q, p);
        };
        WalkCursor beside{};
        WalkBeside how{};
        bool paired = false;
        if (walk_ahead && now.next != 0 && position < path_end) {
          if (prior < MATCH_MIN || trend > 0) {
            const unsigned q = position + 1;
            indexTo(s, ix, q);
            const unsigned c = ix.first[q % LazyIndex::SIZE];
            if (c != 0 && q - c <= reach) {
              const unsigned from = prior >= MATCH_MIN ? prior : MATCH_MIN - 1;
              beside = walkStart(space, q, c, q > reach ? q - reach : 0, from, s.chain_budget,
                                 stop_length, true);
              how = {WalkBeside::NEXT, s.chain_budget, sure, s.chain_cut_length,
                     s.lazy_threshold, false,          true};
              ahead.position = q;
              paired = true;
            }
          } else if (startPath(beside, position - 1 + prior, MATCH_MIN - 1)) {
            how = {WalkBeside::JUMP, s.chain_budget, sure, s.chain_cut_length,
                   s.lazy_threshold, false,          true};
            paired = true;
          }
        }
        if (paired) {
          const WalkRefill refill{[](void* context, WalkCursor& k) {
                                    return (*static_cast<decltype(nextOnPath)*>(context))(k);
                                  },
                                  &nextOnPath};
          walkPair(space, now, beside, how, refill);
        } else if (now.next != 0) {
          walkRun(space, now);
        }
        best = walkResult(now, prior, s.match_origin);
        if (paired) {
          const unsigned m = best <= s.bytes_ahead ? best : s.bytes_ahead;
          const bool emits =
              prior >= MATCH_MIN && (m <= prior || dropped(m, position, s.match_origin));
          if (how.needed && emits == (how.kind == WalkBeside::JUMP)) {
            ahead.live = beside.next != 0 || how.kind == WalkBeside::NEXT;
            ahead.cursor = beside;
            ahead.pending = how.kind == WalkBeside::NEXT;
            ahead.cut_done = how.cut_done;
          } else {
            ahead.clear();
          }
        }
      }
      s.match_len = best <= s.bytes_ahead ? best : s.bytes_ahead;
      if (s.match_len <= 5 &&
          (s.strategy == STRATEGY_FILTERED ||
           (s.match_len == MATCH_MIN && s.position - s.match_origin > FAR_DISTANCE))) {
        s.match_len = MATCH_MIN - 1;
      }
      if (prior >= MATCH_MIN) {
        if (s.match_len <= prior) {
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
