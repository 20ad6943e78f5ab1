// The chunk decoder (see chunk_decoder.h).
//
// The bit buffer of the coded loop: `buf` holds `cnt` valid bits (the low
// byte of `top`), the next in bit 0, refilled by one word load to 56..63
// bits after every match or up to three literals (a symbol takes at most
// 48: a 15-bit code with 5 extra bits, a 15-bit distance code with 13),
// `ip` the next byte not yet loaded.  The bits above cnt are the input's
// next ones, up to the top of the word last loaded: the next symbol's
// entry is looked up from them before the refill.  The position of the
// next bit is 8 * ip - cnt whatever the refills, which is what a run
// stores when it stops.  A span that is not the input's last
// stops the loop once a refill passes its end, so that no symbol takes a
// bit the span does not hold; on the last span the loop may read into the
// zero padding, and a symbol that took bits past the end makes the data
// incomplete: an anomaly.
//
// Matches copy words: up to 15 bytes past a match are written, inside the
// margin kept at the end of the buffer, and overwritten by what follows.
#include "parallel/chunk_decoder.h"

#include <algorithm>
#include <cstring>

#include "decompress/decode_formats.h"
#include "frame/compiler.h"
#include "frame/cpu_features.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

// The lambdas of the coded loop are compiled into it, never called.
#if defined(__GNUC__) || defined(__clang__)
#define PLIM_FORCE_INLINE_LAMBDA __attribute__((always_inline))
#else
#define PLIM_FORCE_INLINE_LAMBDA
#endif

