// Rebuilding the compressor's state at a point of its parse (see
// engine_image.h).
#include "parallel/engine_image.h"

#include <cstring>

#include "compress/sliding_window.h"

namespace plim {

namespace {

// Indexes the positions [from, to) of a window based at base, in order, as
// the one-call engine would have: each one's chain link is the head it
// replaces.  Heads and links come out as window offsets, 0 for none or for
// anything at or before base, which is what the engine's rebasing leaves.
void imageIndex(CompressorState& s, std::uint64_t base, std::uint64_t from, std::uint64_t to,
                std::uint64_t dictionary_end) {
  for (std::uint64_t r = from; r < to; ++r) {
    // A preset dictionary's last two strings are never indexed: they are
    // loaded before the input that completes them.
    if (r < dictionary_end && r + 2 >= dictionary_end) continue;
    const auto offset = static_cast<unsigned>(r - base);
    const unsigned h = imageHash(s, s.window + offset);
    s.chain[offset & s.window_mask] = s.hash_heads[h];
    s.hash_heads[h] = static_cast<std::uint16_t>(offset);
  }
}

// The absolute position of the engine's parse.
std::uint64_t imagePosition(const CompressorState& w, const StreamRecord& record,
                            const InputSpan& in) {
  return in.first + static_cast<std::uint64_t>(record.in_next - in.bytes) - w.bytes_ahead;
}

}  // namespace

void imageParseStart(CompressorState& w, StreamRecord& record, const InputSpan& in,
                     std::uint64_t dictionary_end, const ParseState& state) {
  const unsigned reach = w.window_span - LOOKAHEAD_MIN;
  const std::uint64_t p = state.position;
  // Offset 0 holds the string one past the reach (or the input's first,
  // which is never a candidate either), so that the engine's "0: none"
  // turns down nothing the one-call engine would take.
  const std::uint64_t base = p > reach ? p - reach - 1 : 0;
  const auto offset = static_cast<unsigned>(p - base);
  // The history and the two bytes after it, which the hashes of its last
  // two strings read; the first refill writes them again.
  std::memcpy(w.window, in.at(base), offset + 2);
  windowClearHash(w);
  imageIndex(w, base, base + 1, p, dictionary_end);
  w.position = offset;
  w.bytes_ahead = 0;
  w.block_origin = static_cast<int>(offset);
  w.match_len = state.length;
  w.match_origin = state.length >= MATCH_MIN ? static_cast<unsigned>(state.origin - base) : 0;
  w.match_pending = static_cast<int>(state.pending);
  w.prior_length = MATCH_MIN - 1;
  w.prior_match = 0;
  w.hash_current = 0;
  record.in_next = in.at(p);
  record.in_left = static_cast<std::uint32_t>(in.end - p);
  w.stream = &record;
}

ParseState imageParseTo(CompressorState& w, StreamRecord& record, const InputSpan& in,
                        SymbolLog& log, std::uint64_t stop) {
  const std::uint64_t now = imagePosition(w, record, in);
  if (stop > now) compressLazyLogged(w, log, static_cast<unsigned>(stop - now));
  ParseState state;
  state.position = imagePosition(w, record, in);
  state.length = w.match_len;
  state.origin = w.match_len >= MATCH_MIN ? state.position - (w.position - w.match_origin) : 0;
  state.pending = static_cast<unsigned>(w.match_pending);
  return state;
}

void imageFinishStart(CompressorState& e, const InputSpan& window, std::uint64_t base,
                      std::uint64_t dictionary_end, const ParseState& state, const OpenBlock& block,
                      std::uint64_t bits, int bit_count) {
  const std::uint64_t p = state.position;
  // Beyond window.end the window keeps what it held, as the engine's does:
  // zeros before the first slide.
  std::memcpy(e.window, window.at(base), static_cast<std::size_t>(window.end - base));
  windowClearHash(e);
  imageIndex(e, base, base + 1, p, dictionary_end);
  e.position = static_cast<unsigned>(p - base);
  e.bytes_ahead = static_cast<unsigned>(window.end - p);
  e.block_origin =
      static_cast<int>(static_cast<std::int64_t>(block.origin) - static_cast<std::int64_t>(base));
  e.match_len = state.length;
  e.match_origin = state.length >= MATCH_MIN ? static_cast<unsigned>(state.origin - base) : 0;
  e.match_pending = static_cast<int>(state.pending);
  e.prior_length = MATCH_MIN - 1;
  e.prior_match = 0;
  e.hash_current = 0;
  if (e.bytes_ahead >= MATCH_MIN - 1) windowHashPrime(e, e.position);

  const CompressorState& t = *block.tally;
  std::memcpy(e.literal_buffer, t.literal_buffer, t.symbol_count);
  std::memcpy(e.distance_buffer, t.distance_buffer, t.symbol_count * sizeof *t.distance_buffer);
  for (int i = 0; i < LITERAL_SYMBOLS; ++i) e.literal_tree[i].count = t.literal_tree[i].count;
  for (int i = 0; i < DISTANCE_SYMBOLS; ++i) e.distance_tree[i].count = t.distance_tree[i].count;
  e.symbol_count = t.symbol_count;
  e.match_count = t.match_count;
  e.bit_buffer = bits;
  e.bit_count = bit_count;
}

}  // namespace plim
