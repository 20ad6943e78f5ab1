// The code decoder's fast path: whole symbols in a tight loop while the
// window has room for the longest match and the input holds more than one
// symbol can take.  With ample room in the caller's output it decodes
// straight into that instead, which spares copying every byte out of the
// window (decode_window.h).
//
// Why it is fast: inside a symbol nothing is tested but the table entries,
// each read as one packed word (decode_tables.h).  The bit buffer is a
// 64-bit word refilled with one unaligned 8-byte load per match or per
// three literals (54 bits or more, enough for the longest symbol: a 15-bit
// code, 5 extra bits, a 15-bit distance code and 13 extra bits), and the next
// table entry is loaded before the refill or the match copy, so the loads
// overlap.  Matches are copied 16 bytes at a time, short periods widened
// to 8 bytes first, runs of one byte are a fill.  Only in the last bytes of
// the input does it pull single bytes, exactly as far as each read needs,
// and check its input margin read by read.
//
// The input bit buffer, in this loop:
//   in      next input byte not yet in the buffer
//   buf     the buffered bits, next bit in bit 0; the bits above count
//           are zero or the input bits they stand for (a word load may
//           bring part of a byte that `in` has not yet passed, and loads it
//           again the same)
//   count   valid bits in buf, below 64
// On return every whole byte still buffered goes back to the input, so the
// caller sees fewer than 8 bits buffered and `in` just past the last byte
// any bit was taken from, and buf is masked to the bits that remain: the
// bit buffer's invariant (decode_window.h), which the state machine keeps
// too and which ends every stream just past its last byte.  Giving bytes
// back never reaches before the caller's buffer: the state machine calls
// this loop between symbols, with fewer than 8 bits buffered, so every
// whole byte buffered on return was pulled by the loop itself.
//
// What the caller sees never depends on how the bits were buffered: the
// loop leaves the state the state machine would leave after the same
// symbol.  Where it stops does show in one place: a block whose
// end-of-block code this loop reads ends without waiting for the window to
// be delivered (codesDecode passes the result on), while on the state
// machine's path the block waits, so how much input a call takes near a
// block's end depends on which path read the code.  The stopping point is
// therefore fixed by a model of a byte-at-a-time reader, never by how this
// loop buffers its bits, and it also keeps every read inside the input
// without testing it: the loop goes on while the input the model would not
// yet have pulled is at least MIN_FAST_INPUT bytes, the model pulling to
// 20 bits before a literal/length code, 15 before a distance code and the
// extra-bit count before the extra bits.  With R the input bits not yet
// used (buffered or unread), a pull to n bits leaves (R - n) / 8 whole
// bytes unpulled, so the loop goes on after a symbol while
// R - n >= 8 * MIN_FAST_INPUT held at each of its reads.  R never grows
// within a symbol, so 13 unread bytes (104 bits) after a symbol are
// enough; only near the end of the input is each need checked.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "decompress/code_decoder.h"
#include "frame/cpu_features.h"

// The lambdas of the loop are compiled as part of it (and so for its
// target), never called.
#if defined(__GNUC__) || defined(__clang__)
#define INLINE_LAMBDA __attribute__((always_inline))
#else
#define INLINE_LAMBDA
#endif

namespace plim {

namespace {

// Bits the model pulls to before each read of a symbol, and the unread
// input that keeps every such pull at least MIN_FAST_INPUT bytes short of
// the input's end.
inline constexpr std::uint32_t PULL_LITLEN = 20;
inline constexpr std::uint32_t PULL_DISTANCE = 15;
inline constexpr std::ptrdiff_t MARGIN_BITS = 8 * MIN_FAST_INPUT;
inline constexpr std::ptrdiff_t SAFE_INPUT = (MARGIN_BITS + PULL_LITLEN + 7) / 8;
static_assert(SAFE_INPUT == 13);

struct FastBits {
  const unsigned char* in;
  std::uint64_t buf;
  std::uint32_t count;

  // Tops the buffer up to 56..63 bits; 8 input bytes must be readable.
  PLIM_FORCE_INLINE void refillWord() {
    buf |= load64Little(in) << count;
    in += (63 - count) >> 3;
    count |= 56;
  }

  // Pulls single bytes until n bits are buffered.
  PLIM_FORCE_INLINE void refillTo(std::uint32_t n) {
    while (count < n) {
      buf |= std::uint64_t{*in++} << count;
      count += 8;
    }
  }

  PLIM_FORCE_INLINE std::uint32_t peek(std::uint32_t mask) const {
    return static_cast<std::uint32_t>(buf) & mask;
  }

  PLIM_FORCE_INLINE void drop(std::uint32_t n) {
    buf >>= n;
    count -= n;
  }

