// The decoding-table builder: canonical Huffman code lengths in, lookup
// tables out.
//
// A decoder looks a code up by the next w input bits (first-received bit
// lowest), so a code of length L sits in the table at its bit-reversed value
// and is copied into every slot whose low L bits match it: one lookup decodes
// any code no longer than the root width w.  Longer codes would make the root
// huge, so a root slot that starts longer codes holds a link to a sub-table
// indexed by the bits after the root; levels nest a root width apart.  The
// widths are chosen so that the common codes (the short ones) cost one
// lookup and the tables stay small: up to 11 bits for dynamic literal/length
// codes, up to 8 for distances, 7 for the code-length code, 9 and 5 for the
// fixed codes (which then need no sub-table).
//
// The walk visits the codes in canonical order (by length, then symbol),
// keeping `code` as the current code bit-reversed.  Incrementing a reversed
// code is a carry from the top bit down.  Invariants of the walk:
//   - tables[0..level] are the open tables on the path of `code`; table k
//     starts at input bit k * root and was opened for the prefix
//     prefixes[k] (the low k * root bits of the codes it holds);
//   - a table that will hold a link has exactly the root width, so a link
//     always consumes root bits and the sub-table starts right after them;
//   - the first code that opens a table has zeros in all its bits past the
//     table's start (a new prefix in canonical order only begins after a
//     carry), which keeps every link index inside its parent.
// Missing codes of an incomplete code are filled in as "dummy" codes of the
// longest length whose entries are marked invalid, so every slot of every
// table is written.  The caller decides whether an incomplete code is
// acceptable.
//
// The memory a build requests through the stream's hooks, and how the
// tables lie in it, is described at tablesBuild.  Every block starts with
// a header chaining the blocks of one build, so the root pointer owns them
// all.  The fixed codes are built once per process into a static pool
// through an allocation hook that hands out pool bytes.
#include "decompress/decode_tables.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "decompress/decode_formats.h"

