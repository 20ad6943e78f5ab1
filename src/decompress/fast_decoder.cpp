// The code decoder's fast path: whole symbols in a tight loop while the
// window has room for the longest match and the input holds more than one
// symbol can take.
//
// Why it is fast: inside a symbol nothing is tested but the table entries.
// The bit buffer is a 64-bit word refilled with one unaligned 8-byte load
// per symbol (56 bits or more, enough for the longest symbol: a 15-bit code,
// 5 extra bits, a 15-bit distance code and 13 extra bits), and after a
// literal the next table entry is loaded before the refill, so the two
// loads overlap.  Matches are copied in whole words, short periods widened
// to 8 bytes first, runs of one byte are a fill.  Only in the last 13 bytes
// of the input does it pull single bytes, exactly as far as each read
// needs, and check its input margin read by read.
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
#include <bit>
#include <cstring>

#include "decompress/code_decoder.h"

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
    std::uint64_t word;
    if constexpr (std::endian::native == std::endian::little) {
      word = load64(in);
    } else {
      word = 0;
      for (int i = 7; i >= 0; --i) word = (word << 8) | in[i];
    }
    buf |= word << count;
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

// Copies a match whose source is `distance` bytes behind dst within the
// same run of the window (the source may overlap the destination).  Words
// are copied whole, so up to 15 bytes past the match are written too; those
// bytes are the oldest history (a later match may still read them) or not
// yet delivered, so they are saved first and put back after: two loads and
// two stores instead of a loop exit and a tail that mispredict.  The window
// has WINDOW_SLACK bytes past its end for this.
PLIM_FORCE_INLINE void copyMatch(unsigned char* dst, std::uint32_t length, std::uint32_t distance) {
  if (distance == 1) {
    std::memset(dst, dst[-1], length);
    return;
  }
  unsigned char* const end = dst + length;
  const unsigned char* const from = dst - distance;
  std::uint32_t head = 0;
  if (PLIM_UNLIKELY(distance < 8)) {
    // The output repeats with period `distance`, so once the first
    // (k - 1) * distance bytes are written, a source k * distance back
    // (at least 8) gives the same bytes and allows word copies.
    std::uint32_t period = distance;
    while (period < 8) period += distance;
    head = period - distance;
    if (length <= head) {
      for (std::uint32_t i = 0; i < length; ++i) dst[i] = from[i];
      return;
    }
    distance = period;
  }
  // From here on at most 15 bytes past the end are written.
  const std::uint64_t after_low = load64(end);
  const std::uint64_t after_high = load64(end + 8);
  for (std::uint32_t i = 0; i < head; ++i) dst[i] = from[i];
  dst += head;
  // Each word reads bytes at least 8 behind the first byte it writes, so
  // every byte it reads is final.
  const unsigned char* src = dst - distance;
  store64(dst, load64(src));
  store64(dst + 8, load64(src + 8));
  for (dst += 16, src += 16; dst < end; dst += 8, src += 8) store64(dst, load64(src));
  store64(end, after_low);
  store64(end + 8, after_high);
}

enum class Step { NEXT, END, FAILED };

// The state of one run of the loop, in locals once inlined.
struct FastLoop {
  FastBits bits;
  const unsigned char* in_end;
  unsigned char* out;
  unsigned char* out_stop;  // the span is below MIN_FAST_OUTPUT past this
  const DecodeEntry* literal_table;
  const DecodeEntry* distance_table;
  std::uint32_t literal_mask;
  std::uint32_t distance_mask;
  std::uint32_t history_base;  // history = (out - window) - history_base
  std::uint32_t window_size;
  const BlockDecoder* b;
  StreamRecord* z;
  // In the word-refill loop, the bit counts at the start of the latest
  // symbol and after its length, from which its margin is worked out only
  // when the end of the input is near.
  std::uint32_t count_at_start;
  std::uint32_t count_after_length;

