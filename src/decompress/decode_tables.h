// Decoding tables for canonical Huffman codes: what the table builder hands
// to the block decoder and the code decoder.
#pragma once

#include <cstdint>

#include "plim.h"

namespace plim {

// Kinds of table entry, read in this order: op 0 is a literal (or a
// code-length symbol); OP_HAS_BASE set is a base with op & 15 extra bits;
// OP_TERMINAL clear is a link to a sub-table of width op; OP_END_BLOCK set is
// the end-of-block symbol; anything else (OP_TERMINAL + OP_INVALID) is an
// invalid code.
inline constexpr std::uint8_t OP_LITERAL = 0;
inline constexpr std::uint8_t OP_HAS_BASE = 16;
inline constexpr std::uint8_t OP_END_BLOCK = 32;
inline constexpr std::uint8_t OP_TERMINAL = 64;
inline constexpr std::uint8_t OP_INVALID = 128;

// The same entry packed in one word for the fast path, so that a single
// load says whether the code is a literal, a base or something rarer, and
// how many bits it takes:
//   bits 0-5    bits to drop: the code's used_bits, plus its extra bits for
//               a base (at most 15 + 13); bits 6 and 7 stay clear, so the
//               low byte is a shift count as it stands
//   bits 8-15   used_bits + PACKED_SHIFT: where a base's extra bits start
//               in a bit buffer kept PACKED_SHIFT bits up (fast_decoder.cpp)
//   bits 16-30  the literal or the base; for a link, bits 16-28 hold
//               PACKED_LINK_MASK: the sub-table's index mask shifted up by
//               PACKED_SHIFT (sub-tables are at most 9 bits wide), so the
//               fast path follows a link without reading op
//   bit 29      PACKED_LINK, with PACKED_SPECIAL: the entry is a link
//   bit 30      PACKED_LITERAL (literal/length codes only: their values
//               stay below it)
//   bit 31      PACKED_SPECIAL: a link, the end of the block or an invalid
//               code, which op tells apart (and PACKED_LINK)
inline constexpr std::uint32_t PACKED_SHIFT = 4;
inline constexpr std::uint32_t PACKED_LINK_MASK = 0x1FFFu << 16;
inline constexpr std::uint32_t PACKED_LINK = 1u << 29;
inline constexpr std::uint32_t PACKED_LITERAL = 1u << 30;
inline constexpr std::uint32_t PACKED_SPECIAL = 1u << 31;

// One entry of a decoding table.  used_bits counts from the first bit that
// indexes the table holding the entry.  A link entry keeps the sub-table in
// link; every other entry keeps its literal, symbol or base in value.  An
// entry for a slot no code reaches copies the words from the entry written
// before it in the same build, and is never followed.  packed says the same
// as op, used_bits and value (above).
struct DecodeEntry {
  std::uint32_t packed;
  std::uint8_t op;
  std::uint8_t used_bits;
  std::uint16_t value;
  const DecodeEntry* link;
};
static_assert(sizeof(DecodeEntry) == 16 || sizeof(void*) != 8,
              "the tables' memory requests keep their size");

// Storage of the fixed tables: the literal/length root (128 entries and its
// header), 76 one-bit and 28 two-bit sub-tables with their headers, and the
// 32-entry distance root with its header.
inline constexpr std::uint32_t FIXED_POOL_ENTRIES = 530;

// Builds the tables of one code.  lengths holds count code lengths (0: the
// symbol is absent); symbols below simple_count stand for themselves, the
// others take base and extra at symbol - simple_count.  *root_bits is the
// wanted root width on entry and the width used on return (written even on
// failure).  Returns STATUS_OK, STATUS_DATA_ERROR (over-subscribed: nothing
// allocated), STATUS_BUFFER_ERROR (incomplete: tables built, the caller
// frees them) or STATUS_MEMORY_ERROR (nothing left allocated).  All lengths
// zero gives STATUS_OK with a null table and width 0.
int tablesBuild(const std::uint32_t* lengths, std::uint32_t count, std::uint32_t simple_count,
                const std::uint32_t* base, const std::uint32_t* extra, DecodeEntry** table_out,
                std::uint32_t* root_bits, StreamRecord* stream) noexcept;

// The code-length code of a dynamic header: 19 lengths in symbol order.
// STATUS_OK, STATUS_DATA_ERROR with message set, or STATUS_MEMORY_ERROR.
int tablesForLengthCodes(const std::uint32_t* lengths, std::uint32_t* root_bits,
                         DecodeEntry** table_out, StreamRecord* stream) noexcept;

// The literal/length and distance codes of a dynamic block; lengths holds
// literal_count lengths and then distance_count.  Results as
// tablesForLengthCodes; on failure nothing is left allocated.
int tablesForDynamic(std::uint32_t literal_count, std::uint32_t distance_count,
                     const std::uint32_t* lengths, std::uint32_t* literal_bits,
                     std::uint32_t* distance_bits, DecodeEntry** literal_table_out,
                     DecodeEntry** distance_table_out, StreamRecord* stream) noexcept;

// The shared tables of the fixed codes, built on the first call in the
// process (safely when threads make that call at the same moment) and never
// freed.  Always STATUS_OK.
int tablesForFixed(std::uint32_t* literal_bits_out, std::uint32_t* distance_bits_out,
                   const DecodeEntry** literal_table_out,
                   const DecodeEntry** distance_table_out) noexcept;

// Releases every table of one build, newest first; null releases nothing.
int tablesFree(const DecodeEntry* table, StreamRecord* stream) noexcept;

// The allocation hook of the fixed build: hands out pool entries from the
// top down; context points at the count of entries still free.
void* tablesPoolAlloc(void* context, std::uint32_t items, std::uint32_t size) noexcept;

// For tests: whether the fixed tables exist yet, and how many pool entries
// their build left free (0 once built).
bool tablesFixedReady() noexcept;
std::uint32_t tablesFixedPoolLeft() noexcept;

}  // namespace plim