namespace plim {

namespace {

// The root widths the dynamic tables are planned for, as the one-stream
// decoder plans them.
inline constexpr std::uint32_t PLANNED_LITERAL_BITS = 9;
inline constexpr std::uint32_t PLANNED_DISTANCE_BITS = 6;
// Room kept at the buffer's end: the longest match and its copy slack.
inline constexpr std::size_t OUTPUT_MARGIN = MATCH_LENGTH_MAX + 32;
// A span that is not the input's last must hold this much past a dynamic
// block header (the longest takes about 600 bytes) for it to be read.
inline constexpr std::uint64_t HEADER_SPAN = 1024;
// Symbols between two looks for the history in wide output: a few
// microseconds of decoding, and an atomic load.
inline constexpr std::size_t HISTORY_POLL = 64 * 1024;

void* arenaAllocate(void* context, std::uint32_t items, std::uint32_t size) noexcept {
  auto& a = *static_cast<TableArena*>(context);
  const std::size_t n = (std::size_t{items} * size + 15) & ~std::size_t{15};
  if (n > a.size - a.used) return nullptr;
  void* p = a.base + a.used;
  a.used += n;
  return p;
}

void arenaRelease(void*, void*) noexcept {}

enum class Coded { END, INPUT, ROOM, CHECK, BAD };

PLIM_FORCE_INLINE void copy16(void* dst, const void* src) {
  unsigned char v[16];
  std::memcpy(v, src, 16);
  std::memcpy(dst, v, 16);
}

// Copies a match in whole words: up to 15 bytes past it are written too,
// inside the buffer's margin, and overwritten by what follows.  A source
// at least the length behind (or a whole word) is copied a word at a
// time at once; a short period is widened to a word first, so that no
// match is copied an element at a time.
template <class T>
PLIM_FORCE_INLINE void copyMatch(T* dst, std::uint32_t length, std::uint32_t distance) {
  T* const end = dst + length;
  const T* src = dst - distance;
  constexpr std::uint32_t per16 = 16 / sizeof(T);
  constexpr std::uint32_t per8 = 8 / sizeof(T);
  if (PLIM_LIKELY(distance >= std::min(length, per16))) {
    // Every element read lies behind the first one written, or the match
    // ends before the first element read that does not.
    copy16(dst, src);
    if (PLIM_UNLIKELY(length > per16)) {
      dst += per16;
      src += per16;
      do {
        copy16(dst, src);
        dst += per16;
        src += per16;
      } while (dst < end);
    }
  } else if (sizeof(T) == 1 && distance == 1) {
    const std::uint64_t run = 0x0101010101010101u * static_cast<unsigned char>(*src);
    do {
      store64(dst, run);
      store64(dst + per8, run);
      dst += per16;
    } while (dst < end);
  } else if (distance >= per8) {
    do {
      store64(dst, load64(src));
      dst += per8;
      src += per8;
    } while (dst < end);
  } else {
    // The output repeats with period `distance`: once its first word is
    // written an element at a time, a source a whole number of periods
    // and at least a word back gives the same elements, a word at a time.
    for (std::uint32_t i = 0; i < per8; ++i) dst[i] = src[i];
    const std::uint32_t period = distance * ((per8 + distance - 1) / distance);
    src = dst + per8 - period;
    for (dst += per8; dst < end; dst += per8, src += per8) store64(dst, load64(src));
  }
}

// The bits of a base's extra field, from the buffer as it stands before
// the base entry's bits are dropped: bits [used, total) of it.
template <bool kBmi2>
PLIM_FORCE_INLINE std::uint32_t extraOf(std::uint64_t buf, std::uint32_t e) {
  const std::uint32_t used = ((e >> 8) & 31) - PACKED_SHIFT;
#if PLIM_X86_DISPATCH
  if constexpr (kBmi2) {
    // bzhi reads only the low byte of its index: the entry's total as it
    // stands.  As an asm statement, since the compiler's own would not
    // inline into the loop, which has the target only from its caller.
    std::uint64_t low;
    __asm__("bzhi %2, %1, %0" : "=r"(low) : "r"(buf), "r"(std::uint64_t{e}));
    return static_cast<std::uint32_t>(low >> used);
  }
#endif
  return static_cast<std::uint32_t>((buf & ((std::uint64_t{1} << (e & 63)) - 1)) >> used);
}

// The coded body of the current block from d.bit, into the wide or the
// narrow buffer.  kLiteralBits and kDistanceBits, when not 0, are the
// tables' root widths as constants (masks in the instructions); kBmi2
// says the loop is inlined into the variant built for BMI2.
template <class T, std::uint32_t kLiteralBits, std::uint32_t kDistanceBits, bool kBmi2>
PLIM_FORCE_INLINE Coded decodeCodedLoop(ChunkDecoder& d, const ChunkInput& in) {
  constexpr bool kWide = sizeof(T) == 2;
  T* const out_base =
      kWide ? reinterpret_cast<T*>(d.buffer) : reinterpret_cast<T*>(d.buffer + d.narrow_begin);
  std::size_t o = kWide ? d.wide_end : d.narrow_end - d.narrow_begin;
  const std::size_t cap = kWide ? d.capacity / 2 : d.capacity - d.narrow_begin;
  std::size_t o_stop = cap > OUTPUT_MARGIN ? cap - OUTPUT_MARGIN : 0;
  bool check = false;
  if (kWide) {
    // Back now and then, to look for placeholders and for the history.
    const std::size_t poll = std::min(d.next_check, d.wide_end + HISTORY_POLL);
    if (poll < o_stop) {
      o_stop = poll;
      check = true;
    }
  }
  const std::uint32_t w = d.window;
  const std::int64_t history_base = d.history_base;

  const unsigned char* const bytes = in.bytes;
  const unsigned char* const in_end = bytes + (in.end - in.first);
  const unsigned char* ip = bytes + ((d.bit >> 3) - in.first);
  // The count of valid bits is the low byte of `top`: an entry's whole
  // word is taken from it (its low byte is the bits it uses, bits 6 and 7
  // clear, and what the upper bytes borrow never reaches the low one),
  // which spares masking the entry.
  std::uint64_t buf = 0;
  std::uint32_t top = 0;
  auto refill = [&]() PLIM_FORCE_INLINE_LAMBDA {
    buf |= load64Little(ip) << (top & 63);
    ip += (~top >> 3) & 7;
    top |= 56;
  };
  auto drop = [&](std::uint32_t e) PLIM_FORCE_INLINE_LAMBDA {
    buf >>= e & 63;
    top -= e;
  };
  auto count = [&]() PLIM_FORCE_INLINE_LAMBDA { return top & 0xFF; };
  refill();
  drop(static_cast<unsigned>(d.bit & 7));

  const DecodeEntry* const lt = d.literal;
  const DecodeEntry* const dt = d.distance;
  const std::uint64_t lmask =
      (std::uint64_t{1} << (kLiteralBits ? kLiteralBits : d.literal_bits)) - 1;
  const std::uint64_t dmask =
      (std::uint64_t{1} << (kDistanceBits ? kDistanceBits : d.distance_bits)) - 1;
  auto linked = [&](const DecodeEntry* root, std::uint32_t width,
                    std::uint32_t e) PLIM_FORCE_INLINE_LAMBDA {
    const DecodeEntry* table = root;
    std::uint32_t slot = static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << width) - 1));
    while (entryIsLink(e)) {
      drop(e);
      table = tablesLinked(root, table, width, slot);
      width = entryLinkWidth(e);
      slot = static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << width) - 1));
      e = table[slot].packed;
    }
    return e;
  };
  auto literal = [&](std::uint32_t e) PLIM_FORCE_INLINE_LAMBDA {
    drop(e);
    out_base[o++] = static_cast<T>((e >> 16) & 0xFF);
  };

  // The entry of the next symbol is looked up before the refill that
  // covers it, so that the two overlap: a refill brings 64 bits in, of
  // which a match takes at most 48 and three literals 45, which leaves
  // enough for any root lookup.
  std::uint32_t e = lt[buf & lmask].packed;
  Coded result;
  for (;;) {
    if (PLIM_UNLIKELY(o >= o_stop)) {
      result = check ? Coded::CHECK : Coded::ROOM;
      break;
    }
    if (PLIM_UNLIKELY(ip > in_end)) {
      if (!in.final) {
        result = Coded::INPUT;
        break;
      }
      if (static_cast<std::uint64_t>(ip - bytes) * 8 - count() > (in.end - in.first) * 8) {
        result = Coded::BAD;
        break;
      }
    }
    if (PLIM_LIKELY(e & PACKED_LITERAL)) {
      // Up to three literals a refill, 3 elements of the margin past
      // o_stop.
      literal(e);
      e = lt[buf & lmask].packed;
      if (e & PACKED_LITERAL) {
        literal(e);
        e = lt[buf & lmask].packed;
        if (e & PACKED_LITERAL) {
          literal(e);
          e = lt[buf & lmask].packed;
        }
      }
      refill();
      continue;
    }
    if (PLIM_UNLIKELY(e & PACKED_SPECIAL)) {
      e = linked(lt, kLiteralBits ? kLiteralBits : d.literal_bits, e);
      if (e & PACKED_SPECIAL) {
        drop(e);
        result = (e & PACKED_END) ? Coded::END : Coded::BAD;
        break;
      }
      if (e & PACKED_LITERAL) {
        literal(e);
        e = lt[buf & lmask].packed;
        refill();
        continue;
      }
    }
    const std::uint32_t length = ((e >> 16) & 0x7FFF) + extraOf<kBmi2>(buf, e);
    drop(e);
    std::uint32_t de = dt[buf & dmask].packed;
    if (PLIM_UNLIKELY(de & PACKED_SPECIAL)) {
      de = linked(dt, kDistanceBits ? kDistanceBits : d.distance_bits, de);
      if (de & PACKED_SPECIAL) {
        result = Coded::BAD;
        break;
      }
    }
    const std::uint32_t distance = ((de >> 16) & 0x7FFF) + extraOf<kBmi2>(buf, de);
    drop(de);
    e = lt[buf & lmask].packed;
    refill();
    if constexpr (kWide) {
      if (PLIM_UNLIKELY(distance > w)) {
        result = Coded::BAD;
        break;
      }
    } else {
      const std::int64_t history = static_cast<std::int64_t>(o) - history_base;
      if (PLIM_UNLIKELY(static_cast<std::int64_t>(distance) > history || distance > w)) {
        result = Coded::BAD;
        break;
      }
    }
    copyMatch(out_base + o, length, distance);
    o += length;
  }
  d.bit = in.first * 8 + static_cast<std::uint64_t>(ip - bytes) * 8 - count();
  if constexpr (kWide) {
    d.wide_end = o;
  } else {
    d.narrow_end = d.narrow_begin + o;
  }
  return result;
}

