// The chain walks of the lazy levels (see match_walk.h).
//
// The loops keep only what every candidate needs in locals (the candidate,
// the count, the limit and where the bytes that end the best match lie) and
// leave the rest in the cursor, touched only when a candidate agrees there,
// so that two walks fit the registers at once.
#include "compress/match_walk.h"

namespace plim {

namespace {

// The hot part of one walk.  With skip links (Skip), d is the candidate
// after c, loaded one step ahead, so that each load of a link depends on
// the candidate two steps back: two loads in flight per walk.
template <bool Skip>
struct WalkRegs {
  unsigned c;
  unsigned d;
  unsigned left;
  unsigned limit;
  const unsigned char* at_best;  // window + best
  std::uint32_t scan_end;

  PLIM_FORCE_INLINE explicit WalkRegs(const WalkSpace& w, const WalkCursor& k)
      : c(k.next),
        d(Skip ? k.after : 0),
        left(k.left),
        limit(k.limit),
        at_best(w.window + k.best),
        scan_end(k.scan_end) {}

  PLIM_FORCE_INLINE void reload(const WalkSpace& w, const WalkCursor& k) {
    at_best = w.window + k.best;
    scan_end = k.scan_end;
  }

  PLIM_FORCE_INLINE void store(WalkCursor& k, bool ended) const {
    k.next = ended ? 0 : c;
    if constexpr (Skip) k.after = d;
    k.left = left;
  }

  // The candidate after c, and the one after that (with skip links).
  PLIM_FORCE_INLINE unsigned peek(const WalkSpace& w) const {
    return Skip ? d : w.chain[c & w.mask];
  }
  PLIM_FORCE_INLINE void step(const WalkSpace& w, unsigned n) {
    if constexpr (Skip) d = w.skip[c & w.mask];
    c = n;
  }

  // Whether the best match has the shortest length: what the sprints'
  // four-byte test needs.
  PLIM_FORCE_INLINE bool sprints(const WalkSpace& w) const {
    return at_best >= w.window + MATCH_MIN;
  }

  // Whether c agrees with the scan at the bytes that end the best match.
  PLIM_FORCE_INLINE bool agrees() const { return detail::matchEnd(at_best + c) == scan_end; }

