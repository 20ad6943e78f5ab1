// Chain walks for the lazy levels, taken out of the parse so that a walk
// can start before the parse reaches its position and run beside another.
//
// A walk follows the hash chain from a position's first candidate and keeps
// the first candidate that reaches each new greatest length.  Its result
// does not depend on where the parse is: the match that a search with start
// length b and budget k finds is the last improvement, among the first k
// candidates, of the walk that starts at length 2, if that improvement is
// longer than b (otherwise the search finds nothing new).  Both end at the
// first candidate that reaches the stop length.  Nothing here clamps to the
// valid input: the caller does.
//
// So a walk may start with a start length below b and the full budget,
// before b is known (a pending walk), and be settled later: its start
// length raised to b and its budget cut to a quarter if b calls for that.
// A pending walk keeps, for the cut, the walk as it stood after the first
// quarter of its budget.
//
// What a walk's result depends on: window bytes up to its position +
// MATCH_MAX - 1 (it loads up to two more, whose values it drops), the
// chain links of candidates no farther back than the search reach, and the
// position's first candidate (the hash head as it was just before the
// position was indexed).  With every position indexed in order, as at the
// lazy levels, all of that depends only on the input, provided those window
// bytes are already final input.
//
// Speed.  The loads of one walk depend on each other (the next candidate is
// read from the chain entry of the current one), so a lone walk runs at the
// latency of the cache that holds the chain.  Two things overlap them:
// walks of different positions are independent, so two are stepped in
// turn; and with skip links (the link of each link, see strategies.cpp)
// each walk reads every link from the candidate two steps back, so that
// it has two loads in flight itself.  While nothing happens (no candidate
// agrees where the best match ends, no chain leaves the reach) walks
// sprint: a candidate costs one four-byte compare and one load.
#pragma once

#include <cstdint>

#include "compress/compressor_state.h"
#include "compress/sliding_window.h"
#include "frame/compiler.h"

