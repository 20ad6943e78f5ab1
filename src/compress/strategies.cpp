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
//
// Why the lazy routine is fast.  Its time goes into chain walks, each a
// chain of dependent loads.  At the lazy levels every position with three
// bytes of input is indexed, in order, so each walk depends on the input
// alone, and the routine walks ahead of its parse: beside each search it
// runs the walk of the position the parse most likely comes to next (the
// next position, or the one after the previous match), and when that walk
// ends, the next one on the same path, so that two walks are in flight
// (see LazyAhead and match_walk.h); and in calls with much input each walk
// follows skip links, kept in the pending buffer, which puts two loads of
// each walk in flight (see skipLinks).  Within one call and between two
// refills of the window, what runs ahead is indexing and walking only;
// before the window changes and before the routine returns, the indexing
// ahead is taken back, so that between calls the state is exactly that of
// a parse without it.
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

// The hash of the three bytes at p, as the rolling hash has it once it has
// taken them.
unsigned hashAt(const CompressorState& s, unsigned p) {
  const unsigned k = s.hash_step_shift;
  return ((unsigned{s.window[p]} << (2 * k)) ^ (unsigned{s.window[p + 1]} << k) ^ s.window[p + 2]) &
         s.hash_index_mask;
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

// The window and hash geometry of a stream, as the greedy parse's steps
// read it: from the state, or as constants for the default settings.
struct RuntimeGeometry {
  unsigned window_mask;
  unsigned hash_mask;
  unsigned hash_shift;
  unsigned windowMask() const { return window_mask; }
  unsigned hashMask() const { return hash_mask; }
  unsigned shift() const { return hash_shift; }
};

struct DefaultGeometry {
  static constexpr unsigned windowMask() { return (1u << 15) - 1; }
  static constexpr unsigned hashMask() { return (1u << 15) - 1; }
  static constexpr unsigned shift() { return 5; }
};

// The greedy parse, with its variables in locals for the same reason as
// the lazy one.
BlockResult compressFast(CompressorState& s, int flush) {
  const unsigned reach = searchReach(s);
  unsigned char* const window = s.window;
  std::uint16_t* const heads = s.hash_heads;
  std::uint16_t* const chain = s.chain;
  const unsigned window_mask = s.window_mask;
  const unsigned hash_mask = s.hash_index_mask;
  const unsigned hash_shift = s.hash_step_shift;
  const unsigned lazy_threshold = s.lazy_threshold;
  const unsigned stop_length = static_cast<unsigned>(s.stop_length);
  // The fast routine never changes prior_length: every search starts
  // from it alike.
  const unsigned start_length = s.prior_length;
  const unsigned budget = start_length >= s.chain_cut_length ? s.chain_budget >> 2 : s.chain_budget;

  unsigned position = s.position;
  unsigned bytes_ahead = s.bytes_ahead;
  unsigned hash = s.hash_current;
  unsigned match_len = s.match_len;
  unsigned match_origin = s.match_origin;
  auto save = [&] {
    s.position = position;
    s.bytes_ahead = bytes_ahead;
    s.hash_current = hash;
    s.match_len = match_len;
    s.match_origin = match_origin;
  };
  auto insert = [&](unsigned p) {
    hash = ((hash << hash_shift) ^ window[p + 2]) & hash_mask;
    const unsigned candidate = heads[hash];
    chain[p & window_mask] = static_cast<std::uint16_t>(candidate);
    heads[hash] = static_cast<std::uint16_t>(p);
    return candidate;
  };
  TallySink tally(s);
  for (;;) {
    if (bytes_ahead < LOOKAHEAD_MIN) {
      save();
      windowFill(s);
      position = s.position;
      bytes_ahead = s.bytes_ahead;
      hash = s.hash_current;
      match_origin = s.match_origin;
      if (bytes_ahead < LOOKAHEAD_MIN && flush == FLUSH_NONE) {
        tally.commit();
        return BLOCK_NEED_MORE;
      }
      if (bytes_ahead == 0) break;
    }
    if (bytes_ahead >= LOOKAHEAD_MIN) {
      // A whole lookahead at every step up to `last`: no stop length or
      // match is cut to the input, and a short match always leaves three
      // bytes to index (LOOKAHEAD_MIN - MATCH_MAX), so these steps need
      // none of the tests below.
      const unsigned last = position + bytes_ahead - LOOKAHEAD_MIN;
      bool flush_now = false;
      // The steps for a window and hash geometry, fixed at compile time
      // for the default one (window bits 15, memory level 8), whose masks
      // and shift then cost no register.
      auto steps = [&](auto geometry) {
        auto put = [&](unsigned p) {
          hash = ((hash << geometry.shift()) ^ window[p + 2]) & geometry.hashMask();
          const unsigned candidate = heads[hash];
          chain[p & geometry.windowMask()] = static_cast<std::uint16_t>(candidate);
          heads[hash] = static_cast<std::uint16_t>(p);
          return candidate;
        };
        do {
          const unsigned candidate = put(position);
          if (candidate != 0 && position - candidate <= reach) {
            match_len = matchWalkShort(window, chain, geometry.windowMask(), position, candidate,
                                       position > reach ? position - reach : 0, start_length,
                                       budget, stop_length, match_origin);
          }
          if (match_len >= MATCH_MIN) {
            flush_now = tally.match(position - match_origin, match_len - MATCH_MIN, position);
            if (match_len <= lazy_threshold) {
              for (unsigned k = match_len - 1; k != 0; --k) put(++position);
              ++position;
            } else {
              position += match_len;
              hash = ((unsigned{window[position]} << geometry.shift()) ^ window[position + 1]) &
                     geometry.hashMask();
            }
            match_len = 0;
          } else {
            flush_now = tally.literal(window[position], position);
            ++position;
          }
        } while (!flush_now && position <= last);
      };
      if (window_mask == DefaultGeometry::windowMask() &&
          hash_mask == DefaultGeometry::hashMask() && hash_shift == DefaultGeometry::shift()) {
        steps(DefaultGeometry{});
      } else {
        steps(RuntimeGeometry{window_mask, hash_mask, hash_shift});
      }
      bytes_ahead = last + LOOKAHEAD_MIN - position;
      if (flush_now) {
        save();
        tally.commit();
        emitBlock(s, false);
        tally.reload();
        if (outputFull(s)) return BLOCK_NEED_MORE;
      }
      continue;
    }
    if (bytes_ahead >= MATCH_MIN) {
      const unsigned candidate = insert(position);
      if (candidate != 0 && position - candidate <= reach) {
        unsigned stop = stop_length;
        if (bytes_ahead < stop) stop = bytes_ahead;
        match_len = matchWalkShort(window, chain, window_mask, position, candidate,
                                   position > reach ? position - reach : 0, start_length, budget,
                                   stop, match_origin);
        if (match_len > bytes_ahead) match_len = bytes_ahead;
      }
    }
    bool flush_now;
    if (match_len >= MATCH_MIN) {
      flush_now = tally.match(position - match_origin, match_len - MATCH_MIN, position);
      bytes_ahead -= match_len;
      if (match_len <= lazy_threshold && bytes_ahead >= MATCH_MIN) {
        // Short matches have every string inside them indexed.
        for (unsigned k = match_len - 1; k != 0; --k) insert(++position);
        ++position;
      } else {
        position += match_len;
        hash = ((unsigned{window[position]} << hash_shift) ^ window[position + 1]) & hash_mask;
      }
      match_len = 0;
    } else {
      flush_now = tally.literal(window[position], position);
      --bytes_ahead;
      ++position;
    }
    if (flush_now) {
      save();
      tally.commit();
      emitBlock(s, false);
      tally.reload();
      if (outputFull(s)) return BLOCK_NEED_MORE;
    }
  }
  save();
  tally.commit();
  return finishBlocks(s, flush);
}

// ---------------------------------------------------------------------------
// The lazy levels' walks ahead
// ---------------------------------------------------------------------------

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

// Skip links: for every slot of the chain, the link of its link, so that a
// walk loads each link from the candidate two steps back and has two loads
// in flight (see matchWalk).  skip[i] = chain[chain[i]] holds for every
// position a walk can reach: its link was in reach when it was set, and a
// link in reach is never overwritten (the position window_span after it
// is beyond the indexing).  A link out of reach ends the walk before the
// skip link read with it is used, so what such a slot holds does not
// matter.
//
// They live in pending_buffer, which is empty while a strategy routine
// parses (it is entered with nothing pending, and every block it ends is
// handed out whole or ends the call), and are rebuilt after each block,
// whose bytes overwrite them.  So they need no memory of their own, but
// cost a pass over the chain per call and per block: worth it only for
// calls with much input, and only when the buffer holds a link per slot.

// Below this much input a call parses without skip links.
inline constexpr unsigned SKIP_INPUT_MIN = 16 * 1024;

std::uint16_t* skipLinks(CompressorState& s) {
  if (4 * std::size_t{s.literal_capacity} < 2 * std::size_t{s.window_span}) return nullptr;
  if (s.bytes_ahead < SKIP_INPUT_MIN && s.stream->in_left < SKIP_INPUT_MIN - s.bytes_ahead) {
    return nullptr;
  }
  return reinterpret_cast<std::uint16_t*>(s.pending_buffer);
}

// Sets the skip links of slots [0, count).
void skipBuild(std::uint16_t* skip, const std::uint16_t* chain, unsigned mask, unsigned count) {
  for (unsigned i = 0; i < count; ++i) skip[i] = chain[chain[i] & mask];
}

// What the lazy routine runs ahead of its parse: indexing, and walks.
//
// Indexing.  Positions from the parse's position up to (not including)
// frontier are in the hash chains already, and each one's own chain link
// holds what inserting it returned, its first candidate.  The parse would
// index them all in this order anyway, so the chains come out as they
// would; only the hash heads run ahead, which is why a position's candidate
// is taken from its link (firstOf).  Inserting a position overwrites the
// chain link of the position window_span before it, which no walk or
// firstOf from the parse's position on can reach while frontier stays
// within LOOKAHEAD_MIN of that position.
//
// Walks.  A walk's result is a function of its position and start length
// alone (see match_walk.h), so results computed ahead are kept with both
// and used when the parse comes to that position with that start length.
template <class Geometry>
struct LazyAhead {
  // Fixed for the call.
  WalkSpace space;
  std::uint16_t* heads;
  std::uint16_t* chain;
  Geometry geometry;
  unsigned reach;
  unsigned lazy_threshold;
  unsigned cut_length;
  unsigned chain_budget;
  unsigned stop_length;
  bool filtered;

  // The indexing; the parse hands hash and frontier over around each use.
  unsigned hash;
  unsigned frontier;
  std::uint16_t* skip = nullptr;  // the skip links, when kept (see skipLinks)

  struct Result {
    unsigned position;
    unsigned prior;
    unsigned length;  // what the search returns: prior when nothing longer
    unsigned origin;
  };
  static constexpr unsigned RESULTS = 64;
  Result results[RESULTS];  // in order of position, from head to tail
  unsigned head = 0;
  unsigned tail = 0;
  // The walk in progress beside the parse, for `position`: exact for start
  // length `prior`, or pending (start length not known yet).
  WalkCursor cursor{};
  unsigned position = 0;
  unsigned prior = 0;
  bool live = false;
  bool pending = false;
  bool cut_done = false;
  // The last position a walk ahead may start at (see the routine).
  unsigned path_end = 0;

  void clear() {
    head = tail = 0;
    live = false;
  }

  // Whether a match of len from origin at q is not worth its codes.  In
  // bitwise operations: how often it holds follows the data, so as a
  // branch it is mispredicted often.
  bool dropped(unsigned len, unsigned q, unsigned origin) const {
    return (len <= 5) & (filtered | ((len == MATCH_MIN) & (q - origin > FAR_DISTANCE)));
  }

  // Indexes the positions from frontier up to q, which all have three
  // bytes of input.
  void indexTo(unsigned q) {
    const unsigned char* const window = space.window;
    const unsigned window_mask = geometry.windowMask();
    for (unsigned p = frontier; p <= q; ++p) {
      hash = ((hash << geometry.shift()) ^ window[p + 2]) & geometry.hashMask();
      const unsigned candidate = heads[hash];
      chain[p & window_mask] = static_cast<std::uint16_t>(candidate);
      if (skip != nullptr) skip[p & window_mask] = chain[candidate & window_mask];
      heads[hash] = static_cast<std::uint16_t>(p);
    }
    if (frontier <= q) frontier = q + 1;
  }

  // The first candidate of q, which is indexed (below frontier).
  unsigned firstOf(unsigned q) const { return chain[q & geometry.windowMask()]; }

  unsigned limitOf(unsigned q) const { return q > reach ? q - reach : 0; }

  // Starts in k the walk of the first search on the path from q with start
  // length p; false when the path leaves the range first.
  bool startPath(WalkCursor& k, unsigned q, unsigned p) {
    for (;;) {
      if (q > path_end) return false;
      indexTo(q);
      const unsigned c = firstOf(q);
      if (c != 0 && p < lazy_threshold && q - c <= reach) {
        const unsigned budget = p >= cut_length ? chain_budget >> 2 : chain_budget;
        k = walkStart(space, q, c, limitOf(q), p, budget, stop_length, false);
        position = q;
        prior = p;
        return true;
      }
      lazyStep(q, p, MATCH_MIN - 1);
    }
  }

  // A walk on the path has ended: keeps its result and starts the next.
  static bool nextOnPath(void* context, WalkCursor& k) {
    LazyAhead& a = *static_cast<LazyAhead*>(context);
    if (a.tail - a.head == RESULTS) return false;
    unsigned origin = 0;
    const unsigned len = walkResult(k, a.prior, origin);
    a.results[a.tail++ % RESULTS] = {a.position, a.prior, len, origin};
    unsigned q = a.position;
    unsigned p = a.prior;
    lazyStep(q, p, a.dropped(len, q, origin) ? MATCH_MIN - 1 : len);
    return a.startPath(k, q, p);
  }
};

// The indexing ahead is topped up once it is this close to the parse.
inline constexpr unsigned INDEX_LOW = 32;

// Walking beside a search pays once searches examine about this many
// candidates on average (sixteen times it): below, the bookkeeping costs
// more than the overlap of two walks saves.
inline constexpr unsigned WALK_SCORE_PAIR = 16 * 6;

// The sink of a logged parse: symbols go into a SymbolLog and never end a
// block, and the parse stops at the first decision point at or past stop
// (a window offset, moved along when the window slides).
struct LogSink {
  SymbolLog& log;
  unsigned stop;

  PLIM_FORCE_INLINE bool literal(unsigned lc, unsigned) {
    log.literals[log.count] = static_cast<unsigned char>(lc);
    log.distances[log.count++] = 0;
    return false;
  }
  PLIM_FORCE_INLINE bool match(unsigned distance, unsigned lc, unsigned) {
    log.literals[log.count] = static_cast<unsigned char>(lc);
    log.distances[log.count++] = static_cast<std::uint16_t>(distance);
    return false;
  }
  void commit() const {}
  void reload() {}
};

template <class Sink>
inline constexpr bool sinkStops = requires(Sink& k) {
  k.stop;
};

// The lazy parse, one decision per position, with its variables in locals
// that go back to the state whenever something else reads them: the
// stores into the symbol buffers would otherwise make the compiler reload
// every one of them after each symbol.  The sink is the block tally, or a
// log (see compressLazyLogged), made here by make() so that it too is a
// local whose counts stay in registers.
template <class Geometry, class Make>
BlockResult lazyParseWith(CompressorState& s, int flush, Make make, Geometry geometry) {
  auto tally = make();
  using Sink = decltype(tally);
  LazyAhead<Geometry> ahead;
  ahead.space = {s.window, s.chain, s.window_mask};
  ahead.heads = s.hash_heads;
  ahead.chain = s.chain;
  ahead.geometry = geometry;
  ahead.reach = searchReach(s);
  ahead.lazy_threshold = s.lazy_threshold;
  ahead.cut_length = s.chain_cut_length;
  ahead.chain_budget = s.chain_budget;
  ahead.stop_length = static_cast<unsigned>(s.stop_length);
  ahead.filtered = s.strategy == STRATEGY_FILTERED;
  std::uint16_t* const skip = s.strategy == STRATEGY_HUFFMAN_ONLY ? nullptr : skipLinks(s);
  if (skip != nullptr) {
    skipBuild(skip, s.chain, s.window_mask, s.window_span);
    ahead.skip = skip;
    ahead.space.skip = skip;
  }

  const WalkSpace space = ahead.space;
  const unsigned reach = ahead.reach;
  const bool walk_ahead = reach != 0 && s.chain_budget >= 4;
  const unsigned sure = ahead.filtered ? 6u : MATCH_MIN + 1;
  const unsigned stop_length = ahead.stop_length;
  const unsigned lazy_threshold = s.lazy_threshold;
  const unsigned chain_budget = s.chain_budget;
  const unsigned cut_length = s.chain_cut_length;
  unsigned char* const window = s.window;
  std::uint16_t* const heads = s.hash_heads;
  std::uint16_t* const chain = s.chain;
  const unsigned window_mask = geometry.windowMask();
  const unsigned hash_mask = geometry.hashMask();
  const unsigned hash_shift = geometry.shift();

  unsigned position = s.position;
  unsigned bytes_ahead = s.bytes_ahead;
  unsigned hash = s.hash_current;
  unsigned frontier = position;
  unsigned match_len = s.match_len;
  unsigned match_origin = s.match_origin;
  unsigned prior_length = s.prior_length;
  unsigned prior_match = s.prior_match;
  int match_pending = s.match_pending;
  auto save = [&] {
    s.position = position;
    s.bytes_ahead = bytes_ahead;
    s.hash_current = hash;
    s.match_len = match_len;
    s.match_origin = match_origin;
    s.prior_length = prior_length;
    s.prior_match = prior_match;
    s.match_pending = match_pending;
  };
  // The indexing ahead works on the copies in `ahead`.
  auto handOver = [&] {
    ahead.hash = hash;
    ahead.frontier = frontier;
  };
  auto takeBack = [&] {
    hash = ahead.hash;
    frontier = ahead.frontier;
  };
  // Takes the positions from the parse's position on out of the chains
  // again, latest first: each one's chain link holds the head it replaced.
  // Run before the window changes and before returning, so that between
  // calls exactly the positions the parse has passed are indexed.
  auto rollback = [&] {
    if (frontier > position) {
      for (unsigned p = frontier; p-- > position;) heads[hashAt(s, p)] = chain[p & window_mask];
      hash = ((unsigned{window[position]} << hash_shift) ^ window[position + 1]) & hash_mask;
    }
    frontier = position;
  };
  // Keeps the positions up to frontier = position + LOOKAHEAD_MIN indexed
  // (those with three bytes of input), topped up in runs, so that the
  // parse finds each position's first candidate ready and indexes the
  // strings inside a match without a loop of its own.  Runs whenever the
  // parse has moved, so that frontier never falls behind position.
  auto indexAhead = [&] {
    if (frontier <= position + INDEX_LOW) {
      const unsigned end = position + bytes_ahead;
      unsigned to = position + LOOKAHEAD_MIN - 1;
      if (to > end - MATCH_MIN) to = end - MATCH_MIN;
      if (end >= MATCH_MIN && frontier <= to) {
        handOver();
        ahead.indexTo(to);
        takeBack();
      }
    }
  };
  // Ends the block; its bytes, handed out unless the output ran out (and
  // the call with it), overwrote the first skip links.
  auto endBlock = [&] {
    const std::uint64_t out_before = s.stream->out_total;
    emitBlock(s, false);
    tally.reload();
    if (skip != nullptr && !outputFull(s)) {
      const std::uint64_t written = s.stream->out_total - out_before + 32;
      const unsigned slots =
          written / 2 < s.window_span ? static_cast<unsigned>(written / 2) + 1 : s.window_span;
      skipBuild(skip, chain, window_mask, slots);
    }
  };
  auto leave = [&](BlockResult result) {
    rollback();
    save();
    tally.commit();
    return result;
  };

  // Whether searches after a match have lately found a longer one, which
  // decides which of the two next positions to walk beside them.
  int trend = 0;
  // Sixteen times the candidates recent searches examined, on average.
  unsigned walk_score = WALK_SCORE_PAIR;
  for (;;) {
    if constexpr (sinkStops<Sink>) {
      if (position >= tally.stop) return leave(BLOCK_NEED_MORE);
    }
    if (bytes_ahead < LOOKAHEAD_MIN) {
      rollback();
      ahead.clear();
      save();
      const unsigned before = s.position;
      windowFill(s);
      if (skip != nullptr && s.position < before) windowRebase(skip, s.window_span, s.window_span);
      if constexpr (sinkStops<Sink>) tally.stop -= position - s.position;
      position = s.position;
      bytes_ahead = s.bytes_ahead;
      hash = s.hash_current;
      match_origin = s.match_origin;
      frontier = position;
      if (bytes_ahead < LOOKAHEAD_MIN && flush == FLUSH_NONE) {
        tally.commit();
        return BLOCK_NEED_MORE;
      }
      if (bytes_ahead == 0) break;
    }
    unsigned candidate = 0;
    if (bytes_ahead >= MATCH_MIN) {
      indexAhead();
      candidate = ahead.firstOf(position);
    }

    prior_length = match_len;
    prior_match = match_origin;
    match_len = MATCH_MIN - 1;
    if (candidate != 0 && prior_length < lazy_threshold && position - candidate <= reach) {
      const unsigned prior = prior_length;
      const bool cut = prior >= cut_length;
      // A result walked ahead?
      while (ahead.head != ahead.tail &&
             ahead.results[ahead.head % LazyAhead<Geometry>::RESULTS].position < position) {
        ++ahead.head;
      }
      unsigned best = 0;
      bool found = false;
      if (ahead.head != ahead.tail) {
        const auto& r = ahead.results[ahead.head % LazyAhead<Geometry>::RESULTS];
        if (r.position == position && r.prior == prior) {
          ++ahead.head;
          best = r.length;
          if (best > prior) match_origin = r.origin;
          found = true;
        } else if (r.position == position) {
          ahead.clear();
        }
      }
      const bool adopt = !found && ahead.live && ahead.position == position &&
                         (ahead.pending || ahead.prior == prior);
      if (!found && !adopt && walk_score < WALK_SCORE_PAIR) {
        // Short walks lately: walking beside them costs more than it
        // hides, so search alone, as cheaply as possible.
        ahead.clear();
        const unsigned budget = cut ? chain_budget >> 2 : chain_budget;
        const unsigned stop = bytes_ahead < stop_length ? bytes_ahead : stop_length;
        unsigned examined = 0;
        best = matchWalk(window, chain, window_mask, position, candidate, ahead.limitOf(position),
                         prior, budget, stop, match_origin, &examined, skip);
        walk_score = walk_score - walk_score / 16 + examined;
        found = true;
      }
      if (!found) {
        WalkCursor now;
        if (adopt) {
          // Walked ahead: settle the start length and budget now known.
          now = ahead.cursor;
          if (ahead.pending) {
            if (cut && !ahead.cut_done) walkCut(now, chain_budget);
            walkRaise(now, prior);
          }
        } else {
          const unsigned budget = cut ? chain_budget >> 2 : chain_budget;
          const unsigned stop = bytes_ahead < stop_length ? bytes_ahead : stop_length;
          now = walkStart(space, position, candidate, ahead.limitOf(position), prior, budget, stop,
                          false);
        }
        ahead.clear();
        const unsigned left_before = now.left;

        // Walk beside this search the path the parse takes in the likelier
        // outcome, as far as its bytes are all in the window and its
        // insertions cannot reach a link this search may read: after no
        // match or a longer one, the next position (pending, as this
        // search decides its start length); else the path from the end of
        // the previous match (exact).
        const unsigned valid_end = position + bytes_ahead;
        ahead.path_end = valid_end - LOOKAHEAD_MIN < position + LOOKAHEAD_MIN - 1
                             ? valid_end - LOOKAHEAD_MIN
                             : position + LOOKAHEAD_MIN - 1;
        WalkCursor beside{};
        WalkBeside how{};
        bool paired = false;
        if (walk_ahead && now.next != 0 && position < ahead.path_end) {
          handOver();
          if (prior < MATCH_MIN || trend > 0) {
            const unsigned q = position + 1;
            ahead.indexTo(q);
            const unsigned c = ahead.firstOf(q);
            if (c != 0 && q - c <= reach) {
              const unsigned from = prior >= MATCH_MIN ? prior : MATCH_MIN - 1;
              beside =
                  walkStart(space, q, c, ahead.limitOf(q), from, chain_budget, stop_length, true);
              how = {WalkBeside::NEXT, chain_budget, sure, cut_length, lazy_threshold, false, true};
              ahead.position = q;
              paired = true;
            }
          } else if (ahead.startPath(beside, position - 1 + prior, MATCH_MIN - 1)) {
            how = {WalkBeside::JUMP, chain_budget, sure, cut_length, lazy_threshold, false, true};
            paired = true;
          }
          if (paired) {
            walkPair(space, now, beside, how, {&LazyAhead<Geometry>::nextOnPath, &ahead});
          }
          takeBack();
        }
        if (!paired && now.next != 0) walkRun(space, now);
        best = walkResult(now, prior, match_origin);
        walk_score = walk_score - walk_score / 16 + (left_before - now.left + 1);
        if (paired) {
          const unsigned m = best <= bytes_ahead ? best : bytes_ahead;
          const bool emits =
              prior >= MATCH_MIN && (m <= prior || ahead.dropped(m, position, match_origin));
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
      match_len = best <= bytes_ahead ? best : bytes_ahead;
      match_len = ahead.dropped(match_len, position, match_origin) ? MATCH_MIN - 1 : match_len;
      if (prior >= MATCH_MIN) {
        if (match_len <= prior) {
          if (trend > -4) --trend;
        } else if (trend < 4) {
          ++trend;
        }
      }
    }

    if (prior_length >= MATCH_MIN && match_len <= prior_length) {
      // The previous match, which starts at position - 1, wins (ties go to
      // the earlier match).  Index the strings inside it that have three
      // bytes of input, and move past it.
      const bool flush_now =
          tally.match(position - 1 - prior_match, prior_length - MATCH_MIN, position);
      bytes_ahead -= prior_length - 1;
      position += prior_length - 1;
      indexAhead();
      match_pending = 0;
      match_len = MATCH_MIN - 1;
      if (flush_now) {
        s.position = position;
        tally.commit();
        endBlock();
        if (outputFull(s)) return leave(BLOCK_NEED_MORE);
      }
    } else if (match_pending) {
      // No better match here: the byte held back goes out as a literal, and
      // this position is held back in its place.
      // Only a block's end hands out output, so only then can the space
      // have run out (every routine is entered with space left).
      const bool flush_now = tally.literal(window[position - 1], position);
      if (flush_now) {
        s.position = position;
        tally.commit();
        endBlock();
      }
      ++position;
      --bytes_ahead;
      if (flush_now && outputFull(s)) return leave(BLOCK_NEED_MORE);
    } else {
      match_pending = 1;
      ++position;
      --bytes_ahead;
    }
  }
  if (match_pending) {
    tally.literal(window[position - 1], position);
    match_pending = 0;
  }
  save();
  tally.commit();
  return finishBlocks(s, flush);
}

// The lazy parse for the stream's geometry: fixed at compile time for the
// default one, as in the greedy parse.
template <class Make>
BlockResult lazyParse(CompressorState& s, int flush, Make make) {
  if (s.window_mask == DefaultGeometry::windowMask() &&
      s.hash_index_mask == DefaultGeometry::hashMask() &&
      s.hash_step_shift == DefaultGeometry::shift()) {
    return lazyParseWith(s, flush, make, DefaultGeometry{});
  }
  return lazyParseWith(s, flush, make,
                       RuntimeGeometry{s.window_mask, s.hash_index_mask, s.hash_step_shift});
}

BlockResult compressLazy(CompressorState& s, int flush) {
  return lazyParse(s, flush, [&s] { return TallySink(s); });
}

void compressLazyLogged(CompressorState& s, SymbolLog& log, unsigned ahead) {
  lazyParse(s, FLUSH_NONE, [&s, &log, ahead] { return LogSink{log, s.position + ahead}; });
}

}  // namespace plim