namespace plim {

namespace {

// Code decoders never need more levels open than there are code bits.
inline constexpr int LEVELS_MAX = static_cast<int>(CODE_BITS_MAX);

// Streams in which the builder counts and sorts the code lengths: enough
// to overlap the increments of a run of equal lengths.
inline constexpr std::uint32_t SORT_STREAMS = 4;

// The memory requests are counted in slots of this many bytes: a table of
// width w is requested as 2^w + 1 of them, the first holding the header.
inline constexpr std::uint32_t SLOT_BYTES = 16;

// The header at the start of every block: the next block of the build (in
// request order), and in the first block the sub-table base of the build's
// near links, in the others the width the block was requested for.
struct BlockHeader {
  BlockHeader* next;
  union {
    const unsigned char* sub_base;
    std::uintptr_t width;
  };
};
static_assert(sizeof(BlockHeader) <= SLOT_BYTES && SLOT_BYTES == TABLE_HEADER_BYTES);
// Where tablesSubBase looks for it.
static_assert(offsetof(BlockHeader, sub_base) == sizeof(void*));

alignas(SLOT_BYTES) unsigned char fixedTablePool[FIXED_POOL_BYTES];
const DecodeEntry* fixedLiteralTable = nullptr;
const DecodeEntry* fixedDistanceTable = nullptr;
std::uint32_t fixedLiteralBits = 0;
std::uint32_t fixedDistanceBits = 0;
std::uint32_t fixedPoolLeft = FIXED_POOL_BYTES;
std::atomic<std::uint32_t> fixedTablesReady{0};

// The platform's own once primitive rather than std::call_once, which would
// tie the library (and every C program linking it statically) to the C++
// runtime for this one call.
#if defined(_WIN32)
INIT_ONCE fixedOnce = INIT_ONCE_STATIC_INIT;
#else
pthread_once_t fixedOnce = PTHREAD_ONCE_INIT;
#endif

BlockHeader* headerOf(const DecodeEntry* table) {
  return reinterpret_cast<BlockHeader*>(
      const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(table)) - SLOT_BYTES);
}

DecodeEntry* tableOf(BlockHeader* block) {
  return reinterpret_cast<DecodeEntry*>(reinterpret_cast<unsigned char*>(block) + SLOT_BYTES);
}

// The width of the table opened at `start` for a code of length len with
// `remaining` codes of that length still to place: the smallest width the
// codes under this prefix fill, up to limit.  A code reaching past a full
// root width must leave this table through a link, and links consume
// exactly the root width, so such a table is given exactly that width.
std::uint32_t openedWidth(const std::uint32_t* counts, std::uint32_t len, std::uint32_t start,
                          std::uint32_t remaining, std::uint32_t max, std::uint32_t root) {
  const std::uint32_t limit = max - start < root ? max - start : root;
  std::uint32_t width = len - start;
  if (width > limit) width = limit;
  if ((1u << width) > remaining) {
    std::uint32_t spare = (1u << width) - remaining;
    if (width < limit) {
      for (;;) {
        ++width;
        if (width == limit) break;
        spare <<= 1;
        if (spare <= counts[start + width]) break;
        spare -= counts[start + width];
      }
    }
  }
  return width;
}

// The widths of the tables that the walk of tablesBuild opens for a root of
// `root` bits, in the order it opens them (the root first), passed to
// visit until it returns false.  The same walk, but over runs of codes
// instead of single codes: the codes of one length that share the prefix
// of the innermost open table are taken at once.  Codes are counted here
// in their plain (not bit-reversed) order, so a table's prefix is the top
// bits of the code.
template <typename Visit>
void tableWidths(const std::uint32_t* counts, std::uint32_t min, std::uint32_t max,
                 std::uint32_t root, Visit visit) {
  std::uint32_t prefixes[LEVELS_MAX];
  int level = -1;
  int start = -static_cast<int>(root);
  std::uint32_t code = 0;
  for (std::uint32_t len = min; len <= max; ++len) {
    if (len > min) code <<= 1;
    std::uint32_t remaining = counts[len];
    while (remaining > 0) {
      while (static_cast<int>(len) > start + static_cast<int>(root)) {
        ++level;
        start += static_cast<int>(root);
        const auto ustart = static_cast<std::uint32_t>(start);
        if (!visit(openedWidth(counts, len, ustart, remaining, max, root))) return;
        prefixes[level] = code >> (len - ustart);
      }
      std::uint32_t run = remaining;
      if (level > 0) {
        const std::uint32_t span = 1u << (len - static_cast<std::uint32_t>(start));
        const std::uint32_t left = span - (code & (span - 1));
        if (left < run) run = left;
      }
      code += run;
      remaining -= run;
      while (level > 0 && code >> (len - static_cast<std::uint32_t>(start)) != prefixes[level]) {
        --level;
        start -= static_cast<int>(root);
      }
    }
  }
}

// The root is built by doubling: while the codes of length len are
// written, only its first 1 << len slots are final, each code written once
// at its own slot; going to a longer length copies those slots up, which
// places every shorter code in all the slots that share its low bits.
// Slots of longer codes copy whatever they held and are written in their
// turn (a longer code's slot, or a link), so every slot ends right.
void rootFill(DecodeEntry* table, std::uint32_t* filled, std::uint32_t slots) noexcept {
  while (*filled < slots) {
    std::memcpy(static_cast<void*>(table + *filled), table, *filled * sizeof(DecodeEntry));
    *filled *= 2;
  }
}

void blocksRelease(BlockHeader* first, StreamRecord* stream) noexcept {
  // Reverse the chain, then release from its far end: newest block first.
  BlockHeader* previous = nullptr;
  BlockHeader* current = first;
  while (current != nullptr) {
    BlockHeader* next = current->next;
    current->next = previous;
    previous = current;
    current = next;
  }
  while (previous != nullptr) {
    BlockHeader* next = previous->next;
    stream->free_hook(stream->hook_context, previous);
    previous = next;
  }
}

}  // namespace

