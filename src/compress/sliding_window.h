// The sliding window and the match search: the strategies' view of the
// input.  windowInsert and the match walks run at (almost) every input
// position, so they are defined here, in line; windowFill runs once per
// refill.  The lazy levels' walks, which run ahead of their parse, are in
// match_walk.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compress/compressor_state.h"
#include "frame/compiler.h"

namespace plim {

// Slides the window when position is near its end and reads input until
// LOOKAHEAD_MIN bytes are ahead or the input runs out.
void windowFill(CompressorState& s);

// Every entry v of a table of positions becomes v - span, or 0 when it
// pointed into the discarded half: what a slide does to the hash tables.
void windowRebase(std::uint16_t* table, unsigned count, unsigned span);

// Copies up to size input bytes to dest, advancing the record's input and
// running its Adler-32 (unless raw).  Returns the count.
unsigned windowReadInput(StreamRecord& stream, unsigned char* dest, unsigned size);

// Forgets every indexed string: chain links are reached only through
// hash_heads, so the chains need no clearing.
inline void windowClearHash(CompressorState& s) {
  std::memset(s.hash_heads, 0, s.hash_count * sizeof *s.hash_heads);
}

// One step of the rolling hash: after three steps it depends only on the
// last three bytes, as 3 * hash_step_shift >= hash_width.
PLIM_FORCE_INLINE void windowHashStep(CompressorState& s, unsigned byte) {
  s.hash_current = ((s.hash_current << s.hash_step_shift) ^ byte) & s.hash_index_mask;
}

// Primes the hash with the two bytes at p.
PLIM_FORCE_INLINE void windowHashPrime(CompressorState& s, unsigned p) {
  s.hash_current = s.window[p];
  windowHashStep(s, s.window[p + 1]);
}

// Makes the string at p findable (the hash must hold bytes p and p + 1) and
// returns the previous position with the same hash, the match candidate
// (0 for none: position 0 doubles as the empty mark).
PLIM_FORCE_INLINE unsigned windowInsert(CompressorState& s, unsigned p) {
  windowHashStep(s, s.window[p + 2]);
  const unsigned candidate = s.hash_heads[s.hash_current];
  s.chain[p & s.window_mask] = static_cast<std::uint16_t>(candidate);
  s.hash_heads[s.hash_current] = static_cast<std::uint16_t>(p);
  return candidate;
}

namespace detail {

PLIM_FORCE_INLINE std::uint16_t loadPair(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The three bytes before end (end - 2 up to end), the test a candidate must
// pass to beat a match of length end: three bytes turn down nearly as many
// candidates as four, and unlike four they lie within any match of at least
// the shortest length, so the test needs no other form for short matches.
// Reads the byte after end too, which the mask drops.
PLIM_FORCE_INLINE std::uint32_t matchEnd(const unsigned char* end) {
  constexpr std::uint32_t mask =
      std::endian::native == std::endian::little ? 0x00ffffffu : 0xffffff00u;
  return load32(end - 2) & mask;
}

// The number of equal leading bytes in a nonzero XOR of two 8-byte loads.
// Where machine words are narrower than 64 bits, a 64-bit bit count is a
// library call, so the word is counted as two halves.
PLIM_FORCE_INLINE unsigned equalPrefix(std::uint64_t x) {
  constexpr bool wide = sizeof(std::size_t) >= sizeof(std::uint64_t);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (!wide) {
      const auto low = static_cast<std::uint32_t>(x);
      if (low == 0)
        return 4 +
               (static_cast<unsigned>(std::countr_zero(static_cast<std::uint32_t>(x >> 32))) >> 3);
      return static_cast<unsigned>(std::countr_zero(low)) >> 3;
    }
    return static_cast<unsigned>(std::countr_zero(x)) >> 3;
  } else {
    if constexpr (!wide) {
      const auto high = static_cast<std::uint32_t>(x >> 32);
      if (high == 0)
        return 4 + (static_cast<unsigned>(std::countl_zero(static_cast<std::uint32_t>(x))) >> 3);
      return static_cast<unsigned>(std::countl_zero(high)) >> 3;
    }
    return static_cast<unsigned>(std::countl_zero(x)) >> 3;
  }
}

// The candidate after c on its chain; with skip links, d holds it already
// and becomes the one after it.
PLIM_FORCE_INLINE unsigned nextCandidate(const std::uint16_t* chain, const std::uint16_t* skip,
                                         unsigned mask, unsigned c, unsigned& d) {
  if (skip == nullptr) return chain[c & mask];
  const unsigned n = d;
  d = skip[c & mask];
  return n;
}

}  // namespace detail

// The longest match for the string at position, walking the chain from
// candidate (not 0, not too far): only matches longer than best count, at
// most budget candidates are examined, candidates at or below limit are too
// far, and a match of stop bytes ends the walk.  Returns the best length
// (best itself when nothing longer was found) and sets origin when longer.
// Not clamped to the input: the caller clamps.  examined, when given,
// receives the number of candidates examined.
// With skip links (skip not null: for each position the link two steps
// along its chain), the candidate after the current one is known a step
// ahead, so that two loads of links are in flight.
PLIM_FORCE_INLINE unsigned matchWalk(const unsigned char* window, const std::uint16_t* chain,
                                     unsigned mask, unsigned position, unsigned candidate,
                                     unsigned limit, unsigned best, unsigned budget, unsigned stop,
                                     unsigned& origin, unsigned* examined = nullptr,
                                     const std::uint16_t* skip = nullptr) {
  const unsigned budget_given = budget;
  const unsigned char* const scan = window + position;
  // Quick rejection reads the three bytes that end the current best (a
  // candidate that differs there cannot beat it) and the first two.
  std::uint32_t scan_end = detail::matchEnd(scan + best);
  const std::uint16_t scan_start = detail::loadPair(scan);
  unsigned c = candidate;
  // The candidate after the first is the position's skip link.
  unsigned d = skip != nullptr ? skip[position & mask] : 0;
  do {
    const unsigned char* match = window + c;
    if (detail::matchEnd(match + best) != scan_end || detail::loadPair(match) != scan_start)
      continue;
    // Extend 8 bytes at a time over offsets 2..257: 32 words, reading no
    // further than position + 257, inside the window.  Offset 2 is
    // included although equal hashes imply it: it costs nothing here.
    unsigned len = MATCH_MAX;
    for (unsigned k = 2; k < MATCH_MAX; k += 8) {
      const std::uint64_t x = load64(scan + k) ^ load64(match + k);
      if (x != 0) {
        len = k + detail::equalPrefix(x);
        break;
      }
    }
    if (len > best) {
      origin = c;
      best = len;
      if (len >= stop) break;
      scan_end = detail::matchEnd(scan + best);
    }
  } while ((c = detail::nextCandidate(chain, skip, mask, c, d)) > limit && --budget != 0);
  if (examined != nullptr) *examined = budget_given - budget + 1;
  return best;
}

// matchWalk for short stop lengths (the fast levels): one 8-byte compare
// per candidate both rejects it (its first three bytes differ) and, for
// matches shorter than 8, gives its length, where matchWalk compares the
// bytes that end the best match and then extends.  Every candidate's
// length is compared with best, so the result is the same; only bytes at
// offsets 0..257 are read either way.
PLIM_FORCE_INLINE unsigned matchWalkShort(const unsigned char* window, const std::uint16_t* chain,
                                          unsigned mask, unsigned position, unsigned candidate,
                                          unsigned limit, unsigned best, unsigned budget,
                                          unsigned stop, unsigned& origin) {
  const unsigned char* const scan = window + position;
  const std::uint64_t head = load64(scan);
  unsigned c = candidate;
  do {
    const unsigned char* match = window + c;
    const std::uint64_t x = head ^ load64(match);
    if constexpr (std::endian::native == std::endian::little) {
      if ((x & 0xFFFFFF) != 0) continue;
    } else {
      if ((x >> 40) != 0) continue;
    }
    unsigned len;
    if (x != 0) {
      len = detail::equalPrefix(x);
    } else {
      len = MATCH_MAX;
      for (unsigned k = 8; k < MATCH_MAX - 2; k += 8) {
        const std::uint64_t y = load64(scan + k) ^ load64(match + k);
        if (y != 0) {
          len = k + detail::equalPrefix(y);
          break;
        }
      }
      if (len == MATCH_MAX) {
        // Offsets 256 and 257, read as the last word 250..257.
        const std::uint64_t y = load64(scan + 250) ^ load64(match + 250);
        if (y != 0) len = 250 + detail::equalPrefix(y);
      }
    }
    if (len > best) {
      origin = c;
      best = len;
      if (len >= stop) break;
    }
  } while (--budget != 0 && (c = chain[c & mask]) > limit);
  return best;
}

}  // namespace plim
