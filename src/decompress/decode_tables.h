// Decoding tables for canonical Huffman codes: what the table builder hands
// to the block decoder and the code decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/compiler.h"
#include "plim.h"

namespace plim {

// One entry of a decoding table: a single 32-bit word, so that one load
// says what the code is and how many bits it takes.  used_bits counts from
// the first bit that indexes the table holding the entry.
//   bits 0-5    bits to drop: used_bits, plus the extra bits for a base (at
//               most 15 + 13); bits 6 and 7 stay clear, so the low byte is
//               a shift count as it stands
//   literals and bases (PACKED_SPECIAL clear):
//     bits 8-15   used_bits + PACKED_SHIFT: where a base's extra bits start
//                 in a bit buffer kept PACKED_SHIFT bits up (fast_decoder.cpp)
//     bits 16-30  the literal or the base
//     bit 30      PACKED_LITERAL (literal/length codes only: their values
//                 stay below it)
//   everything else (PACKED_SPECIAL set; bits to drop are used_bits):
//     bits 8-11   a link's sub-table width
//     bit 12      PACKED_FAR: a link through the parent's pointer cells
//     bit 13      PACKED_END: the end of the block (its symbol in 16-28)
//     bits 16-28  a near link's sub-table, as a byte offset from the
//                 build's sub-table base (tablesSubBase)
//     bit 29      PACKED_LINK: a near link
//   and a special entry with none of these flags is an invalid code.
// An entry for a slot no code reaches is never followed.
struct DecodeEntry {
  std::uint32_t packed;
};
static_assert(sizeof(DecodeEntry) == 4);

inline constexpr std::uint32_t PACKED_SHIFT = 2;
inline constexpr std::uint32_t PACKED_FAR = 1u << 12;
inline constexpr std::uint32_t PACKED_END = 1u << 13;
inline constexpr std::uint32_t PACKED_LINK = 1u << 29;
inline constexpr std::uint32_t PACKED_LITERAL = 1u << 30;
inline constexpr std::uint32_t PACKED_SPECIAL = 1u << 31;
// The reach of a near link's byte offset: its 13 bits.
inline constexpr std::uint32_t PACKED_OFFSET_LIMIT = 1u << 13;
static_assert(sizeof(DecodeEntry) == std::size_t{1} << PACKED_SHIFT);

PLIM_FORCE_INLINE std::uint32_t entryUsedBits(std::uint32_t e) {
  return e & PACKED_SPECIAL ? e & 63 : ((e >> 8) & 31) - PACKED_SHIFT;
}
// A base's extra-bit count.
PLIM_FORCE_INLINE std::uint32_t entryExtraBits(std::uint32_t e) {
  return (e & 63) - (((e >> 8) & 31) - PACKED_SHIFT);
}
// A literal or symbol (also an end-of-block entry's, and the one an
// unused slot repeats), and a base.
PLIM_FORCE_INLINE std::uint32_t entrySymbol(std::uint32_t e) {
  return (e >> 16) & 0x1FFF;
}
PLIM_FORCE_INLINE std::uint32_t entryBase(std::uint32_t e) {
  return (e >> 16) & 0x7FFF;
}
PLIM_FORCE_INLINE bool entryIsLink(std::uint32_t e) {
  return (e & PACKED_SPECIAL) && (e & (PACKED_LINK | PACKED_FAR));
}
PLIM_FORCE_INLINE std::uint32_t entryLinkWidth(std::uint32_t e) {
  return (e >> 8) & 15;
}

// Every block of tables starts with a header of this many bytes (one slot,
// see decode_tables.cpp): the link to the build's next block, then, in the
// root's block, where the build's near sub-tables begin.
inline constexpr std::size_t TABLE_HEADER_BYTES = 16;

// Where the near sub-tables of the build whose root is `root` begin: kept
// in the root's header, one pointer in.  Just before the root only where
// pointers take 8 bytes; with 4-byte pointers the header's last 8 bytes
// are padding.
PLIM_FORCE_INLINE const unsigned char* tablesSubBase(const DecodeEntry* root) {
  const unsigned char* base;
  std::memcpy(&base,
              reinterpret_cast<const unsigned char*>(root) - TABLE_HEADER_BYTES + sizeof(void*),
              sizeof base);
  return base;
}

// The sub-table that the link at table[slot] leads to; table has width
// `width` and belongs to the build whose root is `root`.  A far link's
// sub-table pointer sits in the cells past the end of its parent, one
// per slot.
PLIM_FORCE_INLINE const DecodeEntry* tablesLinked(const DecodeEntry* root, const DecodeEntry* table,
                                                  std::uint32_t width, std::uint32_t slot) {
  const std::uint32_t e = table[slot].packed;
  if (e & PACKED_LINK) {
    return reinterpret_cast<const DecodeEntry*>(tablesSubBase(root) + ((e >> 16) & 0x1FFF));
  }
  const DecodeEntry* sub;
  std::memcpy(
      &sub,
      reinterpret_cast<const unsigned char*>(table + (std::size_t{1} << width)) + slot * sizeof sub,
      sizeof sub);
  return sub;
}

// Storage of the fixed tables in bytes: the literal/length root of 9 bits
// and the distance root of 5 bits, each in the block the builder requests
// for it (an entry of 16 bytes per slot and one more).
inline constexpr std::uint32_t FIXED_POOL_BYTES = ((1u << 9) + 1 + (1u << 5) + 1) * 16;

// Builds the tables of one code.  lengths holds count code lengths (0: the
// symbol is absent); symbols below simple_count stand for themselves, the
// others take base and extra at symbol - simple_count.  *root_bits is the
// planned root width on entry, which fixes the memory requested (one block
// per table of a build at that width, as decode_tables.cpp describes), and
// the width used on return: up to two bits wider where the tables fit that
// memory so (written even on failure, then the planned width clamped to
// the code lengths).  Returns STATUS_OK, STATUS_DATA_ERROR
// (over-subscribed: nothing allocated), STATUS_BUFFER_ERROR (incomplete:
// tables built, the caller frees them) or STATUS_MEMORY_ERROR (nothing left
// allocated).  All lengths zero gives STATUS_OK with a null table and
// width 0.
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

// The allocation hook of the fixed build: hands out pool bytes from the
// top down; context points at the count of bytes still free.
void* tablesPoolAlloc(void* context, std::uint32_t items, std::uint32_t size) noexcept;

// For tests: whether the fixed tables exist yet, and how many pool bytes
// their build left free (0 once built).
bool tablesFixedReady() noexcept;
std::uint32_t tablesFixedPoolLeft() noexcept;

}  // namespace plim