// The memory: the requests are those of one table per opened table of a
// walk at the requested root width (`planned`), each of 2^w + 1 slots of
// 16 bytes, in the order the walk opens them, so they do not depend on how
// the tables are laid out inside.  There the tables have 4-byte entries:
//   - near, at the widest root of planned + 2, + 1 or + 0 bits (capped by
//     the longest code) whose sub-tables fit one run: the root at the
//     start of the first block (2^(planned+2) entries take exactly its
//     2^planned slots past the header, a narrower root leaves room behind
//     it), and all sub-tables in one run, either behind the root or at the
//     start of a later block large enough, so that a link needs only a
//     byte offset from that run (its start is kept in the first header).
//     Each fit is checked before it is used: the run's bytes against the
//     room, and against the reach of a link's offset;
//   - far, when none fits (narrow planned roots, or many long codes spread
//     over many prefixes): the planned tables themselves, table k in
//     block k, each with room for its 2^w entries (4 bytes each) and a
//     pointer per slot (8 bytes each) past them, 12 of the 16 bytes per
//     slot requested for it: a link's sub-table pointer lives in its
//     parent's cell.
int tablesBuild(const std::uint32_t* lengths, std::uint32_t count, std::uint32_t simple_count,
                const std::uint32_t* base, const std::uint32_t* extra, DecodeEntry** table_out,
                std::uint32_t* root_bits, StreamRecord* stream) noexcept {
  // The symbols are counted and sorted in four streams, one for each
  // quarter of them, so that a run of equal lengths does not make every
  // count wait for the one before.
  const std::uint32_t quarter = count / SORT_STREAMS;
  std::uint32_t stream_counts[SORT_STREAMS][CODE_BITS_MAX + 1] = {};
  for (std::uint32_t i = 0; i < quarter; ++i) {
    for (std::uint32_t k = 0; k < SORT_STREAMS; ++k) ++stream_counts[k][lengths[k * quarter + i]];
  }
  for (std::uint32_t s = SORT_STREAMS * quarter; s < count; ++s) {
    ++stream_counts[SORT_STREAMS - 1][lengths[s]];
  }
  std::uint32_t counts[CODE_BITS_MAX + 1];
  for (std::uint32_t len = 0; len <= CODE_BITS_MAX; ++len) {
    counts[len] = 0;
    for (std::uint32_t k = 0; k < SORT_STREAMS; ++k) counts[len] += stream_counts[k][len];
  }
  if (counts[0] == count) {
    *table_out = nullptr;
    *root_bits = 0;
    return STATUS_OK;
  }

  std::uint32_t min = 1;
  while (counts[min] == 0) ++min;
  std::uint32_t max = CODE_BITS_MAX;
  while (counts[max] == 0) --max;
  std::uint32_t planned = *root_bits;
  if (planned < min) planned = min;
  if (planned > max) planned = max;
  *root_bits = planned;

  // Kraft: the codes of each length take slots of the code space; what is
  // left at the longest length are the missing codes.
  std::int32_t slots = std::int32_t{1} << min;
  for (std::uint32_t len = min; len < max; ++len) {
    slots -= static_cast<std::int32_t>(counts[len]);
    if (slots < 0) return STATUS_DATA_ERROR;
    slots *= 2;
  }
  slots -= static_cast<std::int32_t>(counts[max]);
  if (slots < 0) return STATUS_DATA_ERROR;
  const auto dummies = static_cast<std::uint32_t>(slots);

  // Symbols by length, then by symbol: the canonical order, with the
  // absent symbols after them all (never read).  Each stream's symbols of
  // one length follow those of the streams before it.
  std::uint32_t next[SORT_STREAMS][CODE_BITS_MAX + 1];
  std::uint32_t at = 0;
  auto place = [&](std::uint32_t len) {
    for (std::uint32_t k = 0; k < SORT_STREAMS; ++k) {
      next[k][len] = at;
      at += stream_counts[k][len];
    }
  };
  for (std::uint32_t len = 1; len <= CODE_BITS_MAX; ++len) place(len);
  place(0);
  std::uint16_t sorted[CODE_COUNT_MAX];
  for (std::uint32_t i = 0; i < quarter; ++i) {
    for (std::uint32_t k = 0; k < SORT_STREAMS; ++k) {
      const std::uint32_t sym = k * quarter + i;
      sorted[next[k][lengths[sym]]++] = static_cast<std::uint16_t>(sym);
    }
  }
  for (std::uint32_t sym = SORT_STREAMS * quarter; sym < count; ++sym) {
    sorted[next[SORT_STREAMS - 1][lengths[sym]]++] = static_cast<std::uint16_t>(sym);
  }
  const std::uint32_t sorted_count = count - counts[0];
  counts[max] += dummies;

  // The requests, in order; a failure releases what was granted.
  BlockHeader* first = nullptr;
  BlockHeader* last = nullptr;
  bool failed = false;
  tableWidths(counts, min, max, planned, [&](std::uint32_t width) {
    auto* block = static_cast<BlockHeader*>(
        stream->alloc_hook(stream->hook_context, (1u << width) + 1, SLOT_BYTES));
    if (block == nullptr) {
      failed = true;
      return false;
    }
    block->next = nullptr;
    block->width = width;
    if (last == nullptr) {
      first = block;
    } else {
      last->next = block;
    }
    last = block;
    return true;
  });
  if (failed) {
    blocksRelease(first, stream);
    *table_out = nullptr;
    return STATUS_MEMORY_ERROR;
  }

  // The widest root whose sub-tables fit one run: after the root in the
  // first block (2^planned slots of 16 bytes past its header), or in a
  // later block (2^w slots past its header), within the reach of a link's
  // offset.  A root of planned + 2 bits takes the whole first block.
  const std::uint32_t first_room = SLOT_BYTES << planned;
  std::uint32_t root = planned;
  const unsigned char* sub_base = nullptr;
  bool far_links = true;
  for (std::uint32_t wider = planned + 2 < max ? planned + 2 : max; wider >= planned; --wider) {
    std::uint32_t root_bytes = 0;
    std::uint32_t sub_bytes = 0;
    tableWidths(counts, min, max, wider, [&](std::uint32_t width) {
      if (root_bytes == 0) {
        root_bytes = sizeof(DecodeEntry) << width;
      } else {
        sub_bytes += sizeof(DecodeEntry) << width;
      }
      return sub_bytes <= PACKED_OFFSET_LIMIT;
    });
    if (sub_bytes > PACKED_OFFSET_LIMIT) continue;
    if (sub_bytes <= first_room - root_bytes) {
      sub_base = reinterpret_cast<const unsigned char*>(tableOf(first)) + root_bytes;
    } else {
      for (BlockHeader* block = first->next; block != nullptr; block = block->next) {
        if (sub_bytes <= SLOT_BYTES << block->width) {
          sub_base = reinterpret_cast<const unsigned char*>(tableOf(block));
          break;
        }
      }
      if (sub_base == nullptr) continue;
    }
    root = wider;
    far_links = false;
    break;
  }
  first->sub_base = sub_base;

  DecodeEntry* tables[LEVELS_MAX];
  std::uint32_t table_sizes[LEVELS_MAX];
  std::uint32_t prefixes[LEVELS_MAX];
  DecodeEntry* const root_table = tableOf(first);
  std::uint32_t root_filled = 1u << min;
  BlockHeader* far_block = first;
  auto* near_next = const_cast<unsigned char*>(sub_base);
  std::uint32_t code = 0;
  std::uint32_t next_sorted = 0;
  std::uint32_t last_symbol = 0;
  int level = -1;
  int start = -static_cast<int>(root);

  for (std::uint32_t len = min; len <= max; ++len) {
    for (std::uint32_t remaining = counts[len]; remaining > 0; --remaining) {
      while (static_cast<int>(len) > start + static_cast<int>(root)) {
        if (level == 0) rootFill(root_table, &root_filled, table_sizes[0]);
        ++level;
        start += static_cast<int>(root);
        const auto ustart = static_cast<std::uint32_t>(start);
        const std::uint32_t width = openedWidth(counts, len, ustart, remaining, max, root);
        DecodeEntry* table = root_table;
        if (level > 0) {
          std::uint32_t link = PACKED_SPECIAL | width << 8 | root;
          if (far_links) {
            far_block = far_block->next;
            table = tableOf(far_block);
            link |= PACKED_FAR;
            const std::uint32_t parent_size = table_sizes[level - 1];
            const std::uint32_t slot = code >> (ustart - root);
            std::memcpy(reinterpret_cast<unsigned char*>(tables[level - 1] + parent_size) +
                            slot * sizeof table,
                        &table, sizeof table);
          } else {
            table = reinterpret_cast<DecodeEntry*>(near_next);
            link |= PACKED_LINK | static_cast<std::uint32_t>(near_next - sub_base) << 16;
            near_next += sizeof(DecodeEntry) << width;
          }
          prefixes[level] = code & ((1u << ustart) - 1);
          tables[level - 1][code >> (ustart - root)].packed = link;
        } else {
          prefixes[0] = 0;
        }
        tables[level] = table;
        table_sizes[level] = 1u << width;
      }

      const auto ustart = static_cast<std::uint32_t>(start);
      const std::uint32_t used = len - ustart;
      std::uint32_t word;
      if (next_sorted >= sorted_count) {
        // A dummy code: an invalid entry, never followed as a code.  It
        // repeats the symbol written before it, which a code of a single
        // one-bit code (the only incomplete code accepted) decodes with.
        word = PACKED_SPECIAL | last_symbol << 16 | used;
      } else {
        const std::uint32_t s = sorted[next_sorted++];
        last_symbol = s < simple_count ? s : base[s - simple_count] & 0x1FFF;
        if (s < simple_count) {
          word = s < 256 ? PACKED_LITERAL | s << 16 | (used + PACKED_SHIFT) << 8 | used
                         : PACKED_SPECIAL | PACKED_END | s << 16 | used;
        } else {
          // The fixed code's lengths 286 and 287 carry an extra-bit count
          // that makes them invalid.
          const std::uint32_t extra_bits = extra[s - simple_count];
          word = extra_bits < 16 ? base[s - simple_count] << 16 | (used + PACKED_SHIFT) << 8 |
                                       (used + extra_bits)
                                 : PACKED_SPECIAL | used;
        }
      }

      DecodeEntry* table = tables[level];
      if (level == 0) {
        rootFill(table, &root_filled, 1u << len);
        table[code].packed = word;
      } else {
        const std::uint32_t step = 1u << (len - ustart);
        for (std::uint32_t index = code >> ustart; index < table_sizes[level]; index += step) {
          table[index].packed = word;
        }
      }

      // Next code in canonical order, bit-reversed: carry from the top bit.
      std::uint32_t bit = 1u << (len - 1);
      while (code & bit) {
        code ^= bit;
        bit >>= 1;
      }
      code |= bit;

      while (level > 0 && (code & ((1u << start) - 1)) != prefixes[level]) {
        --level;
        start -= static_cast<int>(root);
      }
    }
  }

  rootFill(root_table, &root_filled, table_sizes[0]);
  *table_out = root_table;
  *root_bits = root;
  return dummies != 0 && max != 1 ? STATUS_BUFFER_ERROR : STATUS_OK;
}