  // The margin of the latest long symbol of the word-refill loop (where
  // `in` does not move within a symbol).
  PLIM_FORCE_INLINE bool wideMargin(bool was_match) const {
    const std::ptrdiff_t unread = (in_end - bits.in) * 8;
    std::ptrdiff_t least = unread + count_at_start - PULL_LITLEN;
    if (was_match) {
      least = std::min<std::ptrdiff_t>(least, unread + count_after_length - PULL_DISTANCE);
      least = std::min<std::ptrdiff_t>(least, bits.unused(in_end));
    }
    return least >= MARGIN_BITS;
  }

  PLIM_FORCE_INLINE void putLiteral(const DecodeEntry* e) {
    bits.drop(e->used_bits);
    *out++ = static_cast<unsigned char>(e->value);
  }

  // Decodes the rest of a symbol whose root entry e is not a literal: a
  // literal behind a link, the end of the block, an invalid code, or a
  // match (*was_match).  kWide: the word refill before the symbol covers it
  // all, and the bit counts for wideMargin are recorded; otherwise single
  // bytes are pulled as each read needs them (never past what the model
  // pulls, which the margin keeps inside the input), and *margin_ok
  // receives whether the model's pulls for this symbol all left
  // MIN_FAST_INPUT bytes unpulled.
  template <bool kWide>
  PLIM_FORCE_INLINE Step longSymbol(const DecodeEntry* e, bool* margin_ok, bool* was_match) {
    std::ptrdiff_t least = 0;
    if constexpr (kWide) {
      count_at_start = bits.count;
      *was_match = false;
    } else {
      least = bits.unused(in_end) - PULL_LITLEN;
    }
    std::uint32_t op = e->op;
    for (;;) {
      bits.drop(e->used_bits);
      if (op & OP_HAS_BASE) break;
      if (!(op & OP_TERMINAL)) {
        e = &e->link[bits.peek(bitMasks[op])];
        op = e->op;
        if (op == OP_LITERAL) {
          putLiteral(e);
          if constexpr (!kWide) *margin_ok = least >= MARGIN_BITS;
          return Step::NEXT;
        }
        continue;
      }
      if (op & OP_END_BLOCK) return Step::END;
      z->message = "invalid literal/length code";
      return Step::FAILED;
    }
    std::uint32_t extra = op & 15u;
    const std::uint32_t length = e->value + bits.peek(bitMasks[extra]);
    bits.drop(extra);

    if constexpr (kWide) {
      count_after_length = bits.count;
      *was_match = true;
    } else {
      least = std::min<std::ptrdiff_t>(least, bits.unused(in_end) - PULL_DISTANCE);
      bits.refillTo(PULL_DISTANCE);
    }
    e = &distance_table[bits.peek(distance_mask)];
    op = e->op;
    for (;;) {
      bits.drop(e->used_bits);
      if (op & OP_HAS_BASE) break;
      if (!(op & OP_TERMINAL)) {
        e = &e->link[bits.peek(bitMasks[op])];
        op = e->op;
        continue;
      }
      z->message = "invalid distance code";
      return Step::FAILED;
    }
    extra = op & 15u;
    if constexpr (!kWide) bits.refillTo(extra);
    const std::uint32_t distance = e->value + bits.peek(bitMasks[extra]);
    bits.drop(extra);
    if constexpr (!kWide) *margin_ok = std::min(least, bits.unused(in_end)) >= MARGIN_BITS;

    // The history: what there was at entry plus everything written since,
    // up to the window size.
    const auto behind = static_cast<std::uint32_t>(out - b->window);
    const std::uint32_t written = behind - history_base;
    if (PLIM_UNLIKELY(distance > (written < window_size ? written : window_size))) {
      z->message = "invalid distance too far back";
      return Step::FAILED;
    }

    if (PLIM_LIKELY(behind >= distance)) {
      copyMatch(out, length, distance);
      out += length;
      return Step::NEXT;
    }
    // The source starts behind the window start, so it lies at the window's
    // end, ahead of the destination (or on it, for a distance of the whole
    // window): a forward move reads every byte before it is overwritten.
    const std::uint32_t tail = distance - behind;
    const unsigned char* src = b->window_end - tail;
    if (length <= tail) {
      std::memmove(out, src, length);
      out += length;
      return Step::NEXT;
    }
    std::memmove(out, src, tail);
    out += tail;
    // The rest comes from the window start, exactly `distance` behind.
    copyMatch(out, length - tail, distance);
    out += length - tail;
    return Step::NEXT;
  }
};

}  // namespace

