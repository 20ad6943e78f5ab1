// The block encoder.
//
// The strategies hand every literal and match to encoderTally, which stores
// it in the symbol buffers (one byte and one 16-bit distance per symbol) and
// counts it in the literal/length and distance trees.  When the tally asks
// for it, or a flush demands it, encoderFlushBlock builds the block's codes,
// compares what the block costs stored, with the fixed codes and with its
// own codes, and writes the cheapest form into pending_buffer:
//
//   - stored when its bytes are still in the window and LEN, NLEN and the
//     bytes (stored_len + 4) are no more than the best coded size; ties go
//     to stored;
//   - fixed codes when they are no larger than the block's own codes; ties
//     go to fixed;
//   - dynamic codes otherwise.
//
// Sizes are compared in whole bytes with the 3 header bits included.  A
// block holds at most literal_capacity - 1 symbols, and a symbol costs at
// most 31 bits with the fixed codes (8 + 5 for the length, 5 + 13 for the
// distance), so whichever form is chosen fits pending_buffer's
// 4 * literal_capacity bytes, which are empty when a block starts.  The
// symbol buffers have storage of their own, so that writing a block's
// output cannot overwrite symbols still to be read.
//
// Block statistics (tree counts, symbol_count, match_count, optimal_bits,
// static_bits) live from one encoderResetBlock to the next.  The bit
// accumulator, last_eob_bits and compressed_bits carry over from block to
// block; only encoderInit clears them.
#include "compress/block_encoder.h"

#include "compress/bit_writer.h"
#include "compress/huffman_trees.h"