namespace plim {

// What walks read: fixed while the window is neither refilled nor slid.
// skip, when not null, holds for each position the link two steps along
// its chain (see walkSkipLink).
struct WalkSpace {
  const unsigned char* window;
  const std::uint16_t* chain;
  unsigned mask;
  const std::uint16_t* skip = nullptr;
};

// One walk in progress.  best and origin are the longest match so far and
// where it starts; origin means something only once best has risen above
// the start length.  next is 0 once the walk has ended.
struct WalkCursor {
  const unsigned char* scan;  // window + position
  unsigned next;              // the candidate to examine next
  unsigned after;             // with skip links: the candidate after next
  unsigned limit;             // candidates at or below this are too far
  unsigned left;              // candidates it may still examine, this one included
  unsigned stop;
  unsigned best;
  unsigned origin;
  std::uint32_t scan_end;  // the three bytes that end a match of length best
  // A pending walk also keeps the walk as it stood after the first quarter
  // of its budget: the candidates examined with left >= quarter_mark.
  // Only an improvement changes it, so it is updated only then.
  bool pending;
  unsigned quarter_mark;
  unsigned quarter_best;
  unsigned quarter_origin;
};

// A walk at position from candidate (not 0, not too far), with start
// length best and budget candidates.
PLIM_FORCE_INLINE WalkCursor walkStart(const WalkSpace& w, unsigned position, unsigned candidate,
                                       unsigned limit, unsigned best, unsigned budget,
                                       unsigned stop, bool pending) {
  const unsigned char* scan = w.window + position;
  // The candidate after the first is the position's skip link.
  const unsigned after = w.skip != nullptr ? w.skip[position & w.mask] : 0;
  return {scan,
          candidate,
          after,
          limit,
          budget,
          stop,
          best,
          0,
          detail::matchEnd(scan + best),
          pending,
          budget - budget / 4 + 1,
          best,
          0};
}

// The length of the common prefix of scan and match, up to MATCH_MAX, given
// that their first two bytes agree: 8 bytes at a time over offsets
// 2..257, never reading past offset 257.
PLIM_FORCE_INLINE unsigned walkExtend(const unsigned char* scan, const unsigned char* match) {
  for (unsigned i = 2; i < MATCH_MAX; i += 8) {
    const std::uint64_t x = load64(scan + i) ^ load64(match + i);
    if (x != 0) return i + detail::equalPrefix(x);
  }
  return MATCH_MAX;
}

// What examining a candidate that agrees at offsets best - 2 up to best did.
enum WalkEvent : int { WALK_SAME, WALK_LONGER, WALK_STOP };

// The rest of examining candidate c, which agrees at offsets best - 2 up to
// best: rare, since most candidates differ there.  left is the walk's count
// as it stands before this candidate is counted.
PLIM_FORCE_INLINE WalkEvent walkExamine(const WalkSpace& w, WalkCursor& k, unsigned c,
                                        unsigned left) {
  const unsigned char* match = w.window + c;
  if (detail::loadPair(match) != detail::loadPair(k.scan)) return WALK_SAME;
  const unsigned len = walkExtend(k.scan, match);
  if (len <= k.best) return WALK_SAME;
  k.origin = c;
  k.best = len;
  if (k.pending && left >= k.quarter_mark) {
    k.quarter_best = len;
    k.quarter_origin = c;
  }
  if (len >= k.stop) return WALK_STOP;
  k.scan_end = detail::matchEnd(k.scan + len);
  return WALK_LONGER;
}

// Raises a walk's start length to b (only longer matches count from now on).
PLIM_FORCE_INLINE void walkRaise(WalkCursor& k, unsigned b) {
  if (k.best < b) {
    k.best = b;
    k.scan_end = detail::matchEnd(k.scan + b);
  }
}

// Cuts a pending walk's budget to a quarter of budget: it ends where the
// cut walk would have, or now if it has gone that far already.
PLIM_FORCE_INLINE void walkCut(WalkCursor& k, unsigned budget) {
  const unsigned drop = budget - budget / 4;
  k.pending = false;
  if (k.next == 0 || k.left <= drop) {
    k.next = 0;
    k.best = k.quarter_best;
    k.origin = k.quarter_origin;
  } else {
    k.left -= drop;
  }
}

// The walk's result for start length b: its length when longer than b (and
// origin set), else b.
PLIM_FORCE_INLINE unsigned walkResult(const WalkCursor& k, unsigned b, unsigned& origin) {
  if (k.best > b) {
    origin = k.origin;
    return k.best;
  }
  return b;
}

// What the walk beside the search at a position learns from it as the
// search goes.  The search's best so far is a floor of its result once it
// can no longer be dropped (at least `sure`).
struct WalkBeside {
  enum Kind : int {
    NEXT,  // pending: the next position, searched if this search finds more than prior
    JUMP,  // exact: on the path the parse takes if this search finds nothing more
  };
  Kind kind;
  unsigned budget;  // the level's full budget
  unsigned sure;
  unsigned cut_length;
  unsigned lazy_threshold;
  bool cut_done;  // NEXT: its budget has been cut already
  bool needed;    // false once the search has shown it is not
};

// Called when a JUMP walk beside a search ends: may load the walk of the
// following search on the same path into the cursor and return true.
struct WalkRefill {
  bool (*fn)(void* context, WalkCursor& beside);
  void* context;
};

namespace detail {

// The walks with skip links (Skip) or without, each out of line on its own,
// so that neither's loops stand in the other's way.
template <bool Skip>
void walkPairWith(const WalkSpace& w, WalkCursor& now, WalkCursor& beside, WalkBeside& how,
                  const WalkRefill& next);
template <bool Skip>
void walkRunWith(const WalkSpace& w, WalkCursor& k);
template <bool Skip>
bool walkForWith(const WalkSpace& w, WalkCursor& k, unsigned steps);

}  // namespace detail

// Runs the search `now` to its end and `beside` while it is still needed
// and has candidates left, refilled through next.
inline void walkPair(const WalkSpace& w, WalkCursor& now, WalkCursor& beside, WalkBeside& how,
                     const WalkRefill& next) {
  if (w.skip != nullptr) {
    detail::walkPairWith<true>(w, now, beside, how, next);
  } else {
    detail::walkPairWith<false>(w, now, beside, how, next);
  }
}

// Runs a walk to its end, out of line so that its variables stay in
// registers.
inline void walkRun(const WalkSpace& w, WalkCursor& k) {
  if (w.skip != nullptr) {
    detail::walkRunWith<true>(w, k);
  } else {
    detail::walkRunWith<false>(w, k);
  }
}

// Examines at most steps more candidates of a walk that has not ended;
// returns true once it has ended.  For work cut into slices.
inline bool walkFor(const WalkSpace& w, WalkCursor& k, unsigned steps) {
  return w.skip != nullptr ? detail::walkForWith<true>(w, k, steps)
                           : detail::walkForWith<false>(w, k, steps);
}

}  // namespace plim
