// The sliding window and the hash chains.
//
// The window holds window_total = 2 * window_span bytes of input; positions
// are offsets into it.  Every 3-byte string the strategies pass is indexed:
// hash_heads[h] is the latest position whose three bytes hash to h, and
// chain[p & window_mask] the position before p with the same hash, so the
// candidates for a match at p are found by walking from hash_heads back
// through chain.  Positions are 16-bit and 0 means "none", which is why the
// string at offset 0 is never offered as a candidate.
//
// Once position has come within LOOKAHEAD_MIN of the window's end, less the
// farthest distance (window_span - LOOKAHEAD_MIN), the upper half is moved
// down by window_span and both tables are rebased; links into the discarded
// half become 0.  Sliding costs one copy of half the window and one pass
// over each table per window_span bytes of input, and the test runs on
// every refill, so whenever windowFill returns a match search from position
// (reading up to MATCH_MAX + 1 bytes) stays inside the window.
//
// Invariants between calls: bytes_ahead valid bytes follow position;
// position + bytes_ahead <= window_total; every chain link reachable from
// hash_heads points at a position whose bytes are those that were hashed.
#include "compress/sliding_window.h"

#include <algorithm>
#include <cstring>

#include "checksum/checksum.h"

namespace plim {

// Written as max(v, span) - span in 16 bits, which compilers turn into one
// saturating vector subtract per 8 or 16 entries (compare-and-select once
// the values are widened to int).
void windowRebase(std::uint16_t* table, unsigned count, unsigned span) {
  const std::uint16_t s = static_cast<std::uint16_t>(span);
  for (unsigned i = 0; i < count; ++i) {
    const std::uint16_t v = table[i];
    table[i] = static_cast<std::uint16_t>(std::max(v, s) - s);
  }
}

unsigned windowReadInput(StreamRecord& stream, unsigned char* dest, unsigned size) {
  unsigned n = stream.in_left;
  if (n > size) n = size;
  if (n == 0) return 0;
  stream.in_left -= n;
  const CompressorState& s = *static_cast<const CompressorState*>(stream.internal);
  if (s.raw_mode == 0) stream.checksum = adler32Update(stream.checksum, stream.in_next, n);
  std::memcpy(dest, stream.in_next, n);
  stream.in_next += n;
  stream.in_total += n;
  return n;
}

void windowFill(CompressorState& s) {
  StreamRecord& stream = *s.stream;
  const unsigned span = s.window_span;
  do {
    unsigned more = s.window_total - s.bytes_ahead - s.position;
    if (s.position >= span + (span - LOOKAHEAD_MIN)) {
      std::memcpy(s.window, s.window + span, span);
      s.match_origin -= span;
      s.position -= span;
      s.block_origin -= static_cast<int>(span);
      windowRebase(s.hash_heads, s.hash_count, span);
      windowRebase(s.chain, span, span);
      more += span;
    }
    if (stream.in_left == 0) return;
    s.bytes_ahead += windowReadInput(stream, s.window + s.position + s.bytes_ahead, more);
    if (s.bytes_ahead >= MATCH_MIN) windowHashPrime(s, s.position);
  } while (s.bytes_ahead < LOOKAHEAD_MIN && stream.in_left != 0);
}

}  // namespace plim