  // Moves to the next candidate; false when the walk ends here.
  PLIM_FORCE_INLINE bool advance(const WalkSpace& w) {
    if constexpr (Skip) {
      const unsigned n = d;
      const unsigned after = w.skip[c & w.mask];
      if (n <= limit || --left == 0) return false;
      c = n;
      d = after;
    } else {
      const unsigned n = w.chain[c & w.mask];
      if (n <= limit || --left == 0) return false;
      c = n;
    }
    return true;
  }
};

// The sprint of two walks with skip links (see walkPairWith), both with a
// best match of at least 3: their candidates are turned down by the four
// bytes that end the best match, one compare each, and the loop is
// unrolled twice so that the candidate and the one after it trade
// registers instead of moving.  Returns the steps taken.
template <class Regs>
PLIM_FORCE_INLINE unsigned pairSprint(const WalkSpace& w, Regs& ra, Regs& rb,
                                      const unsigned char* a_scan, const unsigned char* b_scan,
                                      unsigned spare) {
  const std::uint16_t* const skip = w.skip;
  const unsigned mask = w.mask;
  const unsigned char* const pa = ra.at_best - 3;
  const unsigned char* const pb = rb.at_best - 3;
  const std::uint32_t ea = load32(a_scan + (pa - w.window));
  const std::uint32_t eb = load32(b_scan + (pb - w.window));
  const unsigned la = ra.limit;
  const unsigned lb = rb.limit;
  unsigned ax = ra.c, ay = ra.d, bx = rb.c, by = rb.d;
  unsigned taken = 0;
  bool odd = false;
  // Both walks' tests of a step as one branch, which is rarely taken.
  const auto agree = [&](unsigned x, unsigned y) {
    const bool a_agrees = load32(pa + x) == ea;
    const bool b_agrees = load32(pb + y) == eb;
    return a_agrees | b_agrees;
  };
  while (taken != spare) {
    if (PLIM_UNLIKELY(agree(ax, bx))) break;
    if (PLIM_UNLIKELY((ay <= la) | (by <= lb))) break;
    ax = skip[ax & mask];
    bx = skip[bx & mask];
    if (++taken == spare || PLIM_UNLIKELY(agree(ay, by)) ||
        PLIM_UNLIKELY((ax <= la) | (bx <= lb))) {
      odd = true;
      break;
    }
    ay = skip[ay & mask];
    by = skip[by & mask];
    ++taken;
  }
  if (odd) {
    ra.c = ay;
    ra.d = ax;
    rb.c = by;
    rb.d = bx;
  } else {
    ra.c = ax;
    ra.d = ay;
    rb.c = bx;
    rb.d = by;
  }
  return taken;
}

// pairSprint for one walk: the steps it takes before a candidate agrees at
// the four bytes that end its best match, its chain leaves the reach, or
// one candidate is left to it.
template <class Regs>
PLIM_FORCE_INLINE unsigned soloSprint(const WalkSpace& w, Regs& r, const unsigned char* scan) {
  const std::uint16_t* const skip = w.skip;
  const unsigned mask = w.mask;
  const unsigned char* const p = r.at_best - 3;
  const std::uint32_t e = load32(scan + (p - w.window));
  const unsigned limit = r.limit;
  const unsigned spare = r.left - 1;
  unsigned x = r.c, y = r.d;
  unsigned taken = 0;
  bool odd = false;
  while (taken != spare) {
    if (PLIM_UNLIKELY(load32(p + x) == e) || PLIM_UNLIKELY(y <= limit)) break;
    x = skip[x & mask];
    if (++taken == spare || PLIM_UNLIKELY(load32(p + y) == e) || PLIM_UNLIKELY(x <= limit)) {
      odd = true;
      break;
    }
    y = skip[y & mask];
    ++taken;
  }
  r.c = odd ? y : x;
  r.d = odd ? x : y;
  return taken;
}

// Runs r (of k) to its end.
template <bool Skip>
PLIM_FORCE_INLINE void walkAlone(const WalkSpace& w, WalkCursor& k, WalkRegs<Skip>& r) {
  for (;;) {
    if constexpr (Skip) {
      if (r.sprints(w) && r.left > 1) r.left -= soloSprint(w, r, k.scan);
    }
    if (PLIM_UNLIKELY(detail::matchEnd(r.at_best + r.c) == r.scan_end)) {
      const WalkEvent e = walkExamine(w, k, r.c, r.left);
      if (e == WALK_STOP) break;
      if (e == WALK_LONGER) r.reload(w, k);
    }
    if (!r.advance(w)) break;
  }
  r.store(k, true);
}

}  // namespace

namespace detail {

template <bool Skip>
void walkPairWith(const WalkSpace& space, WalkCursor& a, WalkCursor& b, WalkBeside& how,
                  const WalkRefill& next) {
  // A copy the cursor stores cannot alias.
  const WalkSpace w = space;
  WalkRegs<Skip> ra(w, a);
  WalkRegs<Skip> rb(w, b);
  bool b_live = how.needed && b.next != 0;
  const bool next_kind = how.kind == WalkBeside::NEXT;
  while (b_live) {
    if constexpr (Skip) {
      // Steps of both walks that neither counts nor examines: while both
      // have candidates to spare, no candidate agrees where its best match
      // ends and neither chain leaves the reach.  Anything else goes to the
      // full step below.  Only one count is kept, so that both walks fit
      // the registers.
      const unsigned spare = (ra.left < rb.left ? ra.left : rb.left) - 1;
      unsigned taken = 0;
      if (ra.sprints(w) && rb.sprints(w)) taken = pairSprint(w, ra, rb, a.scan, b.scan, spare);
      for (; taken != spare; ++taken) {
        if (PLIM_UNLIKELY(ra.agrees() || rb.agrees())) break;
        const unsigned na = ra.peek(w);
        const unsigned nb = rb.peek(w);
        if (PLIM_UNLIKELY(na <= ra.limit || nb <= rb.limit)) break;
        ra.step(w, na);
        rb.step(w, nb);
      }
      ra.left -= taken;
      rb.left -= taken;
    }
    // One candidate of the search itself.
    if (PLIM_UNLIKELY(detail::matchEnd(ra.at_best + ra.c) == ra.scan_end)) {
      const WalkEvent e = walkExamine(w, a, ra.c, ra.left);
      if (e != WALK_SAME) {
        if (e == WALK_LONGER) ra.reload(w, a);
        if (a.best >= how.sure) {
          if (!next_kind || a.best >= how.lazy_threshold) {
            // No jump past the previous match, or no search at the next
            // position.
            how.needed = false;
            b_live = false;
          } else {
            // Only matches longer than this count at the next position.
            rb.store(b, false);
            walkRaise(b, a.best);
            if (!how.cut_done && a.best >= how.cut_length) {
              how.cut_done = true;
              walkCut(b, how.budget);
            }
            if (b.next == 0) {
              b_live = false;
            } else {
              rb.left = b.left;
              rb.reload(w, b);
            }
          }
        }
        if (e == WALK_STOP) {
          ra.store(a, true);
          if (b_live) rb.store(b, false);
          return;
        }
      }
    }
    if (!ra.advance(w)) {
      ra.store(a, true);
      if (b_live) rb.store(b, false);
      return;
    }
    if (!b_live) break;
    // One candidate of the walk beside it.
    if (PLIM_UNLIKELY(detail::matchEnd(rb.at_best + rb.c) == rb.scan_end)) {
      const WalkEvent e = walkExamine(w, b, rb.c, rb.left);
      if (e == WALK_STOP) {
        rb.store(b, true);
        if (next_kind || !next.fn(next.context, b)) {
          b_live = false;
          break;
        }
        rb = WalkRegs<Skip>(w, b);
        continue;
      }
      if (e == WALK_LONGER) rb.reload(w, b);
    }
    if (!rb.advance(w)) {
      rb.store(b, true);
      if (next_kind || !next.fn(next.context, b)) {
        b_live = false;
        break;
      }
      rb = WalkRegs<Skip>(w, b);
    }
  }
  // The walk beside has ended or is not needed: the search goes on alone.
  walkAlone(w, a, ra);
}

template <bool Skip>
void walkRunWith(const WalkSpace& space, WalkCursor& k) {
  const WalkSpace w = space;
  WalkRegs<Skip> r(w, k);
  walkAlone(w, k, r);
}

template <bool Skip>
bool walkForWith(const WalkSpace& space, WalkCursor& k, unsigned steps) {
  const WalkSpace w = space;
  WalkRegs<Skip> r(w, k);
  for (; steps != 0; --steps) {
    if (PLIM_UNLIKELY(detail::matchEnd(r.at_best + r.c) == r.scan_end)) {
      const WalkEvent e = walkExamine(w, k, r.c, r.left);
      if (e == WALK_STOP) break;
      if (e == WALK_LONGER) r.reload(w, k);
    }
    if (!r.advance(w)) break;
  }
  r.store(k, steps != 0);
  return steps != 0;
}

template void walkPairWith<false>(const WalkSpace&, WalkCursor&, WalkCursor&, WalkBeside&,
                                  const WalkRefill&);
template void walkPairWith<true>(const WalkSpace&, WalkCursor&, WalkCursor&, WalkBeside&,
                                 const WalkRefill&);
template void walkRunWith<false>(const WalkSpace&, WalkCursor&);
template void walkRunWith<true>(const WalkSpace&, WalkCursor&);
template bool walkForWith<false>(const WalkSpace&, WalkCursor&, unsigned);
template bool walkForWith<true>(const WalkSpace&, WalkCursor&, unsigned);

}  // namespace detail

}  // namespace plim