int tablesForLengthCodes(const std::uint32_t* lengths, std::uint32_t* root_bits,
                         DecodeEntry** table_out, StreamRecord* stream) noexcept {
  const int status = tablesBuild(lengths, 19, 19, nullptr, nullptr, table_out, root_bits, stream);
  if (status == STATUS_DATA_ERROR) {
    stream->message = "oversubscribed dynamic bit lengths tree";
    return STATUS_DATA_ERROR;
  }
  if (status == STATUS_BUFFER_ERROR || (status == STATUS_OK && *root_bits == 0)) {
    tablesFree(*table_out, stream);
    *table_out = nullptr;
    stream->message = "incomplete dynamic bit lengths tree";
    return STATUS_DATA_ERROR;
  }
  return status;
}

int tablesForDynamic(std::uint32_t literal_count, std::uint32_t distance_count,
                     const std::uint32_t* lengths, std::uint32_t* literal_bits,
                     std::uint32_t* distance_bits, DecodeEntry** literal_table_out,
                     DecodeEntry** distance_table_out, StreamRecord* stream) noexcept {
  int status = tablesBuild(lengths, literal_count, LENGTH_SYMBOL_FIRST, decodeLengthBase.data(),
                           decodeLengthExtra.data(), literal_table_out, literal_bits, stream);
  if (status != STATUS_OK || *literal_bits == 0) {
    if (status == STATUS_DATA_ERROR) {
      stream->message = "oversubscribed literal/length tree";
      return STATUS_DATA_ERROR;
    }
    if (status == STATUS_MEMORY_ERROR) return status;
    tablesFree(*literal_table_out, stream);
    *literal_table_out = nullptr;
    stream->message = "incomplete literal/length tree";
    return STATUS_DATA_ERROR;
  }

  status = tablesBuild(lengths + literal_count, distance_count, 0, decodeDistanceBase.data(),
                       decodeDistanceExtra.data(), distance_table_out, distance_bits, stream);
  if (status == STATUS_OK && (*distance_bits != 0 || literal_count <= LENGTH_SYMBOL_FIRST)) {
    return STATUS_OK;
  }
  if (status == STATUS_DATA_ERROR) {
    stream->message = "oversubscribed distance tree";
  } else if (status == STATUS_BUFFER_ERROR) {
    tablesFree(*distance_table_out, stream);
    stream->message = "incomplete distance tree";
    status = STATUS_DATA_ERROR;
  } else if (status == STATUS_OK) {
    stream->message = "empty distance tree with lengths";
    status = STATUS_DATA_ERROR;
  }
  *distance_table_out = nullptr;
  tablesFree(*literal_table_out, stream);
  *literal_table_out = nullptr;
  return status;
}