// The root widths most dynamic tables get (11 and 8: the planned 9 and 6
// widened) and the fixed ones' (9 and 5) get loops of their own.
template <class T, bool kBmi2>
PLIM_FORCE_INLINE Coded decodeCodedAny(ChunkDecoder& d, const ChunkInput& in) {
  if (d.literal_bits == 11 && d.distance_bits == 8) {
    return decodeCodedLoop<T, 11, 8, kBmi2>(d, in);
  }
  if (d.literal_bits == 9 && d.distance_bits == 5) return decodeCodedLoop<T, 9, 5, kBmi2>(d, in);
  return decodeCodedLoop<T, 0, 0, kBmi2>(d, in);
}

template <class T>
Coded decodeCodedPortable(ChunkDecoder& d, const ChunkInput& in) {
  return decodeCodedAny<T, false>(d, in);
}

#if PLIM_X86_DISPATCH
template <class T>
__attribute__((target("bmi2"))) Coded decodeCodedBmi2(ChunkDecoder& d, const ChunkInput& in) {
  return decodeCodedAny<T, true>(d, in);
}
#endif

template <class T>
Coded decodeCoded(ChunkDecoder& d, const ChunkInput& in) {
#if PLIM_X86_DISPATCH
  if (cpuHas(CPU_BMI2)) return decodeCodedBmi2<T>(d, in);
#endif
  return decodeCodedPortable<T>(d, in);
}