namespace plim {

void encoderInit(CompressorState& s) {
  s.compressed_bits = 0;
  s.literal_desc = {s.literal_tree, 0, &literalStaticInfo};
  s.distance_desc = {s.distance_tree, 0, &distanceStaticInfo};
  s.lengths_desc = {s.lengths_tree, 0, &lengthsStaticInfo};
  s.bit_buffer = 0;
  s.bit_count = 0;
  s.last_eob_bits = 8;
  encoderResetBlock(s);
}

void encoderResetBlock(CompressorState& s) {
  for (int n = 0; n < LITERAL_SYMBOLS; ++n) s.literal_tree[n].count = 0;
  for (int n = 0; n < DISTANCE_SYMBOLS; ++n) s.distance_tree[n].count = 0;
  for (int n = 0; n < LENGTHS_SYMBOLS; ++n) s.lengths_tree[n].count = 0;
  s.literal_tree[END_OF_BLOCK].count = 1;
  s.optimal_bits = 0;
  s.static_bits = 0;
  s.symbol_count = 0;
  s.match_count = 0;
}

bool encoderTallyEstimate(CompressorState& s, unsigned position) {
  std::uint32_t out = s.symbol_count * 8u;
  for (int c = 0; c < DISTANCE_SYMBOLS; ++c) {
    out += s.distance_tree[c].count * (5u + distanceExtraBits[c]);
  }
  out >>= 3;
  const std::uint32_t in = position - static_cast<std::uint32_t>(s.block_origin);
  return s.match_count < s.symbol_count / 2 && out < in / 2;
}

void encoderDetectDataKind(CompressorState& s) {
  std::uint32_t binary = 0, text = 0;
  for (int n = 0; n < 7; ++n) binary += s.literal_tree[n].count;
  for (int n = 7; n < 128; ++n) text += s.literal_tree[n].count;
  for (int n = 128; n < 256; ++n) binary += s.literal_tree[n].count;
  s.stream->data_kind = binary <= (text >> 2) ? DATA_TEXT : DATA_BINARY;
}

namespace {

// The symbols one at a time through the bit sink: for blocks too small to
// pay for the tables of the fast writer, or too near the end of
// pending_buffer for its wide stores.
void writeSymbolsSimple(CompressorState& s, const TreeNode* ltree, const TreeNode* dtree) {
  BitSink sink(s);
  const unsigned char* literals = s.literal_buffer;
  const std::uint16_t* distances = s.distance_buffer;
  const unsigned count = s.symbol_count;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned lc = literals[i];
    const unsigned distance = distances[i];
    if (distance == 0) {
      sink.put(ltree[lc]);
      continue;
    }
    // A code and its extra bits go out in one put.
    const unsigned c = lengthCodeMap[lc];
    const TreeNode& length_symbol = ltree[END_OF_BLOCK + 1 + c];
    sink.put(length_symbol.code | (lengthExtraValue[lc] << length_symbol.bits),
             length_symbol.bits + lengthExtraBits[c]);
    const unsigned d = distance - 1;
    const unsigned dc = distanceCode(d);
    const TreeNode& distance_symbol = dtree[dc];
    sink.put(distance_symbol.code | ((d - distanceBase[dc]) << distance_symbol.bits),
             distance_symbol.bits + distanceExtraBits[dc]);
  }
  sink.put(ltree[END_OF_BLOCK]);
  sink.commit(s);
}

// Below this many symbols the simple writer is used.
inline constexpr unsigned FAST_WRITER_SYMBOLS = 256;

// The fast writer: one table entry per literal or match length (its code
// and, for a length, its extra bits, ready to send), one per distance
// slot, and one write of up to 48 bits per symbol without a branch: the
// accumulator is stored whole and advanced by the bytes it completed, so
// at most 7 bits stay held (lowest byte first on any host, as the bit
// order demands).  Each symbol stores 8 bytes at the output
// cursor, so the block's output must end at least 8 bytes before the end
// of pending_buffer.
//
// A distance D goes to slot D when D <= 257 (one distance per slot) and
// to slot 256 + ((D - 1) >> 7) above (128 distances per slot, all of one
// code; the first, 258, has one fewer); a literal, whose distance is 0,
// goes to slot 0.  Within a slot
// the code and its extra bits are (D << shift) + base, with base folding
// in the code and minus the code's first distance, so one shift and one
// add give them for every slot alike; slot 0 gives nothing, and points
// the symbol at the literal half of the length table.
struct DistanceSlot {
  std::uint32_t base;  // modulo 2^32: the sum is below 2^28
  std::uint32_t shift;
  std::uint32_t bits;     // the code and its extra bits
  std::uint32_t lengths;  // where the symbol's entry lies: 0 literal, 256 length
};

inline constexpr unsigned DISTANCE_SLOTS = 512;

// min(D, 256 + ((D - 1) >> 7)), which compilers make a conditional move.
PLIM_FORCE_INLINE unsigned distanceSlot(unsigned distance) {
  const unsigned far = 256 + ((distance - 1) >> 7);
  return distance < far ? distance : far;
}

void writeSymbolsFast(CompressorState& s, const TreeNode* ltree, const TreeNode* dtree) {
  // Entries: value in the low 24 bits, bit count above.  A symbol the
  // block does not use may hold anything in its bits field (what the tree
  // builder left there); its entry is never read, and the shifts are
  // masked so that building it is harmless.
  std::uint32_t codes[512];
  for (unsigned lc = 0; lc < 256; ++lc) {
    codes[lc] = ltree[lc].code | std::uint32_t{ltree[lc].bits} << 24;
    const unsigned c = lengthCodeMap[lc];
    const TreeNode& node = ltree[END_OF_BLOCK + 1 + c];
    codes[256 + lc] = (node.code | std::uint32_t{lengthExtraValue[lc]} << (node.bits & 15)) |
                      std::uint32_t(node.bits + lengthExtraBits[c]) << 24;
  }
  DistanceSlot slots[DISTANCE_SLOTS];
  slots[0] = {0, 0, 0, 0};
  auto fill = [&](unsigned slot, unsigned dc) {
    const TreeNode& node = dtree[dc];
    const unsigned shift = node.bits & 15;
    const std::uint32_t first = distanceBase[dc] + 1u;
    slots[slot] = {node.code - (first << shift), shift,
                   static_cast<std::uint32_t>(node.bits + distanceExtraBits[dc]), 256};
  };
  for (unsigned slot = 1; slot <= 257; ++slot) fill(slot, distanceCodeMap[slot - 1]);
  for (unsigned slot = 258; slot < DISTANCE_SLOTS; ++slot) fill(slot, distanceCodeMap[slot]);
  std::uint64_t buffer = s.bit_buffer;
  unsigned count = static_cast<unsigned>(s.bit_count);
  unsigned char* out = s.pending_buffer + s.pending_count;
  unsigned char* const begin = out;
  auto drain = [&] {
    store64Little(out, buffer);
    out += count >> 3;
    buffer >>= count & 56;
    count &= 7;
  };
  drain();
  const unsigned char* literals = s.literal_buffer;
  const std::uint16_t* distances = s.distance_buffer;
  const unsigned n = s.symbol_count;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned distance = distances[i];
    const DistanceSlot& slot = slots[distanceSlot(distance)];
    const std::uint32_t entry = codes[literals[i] + slot.lengths];
    const unsigned bits = entry >> 24;
    const std::uint64_t dvalue = slot.base + (distance << slot.shift);
    const std::uint64_t value = (entry & 0xFFFFFF) | (dvalue << bits);
    buffer |= value << count;
    count += bits + slot.bits;
    store64Little(out, buffer);
    out += count >> 3;
    buffer >>= count & 56;
    count &= 7;
  }
  buffer |= std::uint64_t{ltree[END_OF_BLOCK].code} << count;
  count += ltree[END_OF_BLOCK].bits;
  drain();
  // Settle as a writer that spills two bytes at a time would have: it
  // holds 1 to 16 bits, as many as the bits since its last empty state
  // leave over 16-bit words.  The bits held on entry and those written
  // since are `total`; whole bytes beyond that many go back into the
  // accumulator (at most two).
  const std::uint64_t total = static_cast<std::uint64_t>(out - begin) * 8 + count;
  const unsigned held = static_cast<unsigned>((total - 1) % 16) + 1;
  for (unsigned k = (held - count) / 8; k != 0; --k) buffer = buffer << 8 | *--out;
  s.bit_buffer = buffer;
  s.bit_count = static_cast<int>(held);
  s.pending_count = static_cast<int>(out - s.pending_buffer);
}

}  // namespace