void* tablesPoolAlloc(void* context, std::uint32_t items, std::uint32_t size) noexcept {
  auto* left = static_cast<std::uint32_t*>(context);
  *left -= items * size;
  return &fixedTablePool[*left];
}

namespace {

void tablesBuildFixed() noexcept {
  std::uint32_t left = FIXED_POOL_BYTES;
  StreamRecord pool{};
  pool.alloc_hook = tablesPoolAlloc;
  pool.free_hook = nullptr;
  pool.hook_context = &left;

  DecodeEntry* literal = nullptr;
  fixedLiteralBits = 9;
  tablesBuild(decodeFixedLiteralLengths.data(), LITERAL_COUNT_FIXED, LENGTH_SYMBOL_FIRST,
              decodeLengthBase.data(), decodeLengthExtra.data(), &literal, &fixedLiteralBits,
              &pool);

  // 30 of the 32 five-bit codes: incomplete by design, and symbols 30 and 31
  // come out as invalid entries.
  std::array<std::uint32_t, DISTANCE_COUNT_FIXED> distance_lengths{};
  distance_lengths.fill(5);
  DecodeEntry* distance = nullptr;
  fixedDistanceBits = 5;
  tablesBuild(distance_lengths.data(), DISTANCE_COUNT_FIXED, 0, decodeDistanceBase.data(),
              decodeDistanceExtra.data(), &distance, &fixedDistanceBits, &pool);

  fixedLiteralTable = literal;
  fixedDistanceTable = distance;
  fixedPoolLeft = left;
  fixedTablesReady.store(1, std::memory_order_release);
}

#if defined(_WIN32)
BOOL CALLBACK tablesBuildFixedOnce(PINIT_ONCE, PVOID, PVOID*) noexcept {
  tablesBuildFixed();
  return TRUE;
}
#endif

}  // namespace