// Output room left, in elements of the current kind.
std::size_t roomLeft(const ChunkDecoder& d) {
  const std::size_t cap = d.wide ? d.capacity / 2 : d.capacity - d.narrow_begin;
  const std::size_t at = d.wide ? d.wide_end : d.narrow_end - d.narrow_begin;
  return cap > at + OUTPUT_MARGIN ? cap - at - OUTPUT_MARGIN : 0;
}

std::size_t narrowStart(const ChunkDecoder& d) {
  return (d.wide_end * 2 + 31) & ~std::size_t{15};
}

bool narrowFits(const ChunkDecoder& d) {
  return narrowStart(d) + d.window + 4 * OUTPUT_MARGIN <= d.capacity;
}

// Goes on in bytes after the wide output: the narrow part starts past it,
// its window the last W elements (bytes, when known) or nothing
// (history 0).  False when the buffer has no room for it.
bool startNarrow(ChunkDecoder& d, bool keep_history) {
  if (!narrowFits(d)) return false;
  const std::size_t begin = narrowStart(d);
  const auto* e = reinterpret_cast<const std::uint16_t*>(d.buffer);
  unsigned char* window = d.buffer + begin;
  if (keep_history) {
    const std::size_t from = d.wide_end - d.window;
    for (std::uint32_t i = 0; i < d.window; ++i)
      window[i] = static_cast<unsigned char>(e[from + i]);
  }
  d.narrow_begin = begin;
  d.narrow_end = begin + d.window;
  d.history_base = keep_history ? 0 : static_cast<std::int64_t>(d.window);
  d.wide = false;
  return true;
}

// Wide output: whether the last W elements hold a placeholder; if not,
// go on in bytes, else look again once the newest one has left the window.
void checkWide(ChunkDecoder& d) {
  const auto* e = reinterpret_cast<const std::uint16_t*>(d.buffer);
  const std::size_t from = d.wide_end - d.window;
  std::size_t j = d.wide_end;
  while (j > from) {
    const std::size_t k = j - from >= 16 ? j - 16 : from;
    std::uint32_t any = 0;
    for (std::size_t i = k; i < j; ++i) any |= e[i];
    if (any >= 256) {
      while (e[j - 1] < 256) --j;
      d.next_check = j + d.window;
      return;
    }
    j = k;
  }
  if (!startNarrow(d, true)) d.next_check = SIZE_MAX;
}

// Wide output whose history another thread has learnt: the last window
// filled from it, and on in bytes.  False when there is nothing to learn
// yet (or no room to go on in bytes).
bool learnHistory(ChunkDecoder& d) {
  if (d.history_ready == nullptr || !d.history_ready->load(std::memory_order_acquire)) return false;
  if (!(*d.history_for == d.origin) || !narrowFits(d)) return false;
  const std::uint32_t w = d.window;
  const std::size_t begin = narrowStart(d);
  const std::size_t local = d.wide_end - w;  // symbols since the chunk's start
  const auto* e = reinterpret_cast<const std::uint16_t*>(d.buffer) + local;
  resolveWide(e, w, d.history_window, w, d.buffer + begin, false);
  const std::uint64_t history = std::min<std::uint64_t>(w, local + *d.history_valid);
  d.narrow_begin = begin;
  d.narrow_end = begin + w;
  d.history_base = static_cast<std::int64_t>(w - history);
  d.wide = false;
  d.history_ready = nullptr;
  return true;
}

ChunkStatus anomaly(ChunkDecoder&) {
  return ChunkStatus::anomaly;
}

