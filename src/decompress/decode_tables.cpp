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
// lookup and the tables stay small: 9 bits for dynamic literal/length codes,
// 6 for distances, 7 for the code-length code, 7 and 5 for the fixed codes.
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
// Each table is one allocation through the stream's hooks, preceded by a
// header entry whose link chains the tables of one build, so the root
// pointer owns them all.  The fixed codes are built once per process into a
// static pool through an allocation hook that hands out pool entries.
#include "decompress/decode_tables.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "decompress/decode_formats.h"

namespace plim {

namespace {

// Code decoders never need more levels open than there are code bits.
inline constexpr int LEVELS_MAX = static_cast<int>(CODE_BITS_MAX);

DecodeEntry fixedTablePool[FIXED_POOL_ENTRIES];
const DecodeEntry* fixedLiteralTable = nullptr;
const DecodeEntry* fixedDistanceTable = nullptr;
std::uint32_t fixedLiteralBits = 0;
std::uint32_t fixedDistanceBits = 0;
std::uint32_t fixedPoolLeft = FIXED_POOL_ENTRIES;
std::atomic<std::uint32_t> fixedTablesReady{0};

// The platform's own once primitive rather than std::call_once, which would
// tie the library (and every C program linking it statically) to the C++
// runtime for this one call.
#if defined(_WIN32)
INIT_ONCE fixedOnce = INIT_ONCE_STATIC_INIT;
#else
pthread_once_t fixedOnce = PTHREAD_ONCE_INIT;
#endif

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

}  // namespace

int tablesBuild(const std::uint32_t* lengths, std::uint32_t count, std::uint32_t simple_count,
                const std::uint32_t* base, const std::uint32_t* extra, DecodeEntry** table_out,
                std::uint32_t* root_bits, StreamRecord* stream) noexcept {
  std::uint32_t counts[CODE_BITS_MAX + 1] = {};
  for (std::uint32_t s = 0; s < count; ++s) ++counts[lengths[s]];
  if (counts[0] == count) {
    *table_out = nullptr;
    *root_bits = 0;
    return STATUS_OK;
  }

  std::uint32_t min = 1;
  while (counts[min] == 0) ++min;
  std::uint32_t max = CODE_BITS_MAX;
  while (counts[max] == 0) --max;
  std::uint32_t root = *root_bits;
  if (root < min) root = min;
  if (root > max) root = max;
  *root_bits = root;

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

  // Symbols by length, then by symbol: the canonical order.
  std::uint32_t offsets[CODE_BITS_MAX + 2];
  offsets[1] = 0;
  for (std::uint32_t len = 1; len <= CODE_BITS_MAX; ++len) {
    offsets[len + 1] = offsets[len] + counts[len];
  }
  std::uint16_t sorted[CODE_COUNT_MAX];
  for (std::uint32_t s = 0; s < count; ++s) {
    if (lengths[s] != 0) sorted[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }
  const std::uint32_t sorted_count = count - counts[0];
  counts[max] += dummies;

  DecodeEntry* tables[LEVELS_MAX];
  std::uint32_t table_sizes[LEVELS_MAX];
  std::uint32_t prefixes[LEVELS_MAX];
  DecodeEntry* root_table = nullptr;
  std::uint32_t root_filled = 0;
  DecodeEntry* last_header = nullptr;
  DecodeEntry work{};
  std::uint32_t code = 0;
  std::uint32_t next_sorted = 0;
  int level = -1;
  int start = -static_cast<int>(root);

  for (std::uint32_t len = min; len <= max; ++len) {
    for (std::uint32_t remaining = counts[len]; remaining > 0; --remaining) {
      while (static_cast<int>(len) > start + static_cast<int>(root)) {
        if (level == 0) rootFill(root_table, &root_filled, table_sizes[0]);
        ++level;
        start += static_cast<int>(root);
        const std::uint32_t ustart = static_cast<std::uint32_t>(start);
        const std::uint32_t limit = max - ustart < root ? max - ustart : root;
        // The smallest width the codes under this prefix fill, up to limit.
        // A code reaching past a full root width must leave this table
        // through a link, and links consume exactly the root width, so such
        // a table is given exactly that width.
        std::uint32_t width = len - ustart;
        if (width > limit) width = limit;
        if ((1u << width) > remaining) {
          std::uint32_t spare = (1u << width) - remaining;
          if (width < limit) {
            for (;;) {
              ++width;
              if (width == limit) break;
              spare <<= 1;
              if (spare <= counts[ustart + width]) break;
              spare -= counts[ustart + width];
            }
          }
        }

        const std::uint32_t size = 1u << width;
        auto* block = static_cast<DecodeEntry*>(
            stream->alloc_hook(stream->hook_context, size + 1, sizeof(DecodeEntry)));
        if (block == nullptr) {
          if (root_table != nullptr) tablesFree(root_table, stream);
          *table_out = nullptr;
          return STATUS_MEMORY_ERROR;
        }
        block[0] = DecodeEntry{};
        DecodeEntry* table = block + 1;
        if (last_header == nullptr) {
          root_table = table;
          root_filled = 1u << min;
          *table_out = table;
        } else {
          last_header->link = table;
        }
        last_header = block;
        tables[level] = table;
        table_sizes[level] = size;

        if (level > 0) {
          prefixes[level] = code & ((1u << ustart) - 1);
          work.op = static_cast<std::uint8_t>(width);
          work.used_bits = static_cast<std::uint8_t>(root);
          work.link = table;
          work.packed = PACKED_SPECIAL | PACKED_LINK | ((1u << width) - 1) << (16 + PACKED_SHIFT) |
                        (root + PACKED_SHIFT) << 8 | root;
          tables[level - 1][code >> (ustart - root)] = work;
        } else {
          prefixes[0] = 0;
        }
      }

      const std::uint32_t ustart = static_cast<std::uint32_t>(start);
      const std::uint32_t used = len - ustart;
      work.used_bits = static_cast<std::uint8_t>(used);
      if (next_sorted >= sorted_count) {
        // A dummy code: keeps the previous entry's words, never followed.
        work.op = OP_TERMINAL + OP_INVALID;
        work.packed = PACKED_SPECIAL | (used + PACKED_SHIFT) << 8 | used;
      } else {
        const std::uint32_t s = sorted[next_sorted++];
        if (s < simple_count) {
          work.op = s < 256 ? OP_LITERAL : OP_TERMINAL + OP_END_BLOCK;
          work.value = static_cast<std::uint16_t>(s);
          work.packed = (s < 256 ? PACKED_LITERAL : PACKED_SPECIAL) | s << 16 |
                        (used + PACKED_SHIFT) << 8 | used;
        } else {
          const std::uint32_t extra_bits = extra[s - simple_count];
          work.op = static_cast<std::uint8_t>(extra_bits + OP_TERMINAL + OP_HAS_BASE);
          work.value = static_cast<std::uint16_t>(base[s - simple_count]);
          // The fixed code's lengths 286 and 287 carry an extra-bit count
          // that makes them invalid: their packed word says so too.
          work.packed = work.op & OP_HAS_BASE ? base[s - simple_count] << 16 |
                                                    (used + PACKED_SHIFT) << 8 | (used + extra_bits)
                                              : PACKED_SPECIAL | (used + PACKED_SHIFT) << 8 | used;
        }
      }

      DecodeEntry* table = tables[level];
      if (level == 0) {
        rootFill(table, &root_filled, 1u << len);
        table[code] = work;
      } else {
        const std::uint32_t step = 1u << (len - ustart);
        for (std::uint32_t index = code >> ustart; index < table_sizes[level]; index += step) {
          table[index] = work;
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

void* tablesPoolAlloc(void* context, std::uint32_t items, std::uint32_t) noexcept {
  auto* left = static_cast<std::uint32_t*>(context);
  *left -= items;
  return &fixedTablePool[*left];
}

namespace {

void tablesBuildFixed() noexcept {
  std::uint32_t left = FIXED_POOL_ENTRIES;
  StreamRecord pool{};
  pool.alloc_hook = tablesPoolAlloc;
  pool.free_hook = nullptr;
  pool.hook_context = &left;

  DecodeEntry* literal = nullptr;
  fixedLiteralBits = 7;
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
  // Reverse the chain, then release from its far end: newest table first.
  DecodeEntry* previous = nullptr;
  auto* current = const_cast<DecodeEntry*>(table);
  while (current != nullptr) {
    DecodeEntry* header = current - 1;
    auto* next = const_cast<DecodeEntry*>(header->link);
    header->link = previous;
    previous = current;
    current = next;
  }
  while (previous != nullptr) {
    DecodeEntry* header = previous - 1;
    auto* next = const_cast<DecodeEntry*>(header->link);
    stream->free_hook(stream->hook_context, header);
    previous = next;
  }
  return STATUS_OK;
}

bool tablesFixedReady() noexcept {
  return fixedTablesReady.load(std::memory_order_acquire) != 0;
}

std::uint32_t tablesFixedPoolLeft() noexcept {
  return fixedPoolLeft;
}

}  // namespace plim