int codesFastDecode(std::uint32_t literal_bits, std::uint32_t distance_bits,
                    const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                    BlockDecoder& b, StreamRecord& z) noexcept {
  const unsigned char* const in_end = z.in_next + z.in_left;
  const std::uint32_t span = blocksSpan(b, b.write_pos);
  FastLoop loop{{z.in_next, b.bit_buffer, b.bit_count},
                in_end,
                b.write_pos,
                b.write_pos + (span - MIN_FAST_OUTPUT),
                literal_table,
                distance_table,
                bitMasks[literal_bits],
                bitMasks[distance_bits],
                static_cast<std::uint32_t>(b.write_pos - b.window) - b.history,
                static_cast<std::uint32_t>(b.window_end - b.window),
                &b,
                &z,
                0,
                0};
  FastBits& bits = loop.bits;
  // Past this point fewer than SAFE_INPUT bytes are unread: the model's
  // margin must be checked read by read, and a word refill may not fit.
  const unsigned char* const in_tight = in_end - SAFE_INPUT;

  Step step = Step::NEXT;
  bool more = true;
  if (bits.in <= in_tight) {
    // The next root entry is looked up before the refill whenever enough
    // bits are left (after a literal: at least 41), so the refill's load
    // overlaps the table load instead of delaying it.
    bits.refillWord();
    const DecodeEntry* e = &literal_table[bits.peek(loop.literal_mask)];
    for (;;) {
      bool margin_ok = true;
      if (PLIM_LIKELY(e->op == OP_LITERAL)) {
        loop.putLiteral(e);
        if (PLIM_UNLIKELY(bits.in > in_tight)) {
          margin_ok = bits.unused(in_end) + e->used_bits - PULL_LITLEN >= MARGIN_BITS;
        }
        if (loop.out > loop.out_stop || !margin_ok) {
          more = false;
          break;
        }
        if (bits.in > in_tight) break;
        e = &literal_table[bits.peek(loop.literal_mask)];
        bits.refillWord();
        continue;
      }
      bool was_match;
      step = loop.longSymbol<true>(e, &margin_ok, &was_match);
      if (step != Step::NEXT || loop.out > loop.out_stop) {
        more = false;
        break;
      }
      if (bits.in > in_tight) {
        more = loop.wideMargin(was_match);
        break;
      }
      bits.refillWord();
      e = &literal_table[bits.peek(loop.literal_mask)];
    }
  }
  // The last few input bytes: single-byte pulls, every need checked.
  while (more) {
    const std::ptrdiff_t before = bits.unused(in_end);
    bits.refillTo(PULL_LITLEN);
    const DecodeEntry* e = &literal_table[bits.peek(loop.literal_mask)];
    bool margin_ok = before - static_cast<std::ptrdiff_t>(PULL_LITLEN) >= MARGIN_BITS;
    if (e->op == OP_LITERAL) {
      loop.putLiteral(e);
    } else {
      bool was_match;
      step = loop.longSymbol<false>(e, &margin_ok, &was_match);
      if (step != Step::NEXT) break;
    }
    if (loop.out > loop.out_stop || !margin_ok) break;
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
  const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
  const std::uint32_t written = static_cast<std::uint32_t>(loop.out - b.window) - loop.history_base;
  b.history = written < size ? written : size;
  b.write_pos = loop.out;
  return status;
}

}  // namespace plim