int tablesForFixed(std::uint32_t* literal_bits_out, std::uint32_t* distance_bits_out,
                   const DecodeEntry** literal_table_out,
                   const DecodeEntry** distance_table_out) noexcept {
  // The once primitive both serialises the first build and publishes the
  // finished tables to every thread that returns from it; the flag spares
  // later calls even that.
  if (fixedTablesReady.load(std::memory_order_acquire) == 0) {
#if defined(_WIN32)
    InitOnceExecuteOnce(&fixedOnce, tablesBuildFixedOnce, nullptr, nullptr);
#else
    pthread_once(&fixedOnce, tablesBuildFixed);
#endif
  }
  *literal_bits_out = fixedLiteralBits;
  *distance_bits_out = fixedDistanceBits;
  *literal_table_out = fixedLiteralTable;
  *distance_table_out = fixedDistanceTable;
  return STATUS_OK;
}

int tablesFree(const DecodeEntry* table, StreamRecord* stream) noexcept {
  if (table != nullptr) blocksRelease(headerOf(table), stream);
  return STATUS_OK;
}

bool tablesFixedReady() noexcept {
  return fixedTablesReady.load(std::memory_order_acquire) != 0;
}

std::uint32_t tablesFixedPoolLeft() noexcept {
  return fixedPoolLeft;
}

}  // namespace plim