  // Input bits not yet used: buffered or still unread.
  PLIM_FORCE_INLINE std::ptrdiff_t unused(const unsigned char* in_end) const {
    return (in_end - in) * 8 + static_cast<std::ptrdiff_t>(count);
  }
};

// 16 bytes moved by one load and one store where the baseline has them.
#if defined(__SSE2__) || defined(_M_X64)
using Chunk = __m128i;
PLIM_FORCE_INLINE Chunk loadChunk(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
PLIM_FORCE_INLINE void storeChunk(unsigned char* p, Chunk v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#else
struct Chunk {
  std::uint64_t low, high;
};
PLIM_FORCE_INLINE Chunk loadChunk(const unsigned char* p) {
  return Chunk{load64(p), load64(p + 8)};
}
PLIM_FORCE_INLINE void storeChunk(unsigned char* p, Chunk v) {
  store64(p, v.low);
  store64(p + 8, v.high);
}
#endif

// Copies a match from src to dst in whole words: up to 15 bytes past the
// match are written too, and 16 bytes past it must be addressable (past
// the source too).  The caller saves and restores those bytes.  The source
// is `distance` bytes behind dst within the same run of memory (it may
// overlap the destination), or, when distance is at least the length,
// anywhere its bytes and the 15 after them can be read.
PLIM_FORCE_INLINE void copyMatchFrom(unsigned char* dst, const unsigned char* src,
                                     std::uint32_t length, std::uint32_t distance) {
  unsigned char* const end = dst + length;
  if (PLIM_LIKELY(distance >= std::min(length, 16u))) {
    // Every 16 bytes read lie at least 16 behind the first byte written,
    // so all of them are final; or the match is no longer than 16 and
    // starts at least its length behind, so the bytes it needs are.  Most
    // matches are no longer than 16: one copy, and a loop only for the
    // rest.
    storeChunk(dst, loadChunk(src));
    if (PLIM_UNLIKELY(length > 16)) {
      dst += 16;
      src += 16;
      do {
        storeChunk(dst, loadChunk(src));
        dst += 16;
        src += 16;
      } while (dst < end);
    }
  } else if (distance == 1) {
    const std::uint64_t run = 0x0101010101010101u * dst[-1];
    do {
      store64(dst, run);
      store64(dst + 8, run);
      dst += 16;
    } while (dst < end);
  } else if (distance >= 8) {
    do {
      store64(dst, load64(src));
      dst += 8;
      src += 8;
    } while (dst < end);
  } else {
    // The output repeats with period `distance`: once the first word is
    // written byte by byte, a source a whole number of periods and at
    // least 8 bytes back gives the same bytes and allows word copies.
    for (std::uint32_t i = 0; i < 8; ++i) dst[i] = src[i];
    const std::uint32_t period = distance * (8 / distance + (8 % distance != 0));
    src = dst + 8 - period;
    for (dst += 8; dst < end; dst += 8, src += 8) store64(dst, load64(src));
  }
}

// The same within one run of memory, the source `distance` bytes behind.
PLIM_FORCE_INLINE void copyMatchWords(unsigned char* dst, std::uint32_t length,
                                      std::uint32_t distance) {
  copyMatchFrom(dst, dst - distance, length, distance);
}

// A match copied by copyMatchFrom, with the up to 15 bytes it writes past
// the match put back: those bytes are the oldest history (a later match
// may still read them), not yet delivered, or the caller's.  Two loads and
// two stores instead of a loop exit and a tail that mispredict.  16 bytes
// past the match must be addressable (the window has WINDOW_SLACK bytes
// past its end for this).
PLIM_FORCE_INLINE void copyMatchSaving(unsigned char* dst, const unsigned char* src,
                                       std::uint32_t length, std::uint32_t distance) {
  const Chunk after = loadChunk(dst + length);
  copyMatchFrom(dst, src, length, distance);
  storeChunk(dst + length, after);
}

PLIM_FORCE_INLINE void copyMatch(unsigned char* dst, std::uint32_t length, std::uint32_t distance) {
  copyMatchSaving(dst, dst - distance, length, distance);
}

// A match whose source starts `tail` bytes before the window's start, so
// at the window's end: those bytes first, then the rest from the window
// start, exactly `distance` behind.  The first part reads ahead of what it
// writes (or in place, for a distance of the whole window), so a forward
// word copy reads every byte before it is overwritten; its reads reach at
// most 15 bytes into the slack past the window's end, and what it writes
// past its own part is overwritten by the second part or put back.
PLIM_FORCE_INLINE void copyWrappedMatch(unsigned char* dst, std::uint32_t length,
                                        std::uint32_t distance, std::uint32_t tail,
                                        const unsigned char* window_end) {
  const Chunk after = loadChunk(dst + length);
  const unsigned char* src = window_end - tail;
  if (PLIM_LIKELY(length <= 16 && length <= tail)) {
    // Most such matches: short, and all at the window's end.
    storeChunk(dst, loadChunk(src));
  } else {
    const std::uint32_t first = length < tail ? length : tail;
    for (std::uint32_t i = 0; i < first; i += 16) storeChunk(dst + i, loadChunk(src + i));
    if (length > tail) copyMatchWords(dst + tail, length - tail, distance);
  }
  storeChunk(dst + length, after);
}

// The extra bits of a base entry's packed word e, from the shifted buffer
// as it was before the entry's bits were dropped: the bits between its code
// length and its total.  kBmi2: bzhi reads only the low byte of its bit
// index, which for e + PACKED_SHIFT is the total plus the shift as it
// stands, so neither a mask nor a copy of e is needed.  Written as an asm
// statement because the loop is compiled without the target attribute
// (it gets it only from the caller it is inlined into), and the
// compiler's own bzhi would not inline there.
template <bool kBmi2>
PLIM_FORCE_INLINE std::uint32_t extraBits(std::uint64_t saved, std::uint32_t e) {
#if PLIM_X86_DISPATCH
  if constexpr (kBmi2) {
    std::uint64_t low;
    __asm__("bzhi %2, %1, %0" : "=r"(low) : "r"(saved), "r"(std::uint64_t{e + PACKED_SHIFT}));
    return static_cast<std::uint32_t>(low >> ((e >> 8) & 63));
  }
#endif
  return static_cast<std::uint32_t>(
      (saved & ((std::uint64_t{1} << ((e & 63) + PACKED_SHIFT)) - 1)) >> ((e >> 8) & 63));
}

// The packed word of the entry that the shifted buffer selects, masked by
// mask << PACKED_SHIFT: the masked bits are the entry's byte offset.
PLIM_FORCE_INLINE std::uint32_t packedAt(const DecodeEntry* table, std::uint64_t offset) {
  return reinterpret_cast<const DecodeEntry*>(reinterpret_cast<const unsigned char*>(table) +
                                              offset)
      ->packed;
}

// Follows the near link `link` (PACKED_LINK set) with the shifted buffer
// past the link's bits: the sub-table goes to *table and its entry that
// the buffer selects comes back.  The base is read from the root's header
// on the way (links are rare; a register held for it is not).
PLIM_FORCE_INLINE std::uint32_t nearLinked(const unsigned char* sub_base, std::uint32_t link,
                                           std::uint64_t buf, const DecodeEntry** table) {
  *table = reinterpret_cast<const DecodeEntry*>(sub_base + ((link >> 16) & 0x1FFF));
  return packedAt(*table, buf & ((std::uint64_t{1} << (entryLinkWidth(link) + PACKED_SHIFT)) -
                                 (std::uint64_t{1} << PACKED_SHIFT)));
}

// Decoding straight into the caller's output: a match whose source starts
// before `floor`, where the direct output the window lacks begins.  Those
// first bytes are the window's, behind floor_pos, the position the window
// would have reached at floor (they are older than anything the direct
// output would have overwritten there); the rest follow from floor on.
// history: what there is behind out.  False for a distance beyond it.
PLIM_NOINLINE bool copyDirectFarMatch(unsigned char* out, std::uint32_t length,
                                      std::uint32_t distance, const unsigned char* floor,
                                      std::uint32_t history, const BlockDecoder& b) noexcept {
  if (distance > history) return false;
  const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
  std::uint32_t floor_pos = static_cast<std::uint32_t>(b.write_pos - b.window);
  if (floor_pos < b.direct_bytes) floor_pos += size;
  floor_pos -= b.direct_bytes;
  const std::uint32_t from_window = distance - static_cast<std::uint32_t>(out - floor);
  std::uint32_t pos =
      floor_pos >= from_window ? floor_pos - from_window : floor_pos + size - from_window;
  std::uint32_t done = 0;
  while (done < length && done < from_window) {
    const std::uint32_t n = std::min({length - done, from_window - done, size - pos});
    std::memcpy(out + done, b.window + pos, n);
    done += n;
    pos += n;
    if (pos == size) pos = 0;
  }
  for (; done < length; ++done) out[done] = floor[done - from_window];
  return true;
}

// BACK: the symbol is left to the state machine, its bits still unread.
enum class Step { NEXT, END, FAILED, BACK };

// The state of one run of the loop, in locals once inlined.
struct FastLoop {
  FastBits bits;
  const unsigned char* in_end;
  unsigned char* out;
  unsigned char* out_stop;  // the span is below MIN_FAST_OUTPUT past this
  const DecodeEntry* literal_table;
  const DecodeEntry* distance_table;
  std::uint32_t literal_bits;
  std::uint32_t distance_bits;
  std::uint32_t history_base;  // history = (out - window) - history_base
  std::uint32_t window_size;
  const BlockDecoder* b;
  StreamRecord* z;

  PLIM_FORCE_INLINE void putLiteral(std::uint32_t e) {
    bits.drop(e & 63);
    *out++ = static_cast<unsigned char>(e >> 16);
  }

  // Follows the links from the entry that the buffer selects in `table`
  // (of width `width`, in the build whose root is `root`), dropping each
  // link's bits, and returns the final entry, its bits still in the buffer.
  PLIM_FORCE_INLINE std::uint32_t resolve(const DecodeEntry* root, const DecodeEntry* table,
                                          std::uint32_t width) {
    for (;;) {
      const std::uint32_t slot = bits.peek(bitMasks[width]);
      const std::uint32_t e = table[slot].packed;
      if (!entryIsLink(e)) return e;
      bits.drop(e & 63);
      table = tablesLinked(root, table, width, slot);
      width = entryLinkWidth(e);
    }
  }

  // The distance code at the buffer's front, looked up from `table` of
  // width `width` in the distance tables, with its extra bits (which must
  // be buffered); false, with the message set, for an invalid code.
  PLIM_FORCE_INLINE bool distanceFrom(const DecodeEntry* table, std::uint32_t width,
                                      std::uint32_t* distance) {
    const std::uint32_t e = resolve(distance_table, table, width);
    bits.drop(entryUsedBits(e));
    if (e & PACKED_SPECIAL) {
      z->message = "invalid distance code";
      return false;
    }
    const std::uint32_t extra = entryExtraBits(e);
    *distance = entryBase(e) + bits.peek(bitMasks[extra]);
    bits.drop(extra);
    return true;
  }

  // Checks a match against the history and copies it.  kTight: past
  // out_stop, where the match is copied only when it fits before room_end
  // and is valid; otherwise it goes back.
  template <bool kTight>
  PLIM_FORCE_INLINE Step copy(std::uint32_t length, std::uint32_t distance,
                              const unsigned char* room_end) {
    if constexpr (kTight) {
      if (length > static_cast<std::uint32_t>(room_end - out)) return Step::BACK;
    }
    // The history: what there was at entry plus everything written since,
    // up to the window size.
    const auto behind = static_cast<std::uint32_t>(out - b->window);
    const std::uint32_t written = behind - history_base;
    if (PLIM_UNLIKELY(distance > (written < window_size ? written : window_size))) {
      if constexpr (kTight) return Step::BACK;
      z->message = "invalid distance too far back";
      return Step::FAILED;
    }

    if (PLIM_LIKELY(behind >= distance)) {
      copyMatch(out, length, distance);
    } else {
      copyWrappedMatch(out, length, distance, distance - behind, b->window_end);
    }
    out += length;
    return Step::NEXT;
  }

  // Decodes the symbol whose code starts at the buffer's front, looked up
  // from `table` of width `width` in the literal/length tables (the root,
  // or a sub-table whose link's bits are already dropped): a literal
  // behind a link, the end of the block, an invalid code, or a match.
  // kWide: the word refill before the symbol covers it all; otherwise
  // single bytes are pulled as each read needs them (never past what the
  // model pulls, which the margin keeps inside the input), and *margin_ok
  // receives whether the model's pulls for this symbol all left
  // MIN_FAST_INPUT bytes unpulled.  kTight: past out_stop, where only a
  // literal with room or a match that fits before room_end is decoded, and
  // anything else goes back to the state machine (copy).
  template <bool kWide, bool kTight = false>
  PLIM_FORCE_INLINE Step longSymbol(const DecodeEntry* table, std::uint32_t width, bool* margin_ok,
                                    const unsigned char* room_end = nullptr) {
    std::ptrdiff_t least = 0;
    if constexpr (!kWide) least = bits.unused(in_end) - PULL_LITLEN;
    std::uint32_t e = resolve(literal_table, table, width);
    if (e & PACKED_SPECIAL) {
      if constexpr (kTight) return Step::BACK;
      bits.drop(e & 63);
      if (e & PACKED_END) return Step::END;
      z->message = "invalid literal/length code";
      return Step::FAILED;
    }
    if (e & PACKED_LITERAL) {
      if constexpr (kTight) {
        if (out == room_end) return Step::BACK;
      }
      putLiteral(e);
      if constexpr (!kWide) *margin_ok = least >= MARGIN_BITS;
      return Step::NEXT;
    }
    bits.drop(entryUsedBits(e));
    std::uint32_t extra = entryExtraBits(e);
    const std::uint32_t length = entryBase(e) + bits.peek(bitMasks[extra]);
    bits.drop(extra);

    if constexpr (!kWide) {
      least = std::min<std::ptrdiff_t>(least, bits.unused(in_end) - PULL_DISTANCE);
      bits.refillTo(PULL_DISTANCE);
    }
    e = resolve(distance_table, distance_table, distance_bits);
    if (e & PACKED_SPECIAL) {
      if constexpr (kTight) return Step::BACK;
      bits.drop(e & 63);
      z->message = "invalid distance code";
      return Step::FAILED;
    }
    bits.drop(entryUsedBits(e));
    extra = entryExtraBits(e);
    if constexpr (!kWide) bits.refillTo(extra);
    const std::uint32_t distance = entryBase(e) + bits.peek(bitMasks[extra]);
    bits.drop(extra);
    if constexpr (!kWide) *margin_ok = std::min(least, bits.unused(in_end)) >= MARGIN_BITS;

    return copy<kTight>(length, distance, room_end);
  }
};

// The loop itself, inlined into each variant: the same source compiled
// for the baseline and, through the target attribute of its caller, for
// processors with BMI2, where the variable shifts and masks become single
// instructions (shrx, shlx, bzhi).  kLiteralBits and kDistanceBits, when
// not 0, are the root widths as constants, which frees the registers of
// the masks and puts them in the instructions; kBmi2 says which variant
// the loop is inlined into, for the one step the compiler cannot find
// (extraBits).  direct: the loop writes straight to the caller's output
// (blocksDirectReady), and leaves as soon as it leaves its main loop, with
// the window's positions and the delivery brought to where the window's
// own writes would have left them (blocksDirectAdvance).  It is a flag,
// not a constant of the loop, since it changes nothing inside the loop
// but the rare match that reaches behind the output, and so it does not
// double the loops there are to compile.
template <std::uint32_t kLiteralBits, std::uint32_t kDistanceBits, bool kBmi2>
PLIM_FORCE_INLINE int fastDecode(std::uint32_t literal_bits, std::uint32_t distance_bits,
                                 const DecodeEntry* literal_table,
                                 const DecodeEntry* distance_table, BlockDecoder& b,
                                 StreamRecord& z, bool direct) {
  if constexpr (kLiteralBits != 0) literal_bits = kLiteralBits;
  if constexpr (kDistanceBits != 0) distance_bits = kDistanceBits;
  const unsigned char* const in_end = z.in_next + z.in_left;
  const std::uint32_t span = blocksSpan(b, b.write_pos);
  unsigned char* const out_begin = direct ? z.out_next : b.write_pos;
  FastLoop loop{{z.in_next, b.bit_buffer, b.bit_count},
                in_end,
                out_begin,
                direct ? out_begin + (z.out_left - (MIN_FAST_OUTPUT + DIRECT_OUTPUT_SLACK))
                       : out_begin + (span - MIN_FAST_OUTPUT),
                literal_table,
                distance_table,
                literal_bits,
                distance_bits,
                static_cast<std::uint32_t>(b.write_pos - b.window) - b.history,
                static_cast<std::uint32_t>(b.window_end - b.window),
                &b,
                &z};
  FastBits& bits = loop.bits;
  // Past this point fewer than SAFE_INPUT bytes are unread: the model's
  // margin must be checked read by read, and a word refill may not fit.
  const unsigned char* const in_tight = in_end - SAFE_INPUT;

  Step step = Step::NEXT;
  bool handed_back = false;  // a symbol went back to the state machine
  if (bits.in <= in_tight) {
    // Every symbol of this loop starts after a word refill that left `in`
    // at most in_tight, so the model's margin holds and needs no test: the
    // loop leaves for the byte-wise one below as soon as a refill passes
    // in_tight.  A refill leaves 54 bits or more, enough for three
    // literals and the lookup of the root entry after them (at most 3 * 15
    // bits, and the root's width, at most 11, from the 17 input bits above
    // them), or for one whole match (48) and the lookup after it (from the
    // 14 input bits above).  So the next root entry is always looked up
    // before the refill or the copy that precedes it: the loads overlap,
    // and the refill stays off the chain from one symbol's bits to the
    // next.
    //
    // The loop works on locals.  The bit buffer is kept PACKED_SHIFT bits
    // up, so that its low bits masked are the byte offset of a table entry
    // (sizeof(DecodeEntry) == 1 << PACKED_SHIFT), which takes a shift off
    // the chain from one lookup to the next; a refill tops it up to 54..61
    // bits.  `top` is where the bits held end in it, the bit count plus
    // PACKED_SHIFT, so that a refill shifts its word by top as it stands.
    // Only the low byte of `top` counts: whole packed words are subtracted
    // from it (their low byte is the bits dropped), which saves extracting
    // that byte every symbol.
    const unsigned char* in = bits.in;
    std::uint64_t buf = bits.buf << PACKED_SHIFT;
    std::uint32_t top = bits.count + PACKED_SHIFT;
    unsigned char* out = loop.out;
    unsigned char* const out_stop = loop.out_stop;
    const DecodeEntry* const lt = literal_table;
    const DecodeEntry* const dt = distance_table;
    const std::uint64_t lmask = kLiteralBits != 0
                                    ? std::uint64_t{bitMasks[kLiteralBits]} << PACKED_SHIFT
                                    : std::uint64_t{bitMasks[literal_bits]} << PACKED_SHIFT;
    const std::uint64_t dmask = kDistanceBits != 0
                                    ? std::uint64_t{bitMasks[kDistanceBits]} << PACKED_SHIFT
                                    : std::uint64_t{bitMasks[distance_bits]} << PACKED_SHIFT;
    // Matches whose source starts at or after this point, counted as if
    // the window went on before its start, lie inside the history: the
    // oldest byte of it.  A source before the window start is at its end
    // (wrap_floor), and is copied as one run unless it reaches past the end
    // (src_limit); choosing the place by a select spares the branch that
    // mispredicted for every such match once the writer had wrapped.  A
    // window smaller than the farthest distance keeps its floor at its
    // start, so that the path past the floor checks each source behind it
    // against the window size too.  Decoding straight into the caller's
    // output, the floor is where the direct output the window lacks
    // begins, and what lies before it is the window's (copyDirectFarMatch).
    const std::uint32_t window_size = loop.window_size;
    const std::uintptr_t window_start = reinterpret_cast<std::uintptr_t>(b.window);
    const std::uintptr_t oldest = reinterpret_cast<std::uintptr_t>(b.write_pos) - b.history;
    const std::uintptr_t floor =
        direct ? reinterpret_cast<std::uintptr_t>(out_begin - b.direct_bytes)
        : window_size >= MATCH_DISTANCE_MAX ? oldest
                                            : (oldest > window_start ? oldest : window_start);
    const std::uintptr_t wrap_floor = direct ? 0 : window_start;
    const std::uintptr_t src_limit =
        direct ? ~std::uintptr_t{0} : reinterpret_cast<std::uintptr_t>(b.window_end);

    // The word loaded lands above the bits held and fills the buffer to its
    // top bit; of its bytes, those that fit below bit 64 count (7 less the
    // whole bytes already held above PACKED_SHIFT), which leaves top at
    // 56..63, so 54..61 bits (a refill with nothing used shifts by less
    // than the word).  The bits above top are the input's next bits, so a
    // lookup may reach past the count up to the buffer's top.
    auto refill = [&]() INLINE_LAMBDA {
      buf |= load64Little(in) << (top & 63);
      in += (~top >> 3) & 7;
      top |= 56;
    };
    auto save = [&]() INLINE_LAMBDA {
      bits.in = in;
      bits.buf = buf >> PACKED_SHIFT;
      bits.count = (top & 0xFF) - PACKED_SHIFT;
      loop.out = out;
    };
    auto load = [&]() INLINE_LAMBDA {
      in = bits.in;
      buf = bits.buf << PACKED_SHIFT;
      top = bits.count + PACKED_SHIFT;
      out = loop.out;
    };

    refill();
    std::uint32_t e = packedAt(lt, buf & lmask);
    for (;;) {
      if (PLIM_UNLIKELY(in > in_tight)) break;
      if (PLIM_LIKELY(e & PACKED_LITERAL)) {
        // Up to three literals, then one test of the output margin: the
        // loop below, which takes over past out_stop, would take the same
        // literals, and they stay far inside the room it has.
        buf >>= e & 63;
        top -= e;
        *out++ = static_cast<unsigned char>(e >> 16);
        e = packedAt(lt, buf & lmask);
        if (e & PACKED_LITERAL) {
          buf >>= e & 63;
          top -= e;
          *out++ = static_cast<unsigned char>(e >> 16);
          e = packedAt(lt, buf & lmask);
          if (e & PACKED_LITERAL) {
            buf >>= e & 63;
            top -= e;
            *out++ = static_cast<unsigned char>(e >> 16);
            e = packedAt(lt, buf & lmask);
          }
        }
        if (PLIM_UNLIKELY(out > out_stop)) {
          break;
        }
        refill();
        continue;
      }
      if (PLIM_UNLIKELY(e & PACKED_SPECIAL)) {
        const DecodeEntry* table = lt;
        std::uint32_t width = literal_bits;
        if (PLIM_LIKELY(e & PACKED_LINK)) {
          // A near link: its bits go, and the entry it leads to is decoded
          // as a root entry would be (the refill covers a whole symbol
          // either way).
          buf >>= e & 63;
          top -= e;
          width = entryLinkWidth(e);
          e = nearLinked(tablesSubBase(lt), e, buf, &table);
          if (e & PACKED_LITERAL) {
            buf >>= e & 63;
            top -= e;
            *out++ = static_cast<unsigned char>(e >> 16);
            e = packedAt(lt, buf & lmask);
            refill();
            if (PLIM_UNLIKELY(out > out_stop)) {
              break;
            }
            continue;
          }
        }
        if (e & PACKED_SPECIAL) {
          // The end of the block, an invalid code or a far link: the
          // general decoder of a symbol, from the table at hand.
          save();
          bool margin_ok;
          step = loop.longSymbol<true>(table, width, &margin_ok);
          load();
          if (step != Step::NEXT || out > out_stop) {
            break;
          }
          refill();
          e = packedAt(lt, buf & lmask);
          continue;
        }
      }
      // A length, then its distance: at most 20 + 28 bits.
      std::uint64_t saved = buf;
      buf >>= e & 63;
      top -= e;
      const std::uint32_t length = (e >> 16) + extraBits<kBmi2>(saved, e);
      std::uint32_t d = packedAt(dt, buf & dmask);
      std::uint32_t distance;
      if (PLIM_UNLIKELY(d & PACKED_SPECIAL)) {
        const DecodeEntry* table = dt;
        std::uint32_t width = distance_bits;
        if (d & PACKED_LINK) {
          buf >>= d & 63;
          top -= d;
          width = entryLinkWidth(d);
          d = nearLinked(tablesSubBase(dt), d, buf, &table);
        }
        if (PLIM_UNLIKELY(d & PACKED_SPECIAL)) {
          // A further link or an invalid code.
          save();
          const bool valid = loop.distanceFrom(table, width, &distance);
          load();
          if (!valid) {
            step = Step::FAILED;
            break;
          }
          goto have_distance;
        }
      }
      saved = buf;
      buf >>= d & 63;
      top -= d;
      distance = (d >> 16) + extraBits<kBmi2>(saved, d);
    have_distance:
      e = packedAt(lt, buf & lmask);
      refill();
      if (PLIM_LIKELY(reinterpret_cast<std::uintptr_t>(out) - floor >= distance)) {
        std::uintptr_t from = reinterpret_cast<std::uintptr_t>(out) - distance;
        if (from < wrap_floor) from += window_size;
        if (PLIM_LIKELY(src_limit - from >= length)) {
          copyMatchSaving(out, reinterpret_cast<const unsigned char*>(from), length, distance);
        } else {
          const auto behind = static_cast<std::uint32_t>(out - b.window);
          copyWrappedMatch(out, length, distance, distance - behind, b.window_end);
        }
      } else if (direct) {
        const auto written = static_cast<std::uint32_t>(out - out_begin);
        if (!copyDirectFarMatch(out, length, distance, reinterpret_cast<unsigned char*>(floor),
                                b.history + written, b)) {
          z.message = "invalid distance too far back";
          step = Step::FAILED;
          break;
        }
      } else {
        // Behind the window start (its source is at the window's end) or
        // beyond the history.
        const auto behind = static_cast<std::uint32_t>(out - b.window);
        const std::uint32_t written = behind - loop.history_base;
        if (PLIM_UNLIKELY(distance > (written < loop.window_size ? written : loop.window_size))) {
          z.message = "invalid distance too far back";
          step = Step::FAILED;
          break;
        }
        copyWrappedMatch(out, length, distance, distance - behind, b.window_end);
      }
      out += length;
      if (PLIM_UNLIKELY(out > out_stop)) {
        break;
      }
    }

    // Past out_stop, while the input allows word refills: one symbol per
    // refill, decoded only if it is a literal with room or a valid match
    // that fits before room_end; anything else goes back, its bits unread
    // (the refill before it took none), for the state machine (below).
    const unsigned char* const room_end = out_stop + MIN_FAST_OUTPUT;
    while (!direct && step == Step::NEXT && out > out_stop && in <= in_tight) {
      refill();
      if (in > in_tight) break;
      const std::uint64_t buf0 = buf;
      const std::uint32_t top0 = top;
      auto back = [&]() INLINE_LAMBDA {
        buf = buf0;
        top = top0;
        handed_back = true;
      };
      e = packedAt(lt, buf & lmask);
      if (e & PACKED_SPECIAL) {
        if (!(e & PACKED_LINK)) {
          back();
          break;
        }
        buf >>= e & 63;
        top -= e;
        const DecodeEntry* sub;
        e = nearLinked(tablesSubBase(lt), e, buf, &sub);
        if (e & PACKED_SPECIAL) {
          back();
          break;
        }
      }
      if (e & PACKED_LITERAL) {
        if (out == room_end) {
          back();
          break;
        }
        buf >>= e & 63;
        top -= e;
        *out++ = static_cast<unsigned char>(e >> 16);
        continue;
      }
      std::uint64_t saved = buf;
      buf >>= e & 63;
      top -= e;
      const std::uint32_t length = (e >> 16) + extraBits<kBmi2>(saved, e);
      std::uint32_t d = packedAt(dt, buf & dmask);
      if (d & PACKED_SPECIAL) {
        if (!(d & PACKED_LINK)) {
          back();
          break;
        }
        buf >>= d & 63;
        top -= d;
        const DecodeEntry* sub;
        d = nearLinked(tablesSubBase(dt), d, buf, &sub);
        if (d & PACKED_SPECIAL) {
          back();
          break;
        }
      }
      saved = buf;
      buf >>= d & 63;
      top -= d;
      const std::uint32_t distance = (d >> 16) + extraBits<kBmi2>(saved, d);
      const auto behind = static_cast<std::uint32_t>(out - b.window);
      const std::uint32_t written = behind - loop.history_base;
      if (length > static_cast<std::uint32_t>(room_end - out) ||
          distance > (written < loop.window_size ? written : loop.window_size)) {
        back();
        break;
      }
      if (behind >= distance) {
        copyMatch(out, length, distance);
      } else {
        copyWrappedMatch(out, length, distance, distance - behind, b.window_end);
      }
      out += length;
    }
    save();
  }
  // The last few input bytes, and the last stretch of window room:
  // single-byte pulls, every need checked.  Past out_stop a symbol is
  // decoded here only if it is a literal with room or a valid match that
  // fits; anything else (an end of block among them, whose delivery waits
  // on the state machine's path) goes back with its bits unread, and the
  // state machine decodes it, exactly as it would have decoded every
  // symbol of this stretch.
  const unsigned char* const room_end = loop.out_stop + MIN_FAST_OUTPUT;
  while (!direct && step == Step::NEXT && !handed_back) {
    const FastBits start = bits;
    const std::ptrdiff_t before = bits.unused(in_end);
    bits.refillTo(PULL_LITLEN);
    const std::uint32_t e = literal_table[bits.peek(bitMasks[literal_bits])].packed;
    bool margin_ok = before - static_cast<std::ptrdiff_t>(PULL_LITLEN) >= MARGIN_BITS;
    if (loop.out <= loop.out_stop) {
      if (e & PACKED_LITERAL) {
        loop.putLiteral(e);
      } else {
        step = loop.longSymbol<false>(literal_table, literal_bits, &margin_ok);
        if (step != Step::NEXT) break;
      }
    } else {
      if ((e & PACKED_LITERAL) && loop.out != room_end) {
        loop.putLiteral(e);
      } else {
        step = e & PACKED_LITERAL ? Step::BACK
                                  : loop.longSymbol<false, true>(literal_table, literal_bits,
                                                                 &margin_ok, room_end);
        if (step == Step::BACK) {
          bits = start;
          step = Step::NEXT;
          break;
        }
      }
    }
    if (!margin_ok) break;
  }
  const int status = step == Step::NEXT  ? STATUS_OK
                     : step == Step::END ? STATUS_STREAM_END
                                         : STATUS_DATA_ERROR;

  // Give back the whole bytes still buffered: all were pulled by this loop,
  // which is entered with fewer than 8 bits buffered.
  const std::uint32_t back = bits.count >> 3;
  bits.in -= back;
  bits.count -= back * 8;
  bits.buf &= (std::uint64_t{1} << bits.count) - 1;

  b.bit_buffer = static_cast<std::uint32_t>(bits.buf);
  b.bit_count = bits.count;
  z.in_total += static_cast<std::uint32_t>(bits.in - z.in_next);
  z.in_left = static_cast<std::uint32_t>(in_end - bits.in);
  z.in_next = bits.in;
  if (direct) {
    blocksDirectAdvance(b, z, static_cast<std::uint32_t>(loop.out - out_begin), step == Step::END);
  } else {
    const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
    const std::uint32_t written =
        static_cast<std::uint32_t>(loop.out - b.window) - loop.history_base;
    b.history = written < size ? written : size;
    b.write_pos = loop.out;
  }
  return status;
}

// The root widths most dynamic tables get (11 and 8) and those of the
// fixed ones get a loop of their own; the others (a narrower root where
// the sub-tables would not fit a wider one, or a code with no code as long
// as the width) share one.  Every loop more costs its compile time in
// every build.
template <bool kBmi2>
PLIM_FORCE_INLINE int fastDecodeAny(std::uint32_t literal_bits, std::uint32_t distance_bits,
                                    const DecodeEntry* literal_table,
                                    const DecodeEntry* distance_table, BlockDecoder& b,
                                    StreamRecord& z, bool direct) {
  if (literal_bits == 11 && distance_bits == 8) {
    return fastDecode<11, 8, kBmi2>(literal_bits, distance_bits, literal_table, distance_table, b,
                                    z, direct);
  }
  if (literal_bits == 9 && distance_bits == 5) {
    return fastDecode<9, 5, kBmi2>(literal_bits, distance_bits, literal_table, distance_table, b, z,
                                   direct);
  }
  return fastDecode<0, 0, kBmi2>(literal_bits, distance_bits, literal_table, distance_table, b, z,
                                 direct);
}

// Straight into the caller's output when it has ample room, else into the
// window, which then needs the history first.
template <bool kBmi2>
PLIM_FORCE_INLINE int fastDecodeEither(std::uint32_t literal_bits, std::uint32_t distance_bits,
                                       const DecodeEntry* literal_table,
                                       const DecodeEntry* distance_table, BlockDecoder& b,
                                       StreamRecord& z) {
  const bool direct = blocksDirectReady(b, z, b.write_pos, DIRECT_CONTINUE_OUTPUT);
  if (!direct) blocksSyncWindow(b, z);
  return fastDecodeAny<kBmi2>(literal_bits, distance_bits, literal_table, distance_table, b, z,
                              direct);
}

}  // namespace

int codesFastDecodePortable(std::uint32_t literal_bits, std::uint32_t distance_bits,
                            const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                            BlockDecoder& b, StreamRecord& z) noexcept {
  return fastDecodeEither<false>(literal_bits, distance_bits, literal_table, distance_table, b, z);
}

#if PLIM_X86_DISPATCH
__attribute__((target("bmi2"))) int codesFastDecodeBmi2(std::uint32_t literal_bits,
                                                        std::uint32_t distance_bits,
                                                        const DecodeEntry* literal_table,
                                                        const DecodeEntry* distance_table,
                                                        BlockDecoder& b, StreamRecord& z) noexcept {
  return fastDecodeEither<true>(literal_bits, distance_bits, literal_table, distance_table, b, z);
}
#endif

int codesFastDecode(std::uint32_t literal_bits, std::uint32_t distance_bits,
                    const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                    BlockDecoder& b, StreamRecord& z) noexcept {
#if PLIM_X86_DISPATCH
  if (cpuHas(CPU_BMI2)) {
    return codesFastDecodeBmi2(literal_bits, distance_bits, literal_table, distance_table, b, z);
  }
#endif
  return codesFastDecodePortable(literal_bits, distance_bits, literal_table, distance_table, b, z);
}

}  // namespace plim