// Lists the boundary at d.bit, once (a header may be reached again after
// the input ran out); false when the list is full.
bool listBoundary(ChunkDecoder& d, bool member) {
  if (d.boundaries == nullptr || d.bit == d.boundary_last) return true;
  if (d.boundary_total == d.boundary_capacity) return false;
  d.boundaries[d.boundary_total++] = {chunkProduced(d), d.bit, member};
  d.boundary_last = d.bit;
  return true;
}

}  // namespace

void chunkStart(ChunkDecoder& d, const Boundary& from, const unsigned char* history,
                std::uint32_t history_length) noexcept {
  d.bit = from.bit;
  d.origin = from;
  d.history_ready = nullptr;
  d.where = from.kind == BoundaryKind::member ? ChunkDecoder::MEMBER : ChunkDecoder::HEADER;
  d.last = false;
  d.stored_left = 0;
  d.in_member_header = false;
  d.trailer_count = 0;
  d.trailer_total = 0;
  d.literal = d.distance = nullptr;
  d.tables = StreamRecord{};
  d.tables.alloc_hook = arenaAllocate;
  d.tables.free_hook = arenaRelease;
  d.tables.hook_context = &d.arena;
  d.arena.used = 0;
  d.wide_written = 0;
  d.boundary_total = 0;
  d.boundary_last = from.bit;
  const std::uint32_t w = d.window;
  if (history == nullptr && from.kind == BoundaryKind::block) {
    auto* e = reinterpret_cast<std::uint16_t*>(d.buffer);
    for (std::uint32_t i = 0; i < w; ++i) e[i] = static_cast<std::uint16_t>(256 + i);
    d.wide = true;
    d.wide_end = w;
    d.next_check = 2 * std::size_t{w};
    d.narrow_begin = d.narrow_end = 0;
    return;
  }
  const std::uint32_t n = from.kind == BoundaryKind::member ? 0 : std::min(history_length, w);
  if (n != 0) std::memcpy(d.buffer + (w - n), history + (history_length - n), n);
  d.wide = false;
  d.wide_end = 0;
  d.narrow_begin = 0;
  d.narrow_end = w;
  d.history_base = static_cast<std::int64_t>(w - n);
}

std::size_t chunkProduced(const ChunkDecoder& d) noexcept {
  return chunkWideCount(d) + chunkNarrowCount(d);
}

std::uint32_t chunkTail(const ChunkDecoder& d, const unsigned char* resolved_wide,
                        unsigned char* window) noexcept {
  const std::uint32_t w = d.window;
  const std::size_t produced = chunkProduced(d);
  if (!d.wide) {
    std::memcpy(window, d.buffer + d.narrow_end - w, w);
  } else {
    const std::size_t n = chunkWideCount(d);
    if (n >= w) {
      std::memcpy(window, resolved_wide + (n - w), w);
    } else {
      std::memmove(window, window + n, w - n);
      std::memcpy(window + (w - n), resolved_wide, n);
    }
  }
  return static_cast<std::uint32_t>(std::min<std::size_t>(produced, w));
}

void chunkEmpty(ChunkDecoder& d, const unsigned char* tail, std::uint32_t valid) noexcept {
  const std::uint32_t w = d.window;
  if (tail != d.buffer) std::memmove(d.buffer, tail, w);
  d.wide = false;
  d.wide_end = 0;
  d.narrow_begin = 0;
  d.narrow_end = w;
  d.history_base = static_cast<std::int64_t>(w - std::min(valid, w));
  d.trailer_total = 0;
  d.boundary_total = 0;
}

std::uint32_t resolveWide(const std::uint16_t* wide, std::size_t n, const unsigned char* window,
                          std::uint32_t w, unsigned char* out, bool lowest_wanted) noexcept {
  // One lookup per symbol: the bytes, then the window, in one table.
  unsigned char table[256 + 32768];
  for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
  std::memcpy(table + 256, window, w);
  std::uint32_t lowest = 0xFFFF;
  if (lowest_wanted) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t v = wide[i];
      if (v >= 256 && v < lowest) lowest = v;
    }
  }
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen bytes and no placeholder among them (the common case once
    // few remain): narrowed at once.  The loads come before the store,
    // which may overwrite the first of them when out is the elements' own
    // memory.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + i + 8));
    if (_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_srli_epi16(_mm_or_si128(a, b), 8), _mm_setzero_si128())) == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
      continue;
    }