void encoderWriteSymbols(CompressorState& s, const TreeNode* ltree, const TreeNode* dtree) {
  // The block's symbols take no more bits than its cheaper coded estimate
  // allows; room for that, the bits held and 8 bytes of overrun.
  const std::uint32_t bound = s.static_bits > s.optimal_bits ? s.static_bits : s.optimal_bits;
  const std::uint64_t need = static_cast<std::uint64_t>(s.pending_count) + 16 +
                             (static_cast<std::uint64_t>(bound) + 64) / 8;
  if (s.symbol_count >= FAST_WRITER_SYMBOLS && need <= 4ull * s.literal_capacity) {
    writeSymbolsFast(s, ltree, dtree);
  } else {
    writeSymbolsSimple(s, ltree, dtree);
  }
  s.last_eob_bits = ltree[END_OF_BLOCK].bits;
}

void encoderStoredBlock(CompressorState& s, const unsigned char* bytes, std::uint32_t length,
                        bool last) {
  bitsPut(s, last ? 1u : 0u, 3);
  s.compressed_bits = (s.compressed_bits + 3 + 7) & ~7u;
  s.compressed_bits += (length + 4) << 3;
  bitsCopyStored(s, bytes, length, true);
}

void encoderAlign(CompressorState& s) {
  for (int k = 0; k < 2; ++k) {
    bitsPut(s, 2, 3);
    bitsPut(s, staticLiteralTree[END_OF_BLOCK].code, staticLiteralTree[END_OF_BLOCK].bits);
    s.compressed_bits += 10;
    bitsFlush(s);
    // A decoder may need the 7 bits of the next block header and end of
    // block to see this end of block; a second empty block provides them
    // when the last real end of block was short.
    if (k == 0 && 1 + s.last_eob_bits + 10 - s.bit_count >= 9) break;
  }
  s.last_eob_bits = 7;
}

std::uint32_t encoderFlushBlock(CompressorState& s, const unsigned char* bytes,
                                std::uint32_t stored_len, bool last) {
  std::uint32_t opt_bytes, static_bytes;
  int max_index = 0;
  if (s.level > 0) {
    if (s.stream->data_kind == DATA_UNKNOWN) encoderDetectDataKind(s);
    treeBuild(s, s.literal_desc);
    treeBuild(s, s.distance_desc);
    max_index = treeBuildLengthCodes(s);
    opt_bytes = (s.optimal_bits + 3 + 7) >> 3;
    static_bytes = (s.static_bits + 3 + 7) >> 3;
    if (static_bytes <= opt_bytes) opt_bytes = static_bytes;
  } else {
    opt_bytes = static_bytes = stored_len + 5;
  }

  const unsigned last_bit = last ? 1u : 0u;
  if (stored_len + 4 <= opt_bytes && bytes != nullptr) {
    encoderStoredBlock(s, bytes, stored_len, last);
  } else if (static_bytes == opt_bytes) {
    bitsPut(s, 2 + last_bit, 3);
    encoderWriteSymbols(s, staticLiteralTree.data(), staticDistanceTree.data());
    s.compressed_bits += 3 + s.static_bits;
  } else {
    bitsPut(s, 4 + last_bit, 3);
    treeSendAll(s, s.literal_desc.last_code + 1, s.distance_desc.last_code + 1, max_index + 1);
    encoderWriteSymbols(s, s.literal_tree, s.distance_tree);
    s.compressed_bits += 3 + s.optimal_bits;
  }
  encoderResetBlock(s);
  if (last) {
    bitsWindup(s);
    s.compressed_bits += 7;
  } else {
    bitsSettle(s);
  }
  return s.compressed_bits >> 3;
}

}  // namespace plim