#endif
    unsigned char v[16];
    for (unsigned j = 0; j < 16; ++j) v[j] = table[wide[i + j]];
    std::memcpy(out + i, v, 16);
  }
  for (; i < n; ++i) out[i] = table[wide[i]];
  return lowest == 0xFFFF ? w : lowest - 256;
}

ChunkStatus chunkRun(ChunkDecoder& d, const ChunkInput& in) noexcept {
  const std::uint64_t end_bits = in.end * 8;
  for (;;) {
    switch (d.where) {
      case ChunkDecoder::HEADER: {
        if (d.wide && !learnHistory(d) && d.wide_end >= d.next_check) checkWide(d);
        // The header, and the bits up to a stored block's lengths, must be
        // in the span (a span that is not the last: more comes).
        const std::uint64_t field = (d.bit + 3 + 7) & ~std::uint64_t{7};
        if (field + 32 > end_bits) {
          if (!in.final) return ChunkStatus::need_input;
          if (d.bit + 3 > end_bits) return anomaly(d);
        }
        if (!listBoundary(d, false)) return ChunkStatus::full;
        const std::uint64_t canonical = canonicalBoundary(in, d.bit);
        if (canonical >= d.stop) {
          d.done_at = {canonical, BoundaryKind::block};
          return ChunkStatus::done;
        }
        const std::uint32_t header = inputBits(in, d.bit, 3);
        d.last = header & 1;
        d.arena.used = 0;
        switch (header >> 1) {
          case 0: {
            if (field + 32 > end_bits) return anomaly(d);
            const std::uint32_t lengths = inputBits(in, field, 32);
            if ((lengths & 0xFFFF) != (~lengths >> 16)) return anomaly(d);
            d.bit = field + 32;
            d.stored_left = lengths & 0xFFFF;
            d.where = ChunkDecoder::STORED;
            break;
          }
          case 1:
            tablesForFixed(&d.literal_bits, &d.distance_bits, &d.literal, &d.distance);
            d.bit += 3;
            d.where = ChunkDecoder::CODED;
            break;
          case 2: {
            if (!in.final && end_bits - d.bit < 8 * HEADER_SPAN) return ChunkStatus::need_input;
            std::uint32_t lengths[LENGTHS_MAX];
            std::uint32_t literal_count = 0;
            std::uint32_t distance_count = 0;
            std::uint64_t p = d.bit + 3;
            if (!readDynamicHeader(in, &p, lengths, &literal_count, &distance_count)) {
              return anomaly(d);
            }
            if (p > end_bits) return anomaly(d);
            DecodeEntry* literal = nullptr;
            DecodeEntry* distance = nullptr;
            std::uint32_t literal_bits = PLANNED_LITERAL_BITS;
            std::uint32_t distance_bits = PLANNED_DISTANCE_BITS;
            if (tablesForDynamic(literal_count, distance_count, lengths, &literal_bits,
                                 &distance_bits, &literal, &distance, &d.tables) != STATUS_OK) {
              return anomaly(d);
            }
            d.literal = literal;
            d.distance = distance;
            d.literal_bits = literal_bits;
            d.distance_bits = distance_bits;
            d.bit = p;
            d.where = ChunkDecoder::CODED;
            break;
          }
          default:
            return anomaly(d);
        }
        break;
      }

      case ChunkDecoder::CODED: {
        if (d.literal == nullptr) return anomaly(d);
        Coded r;
        if (d.wide) {
          const std::size_t before = d.wide_end;
          r = decodeCoded<std::uint16_t>(d, in);
          d.wide_written += d.wide_end - before;
        } else {
          r = decodeCoded<unsigned char>(d, in);
        }
        switch (r) {
          case Coded::END:
            if (d.bit > end_bits) return anomaly(d);
            d.where = d.last ? (d.framing == ChunkFraming::raw ? ChunkDecoder::END
                                                               : ChunkDecoder::TRAILER)
                             : ChunkDecoder::HEADER;
            break;
          case Coded::INPUT:
            return ChunkStatus::need_input;
          case Coded::ROOM:
            return ChunkStatus::full;
          case Coded::CHECK:
            if (!learnHistory(d) && d.wide_end >= d.next_check) checkWide(d);
            break;
          case Coded::BAD:
            return anomaly(d);
        }
        break;
      }

      case ChunkDecoder::STORED: {
        while (d.stored_left != 0) {
          const std::uint64_t byte = d.bit >> 3;
          if (byte >= in.end) return in.final ? anomaly(d) : ChunkStatus::need_input;
          const std::size_t room = roomLeft(d);
          if (room == 0) return ChunkStatus::full;
          const std::size_t n = std::min<std::uint64_t>(
              {std::uint64_t{d.stored_left}, in.end - byte, std::uint64_t{room}});
          const unsigned char* from = in.bytes + (byte - in.first);
          if (d.wide) {
            auto* e = reinterpret_cast<std::uint16_t*>(d.buffer) + d.wide_end;
            for (std::size_t i = 0; i < n; ++i) e[i] = from[i];
            d.wide_end += n;
            d.wide_written += n;
          } else {
            std::memcpy(d.buffer + d.narrow_end, from, n);
            d.narrow_end += n;
          }
          d.bit += 8 * n;
          d.stored_left -= static_cast<std::uint32_t>(n);
        }
        d.where = d.last
                      ? (d.framing == ChunkFraming::raw ? ChunkDecoder::END : ChunkDecoder::TRAILER)
                      : ChunkDecoder::HEADER;
        break;
      }

      case ChunkDecoder::TRAILER: {
        const std::uint64_t byte = (d.bit + 7) >> 3;
        const std::uint32_t size = d.framing == ChunkFraming::gzip ? 8 : 4;
        if (byte + size > in.end) {
          if (in.final || byte > in.end) return anomaly(d);
          return ChunkStatus::need_input;
        }
        if (d.trailer_total == d.trailer_capacity) return ChunkStatus::full;
        const unsigned char* t = in.bytes + (byte - in.first);
        ChunkTrailer& r = d.trailers[d.trailer_total++];
        r.produced = chunkProduced(d);
        if (d.framing == ChunkFraming::gzip) {
          r.check = gzipLoad32(t);
          r.size = gzipLoad32(t + 4);
          d.where = ChunkDecoder::MEMBER;
          d.in_member_header = false;
        } else {
          r.check = std::uint32_t{t[0]} << 24 | std::uint32_t{t[1]} << 16 |
                    std::uint32_t{t[2]} << 8 | t[3];
          r.size = 0;
          d.where = ChunkDecoder::END;
        }
        d.bit = (byte + size) * 8;
        break;
      }

      case ChunkDecoder::MEMBER: {
        std::uint64_t byte = d.bit >> 3;
        if (!d.in_member_header) {
          if (byte >= in.end && in.final) {
            d.ended_at = byte;
            d.where = ChunkDecoder::END;
            return ChunkStatus::ended;
          }
          if (!listBoundary(d, true)) return ChunkStatus::full;
          if (d.bit >= d.stop) {
            d.done_at = {d.bit, BoundaryKind::member};
            return ChunkStatus::done;
          }
          if (byte >= in.end) return ChunkStatus::need_input;
          // The next member's output starts in bytes, with no history.
          if (d.wide && !narrowFits(d)) return ChunkStatus::full;
          gzipHeaderStart(d.header, nullptr);
          d.in_member_header = true;
          d.ended_at = byte;
        }
        if (byte >= in.end) return in.final ? anomaly(d) : ChunkStatus::need_input;
        bool complete = false;
        Outcome failure;
        const std::size_t n =
            gzipHeaderRead(d.header, in.bytes + (byte - in.first),
                           static_cast<std::size_t>(in.end - byte), &complete, &failure);
        if (failure.failed()) {
          if (!gzipHeaderAtMagic(d.header)) return anomaly(d);
          // Not a member: the stream ends where this began.
          d.where = ChunkDecoder::END;
          d.bit = d.ended_at * 8;
          return ChunkStatus::ended;
        }
        byte += n;
        d.bit = byte * 8;
        if (!complete) return in.final ? anomaly(d) : ChunkStatus::need_input;
        d.in_member_header = false;
        d.where = ChunkDecoder::HEADER;
        // A new member: no history.
        if (d.wide) {
          if (!startNarrow(d, false)) return ChunkStatus::full;
        } else {
          d.history_base = static_cast<std::int64_t>(d.narrow_end - d.narrow_begin);
        }
        break;
      }

      case ChunkDecoder::END:
        if (d.framing != ChunkFraming::gzip) d.ended_at = (d.bit + 7) >> 3;
        if (d.ended_at > in.end && in.final) return anomaly(d);
        return ChunkStatus::ended;
    }
  }
}

}  // namespace plim
