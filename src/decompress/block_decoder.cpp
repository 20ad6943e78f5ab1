// The block decoder: the sequence of DEFLATE blocks (RFC 1951, 3.2.3 to
// 3.2.7), one state machine over block headers, stored blocks and dynamic
// headers, with a code decoder (code_decoder.cpp) for the Huffman-coded body
// of each fixed or dynamic block.
//
// Like the code decoder it is resumable at any bit: all progress lives in
// the BlockDecoder (its state, the per-state words, the bit buffer and the
// window positions) and in the stream's input cursor, so input and output
// may come one byte per call.  Stored bytes go into the window in block
// copies bounded by the input, the window space and the block's length.
// Every read pulls input only as far as it needs (the bit buffer's
// invariant in decode_window.h), so the stream ends with in_next just past
// its last byte, where a trailer or another stream begins, however the
// input and output were cut.
//
// Memory: a fixed block needs only a code decoder (the fixed tables are
// shared); a dynamic block also needs its code-length array while its header
// is read, and its tables until the block ends.  Each is released exactly
// once: at the end of its block, on an error, or by a reset.  When memory
// runs out while a dynamic header's tables or its code decoder are built,
// the header's bits are already consumed and the code-length array is gone,
// so the block cannot be retried: the decoder then stops in BLOCKS_FAILED
// (this call returns STATUS_MEMORY_ERROR, later ones STATUS_DATA_ERROR until
// a reset or resynchronisation), holding nothing it could release twice.
// The two failures that consume nothing (a fixed block's code decoder, the
// code-length array) leave the state as it was, so a later call tries again.
#include "decompress/block_decoder.h"

#include <cstring>

#include "decompress/code_decoder.h"
#include "decompress/decode_formats.h"

namespace plim {

namespace {

// Root widths the dynamic tables are planned for: the memory they request.
// In it the builder lays out roots up to two bits wider (11 and 8), which
// decode most codes in one lookup.
inline constexpr std::uint32_t DYNAMIC_LITERAL_BITS = 9;
inline constexpr std::uint32_t DYNAMIC_DISTANCE_BITS = 6;
// The code-length code has codes of at most 7 bits: never a sub-table.
inline constexpr std::uint32_t LENGTH_CODE_BITS = 7;

PLIM_FORCE_INLINE std::uint32_t literalCount(std::uint32_t table_counts) {
  return LENGTH_SYMBOL_FIRST + (table_counts & 31);
}
PLIM_FORCE_INLINE std::uint32_t distanceCount(std::uint32_t table_counts) {
  return 1 + ((table_counts >> 5) & 31);
}

void releaseCodeLengths(BlockDecoder& b, StreamRecord& z) {
  z.free_hook(z.hook_context, b.code_lengths);
  b.code_lengths = nullptr;
}

// The widest code-length read: a 7-bit code and a 7-bit repeat count.
inline constexpr std::uint32_t LENGTH_READ_BITS_MAX = 14;

// Reads code lengths up to `total`, or up to a bad repeat (then false), when
// the input holds more than all of them can take: through a word-wide bit
// buffer, with one load for every few lengths instead of a test and a pull
// for every byte.  It leaves the cursor where the byte-at-a-time reads
// would: whole bytes not reached go back, so fewer than 8 bits stay
// buffered and in_next is just past the last byte a read used.  None of
// them was buffered before: the read that a call stopped in needs more
// bits than the call held, so the first read takes all of those.
bool readCodeLengthsFast(BitCursor& k, BlockDecoder& b, std::uint32_t total) {
  const unsigned char* in = k.in_next;
  std::uint64_t buffer = k.bit_buffer;
  std::uint32_t count = k.bit_count;
  const DecodeEntry* const table = b.lengths_table;
  const std::uint32_t mask = bitMasks[b.lengths_bits];
  std::uint32_t* const lengths = b.code_lengths;
  std::uint32_t index = b.length_index;
  bool valid = true;
  while (index < total) {
    if (count < LENGTH_READ_BITS_MAX) {
      const std::uint32_t bytes = (63 - count) >> 3;
      buffer |= load64Little(in) << count;
      in += bytes;
      count += bytes * 8;
    }
    const std::uint32_t e = table[buffer & mask].packed;
    const std::uint32_t symbol = entrySymbol(e);
    const std::uint32_t used = entryUsedBits(e);
    buffer >>= used;
    count -= used;
    if (symbol < 16) {
      lengths[index++] = symbol;
      continue;
    }
    const std::uint32_t field = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
    const std::uint32_t repeat =
        (symbol == 18 ? 11 : 3) + (static_cast<std::uint32_t>(buffer) & bitMasks[field]);
    buffer >>= field;
    count -= field;
    if (index + repeat > total || (symbol == 16 && index == 0)) {
      valid = false;
      break;
    }
    const std::uint32_t length = symbol == 16 ? lengths[index - 1] : 0;
    for (std::uint32_t i = 0; i < repeat; ++i) lengths[index++] = length;
  }
  in -= count >> 3;
  count &= 7;
  const auto taken = static_cast<std::uint32_t>(in - k.in_next);
  if (taken != 0) k.status = STATUS_OK;
  k.in_left -= taken;
  k.in_next = in;
  k.bit_buffer = static_cast<std::uint32_t>(buffer) & bitMasks[count];
  k.bit_count = count;
  b.length_index = index;
  return valid;
}

// Input that covers every length still to read and the word loads past
// the last of them.
PLIM_FORCE_INLINE bool codeLengthsFit(const BitCursor& k, std::uint32_t left) {
  return k.in_left >= (left * LENGTH_READ_BITS_MAX + 63) / 8 + 8;
}

}  // namespace

BlockDecoder* blocksNew(StreamRecord& z, CheckFunction check_fn,
                        std::uint32_t window_size) noexcept {
  auto* b = static_cast<BlockDecoder*>(z.alloc_hook(z.hook_context, 1, sizeof(BlockDecoder)));
  if (b == nullptr) return nullptr;
  *b = BlockDecoder{};
  b->window =
      static_cast<unsigned char*>(z.alloc_hook(z.hook_context, 1, window_size + WINDOW_SLACK));
  if (b->window == nullptr) {
    z.free_hook(z.hook_context, b);
    return nullptr;
  }
  b->window_end = b->window + window_size;
  b->check_fn = check_fn;
  b->state = BLOCKS_HEADER;
  blocksReset(*b, z, &b->check_value);
  return b;
}

void blocksReset(BlockDecoder& b, StreamRecord& z, std::uint32_t* check_out) noexcept {
  if (b.check_fn != nullptr) *check_out = b.check_value;
  if (b.state == BLOCKS_LENGTH_CODE || b.state == BLOCKS_CODE_LENGTHS) {
    releaseCodeLengths(b, z);
    if (b.state == BLOCKS_CODE_LENGTHS) tablesFree(b.lengths_table, &z);
  }
  if (b.state == BLOCKS_HUFFMAN_DATA) {
    codesFree(b.codes, z);
    tablesFree(b.distance_table, &z);
    tablesFree(b.literal_table, &z);
  }
  b.code_lengths = nullptr;
  b.lengths_table = nullptr;
  b.codes = nullptr;
  b.literal_table = nullptr;
  b.distance_table = nullptr;
  b.state = BLOCKS_HEADER;
  b.bit_count = 0;
  b.bit_buffer = 0;
  b.read_pos = b.write_pos = b.window;
  b.history = 0;
  b.direct_bytes = 0;
  b.block_stop = BLOCK_STOP_OFF;
  if (b.check_fn != nullptr) {
    b.check_value = b.check_fn(0, nullptr, 0);
    z.checksum = b.check_value;
  }
}

int blocksFree(BlockDecoder* b, StreamRecord& z, std::uint32_t* check_out) noexcept {
  blocksReset(*b, z, check_out);
  z.free_hook(z.hook_context, b->window);
  z.free_hook(z.hook_context, b);
  return STATUS_OK;
}

namespace {

int decodeBlocks(BlockDecoder& b, StreamRecord& z, int status) noexcept {
  BitCursor k = blocksLoad(b, z, status);

  for (;;) {
    switch (b.state) {
      case BLOCKS_HEADER: {
        if (PLIM_UNLIKELY(b.block_stop != BLOCK_STOP_OFF)) {
          if (b.block_stop == BLOCK_STOP_ARMED) {
            b.block_stop = BLOCK_STOP_STOPPED;
            return blocksLeave(k, b, z, k.status);
          }
          b.block_stop = BLOCK_STOP_ARMED;
        }
        if (!blocksNeed(k, 3)) return blocksLeave(k, b, z, k.status);
        const std::uint32_t header = blocksBits(k, 3);
        b.last_block = header & 1;
        switch (header >> 1) {
          case 0:  // stored: the lengths start at the next byte boundary
            blocksSyncWindow(b, z);
            blocksDrop(k, 3);
            blocksDrop(k, k.bit_count & 7);
            b.state = BLOCKS_STORED_LENGTHS;
            break;
          case 1: {
            std::uint32_t literal_bits, distance_bits;
            const DecodeEntry* literal_table;
            const DecodeEntry* distance_table;
            tablesForFixed(&literal_bits, &distance_bits, &literal_table, &distance_table);
            CodeDecoder* codes =
                codesNew(literal_bits, distance_bits, literal_table, distance_table, z);
            // The header stays in the buffer, so a later call can retry.
            if (codes == nullptr) return blocksLeave(k, b, z, STATUS_MEMORY_ERROR);
            b.codes = codes;
            b.literal_table = nullptr;
            b.distance_table = nullptr;
            blocksDrop(k, 3);
            b.state = BLOCKS_HUFFMAN_DATA;
            break;
          }
          case 2:
            blocksDrop(k, 3);
            b.state = BLOCKS_TABLE_COUNTS;
            break;
          default:
            blocksDrop(k, 3);
            b.state = BLOCKS_FAILED;
            z.message = "invalid block type";
            return blocksLeave(k, b, z, STATUS_DATA_ERROR);
        }
        break;
      }

      case BLOCKS_STORED_LENGTHS: {
        if (!blocksNeed(k, 32)) return blocksLeave(k, b, z, k.status);
        const std::uint32_t length = k.bit_buffer & 0xFFFF;
        if (length != (~k.bit_buffer >> 16)) {
          b.state = BLOCKS_FAILED;
          z.message = "invalid stored block lengths";
          return blocksLeave(k, b, z, STATUS_DATA_ERROR);
        }
        k.bit_buffer = 0;
        k.bit_count = 0;
        if (length != 0) {
          b.stored_left = length;
          b.state = BLOCKS_STORED_COPY;
        } else {
          b.state = b.last_block ? BLOCKS_DRAIN : BLOCKS_HEADER;
        }
        break;
      }

      case BLOCKS_STORED_COPY: {
        if (k.in_left == 0) return blocksLeave(k, b, z, k.status);
        if (!blocksMakeRoom(k, b, z)) return blocksLeave(k, b, z, k.status);
        std::uint32_t n = b.stored_left;
        if (n > k.in_left) n = k.in_left;
        if (n > k.span) n = k.span;
        std::memcpy(k.write_pos, k.in_next, n);
        k.write_pos += n;
        k.in_next += n;
        k.in_left -= n;
        k.span -= n;
        b.stored_left -= n;
        blocksAddHistory(b, n);
        if (b.stored_left == 0) {
          b.direct_bytes = 0;
          b.state = b.last_block ? BLOCKS_DRAIN : BLOCKS_HEADER;
        }
        break;
      }

      case BLOCKS_TABLE_COUNTS: {
        if (!blocksNeed(k, 14)) return blocksLeave(k, b, z, k.status);
        const std::uint32_t counts = blocksBits(k, 14);
        if ((counts & 31) > 29 || ((counts >> 5) & 31) > 29) {
          b.state = BLOCKS_FAILED;
          z.message = "too many length or distance symbols";
          return blocksLeave(k, b, z, STATUS_DATA_ERROR);
        }
        b.table_counts = counts;
        // At least the 19 code-length code lengths, which are read first.
        std::uint32_t n = literalCount(counts) + distanceCount(counts);
        if (n < 19) n = 19;
        auto* lengths =
            static_cast<std::uint32_t*>(z.alloc_hook(z.hook_context, n, sizeof(std::uint32_t)));
        // The counts stay in the buffer, so a later call can retry.
        if (lengths == nullptr) return blocksLeave(k, b, z, STATUS_MEMORY_ERROR);
        b.code_lengths = lengths;
        blocksDrop(k, 14);
        b.length_index = 0;
        b.state = BLOCKS_LENGTH_CODE;
        break;
      }

      case BLOCKS_LENGTH_CODE: {
        while (b.length_index < 4 + (b.table_counts >> 10)) {
          if (!blocksNeed(k, 3)) return blocksLeave(k, b, z, k.status);
          b.code_lengths[decodeCodeLengthOrder[b.length_index]] = blocksBits(k, 3);
          blocksDrop(k, 3);
          ++b.length_index;
        }
        while (b.length_index < 19) b.code_lengths[decodeCodeLengthOrder[b.length_index++]] = 0;
        b.lengths_bits = LENGTH_CODE_BITS;
        const int result =
            tablesForLengthCodes(b.code_lengths, &b.lengths_bits, &b.lengths_table, &z);
        if (result != STATUS_OK) {
          releaseCodeLengths(b, z);
          b.lengths_table = nullptr;
          b.state = BLOCKS_FAILED;
          return blocksLeave(k, b, z, result);
        }
        b.length_index = 0;
        b.state = BLOCKS_CODE_LENGTHS;
        break;
      }

      case BLOCKS_CODE_LENGTHS: {
        const std::uint32_t total = literalCount(b.table_counts) + distanceCount(b.table_counts);
        bool repeats_valid = true;
        if (codeLengthsFit(k, total - b.length_index)) {
          repeats_valid = readCodeLengthsFast(k, b, total);
        }
        while (repeats_valid && b.length_index < total) {
          const DecodeEntry* found = blocksLookup(k, b.lengths_table, b.lengths_bits);
          if (found == nullptr) return blocksLeave(k, b, z, k.status);
          // Every entry of this code is a symbol: no code is longer than
          // the root, and the slot an unused code of a one-code code
          // reaches repeats that code's symbol.
          const std::uint32_t e = found->packed;
          const std::uint32_t symbol = entrySymbol(e);
          const std::uint32_t used = entryUsedBits(e);
          if (symbol < 16) {
            blocksDrop(k, used);
            b.code_lengths[b.length_index++] = symbol;
            continue;
          }
          // 16: repeat the previous length 3..6 times; 17: 3..10 zeros;
          // 18: 11..138 zeros.
          const std::uint32_t field = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
          const std::uint32_t first = symbol == 18 ? 11 : 3;
          if (!blocksNeed(k, used + field)) return blocksLeave(k, b, z, k.status);
          blocksDrop(k, used);
          const std::uint32_t repeat = first + blocksBits(k, field);
          blocksDrop(k, field);
          if (b.length_index + repeat > total || (symbol == 16 && b.length_index == 0)) {
            repeats_valid = false;
            break;
          }
          const std::uint32_t length = symbol == 16 ? b.code_lengths[b.length_index - 1] : 0;
          for (std::uint32_t i = 0; i < repeat; ++i) b.code_lengths[b.length_index++] = length;
        }
        if (!repeats_valid) {
          tablesFree(b.lengths_table, &z);
          b.lengths_table = nullptr;
          releaseCodeLengths(b, z);
          b.state = BLOCKS_FAILED;
          z.message = "invalid bit length repeat";
          return blocksLeave(k, b, z, STATUS_DATA_ERROR);
        }
        tablesFree(b.lengths_table, &z);
        b.lengths_table = nullptr;

        std::uint32_t literal_bits = DYNAMIC_LITERAL_BITS;
        std::uint32_t distance_bits = DYNAMIC_DISTANCE_BITS;
        DecodeEntry* literal_table = nullptr;
        DecodeEntry* distance_table = nullptr;
        const int result = tablesForDynamic(
            literalCount(b.table_counts), distanceCount(b.table_counts), b.code_lengths,
            &literal_bits, &distance_bits, &literal_table, &distance_table, &z);
        releaseCodeLengths(b, z);
        if (result != STATUS_OK) {
          b.state = BLOCKS_FAILED;
          return blocksLeave(k, b, z, result);
        }
        CodeDecoder* codes =
            codesNew(literal_bits, distance_bits, literal_table, distance_table, z);
        if (codes == nullptr) {
          tablesFree(literal_table, &z);
          tablesFree(distance_table, &z);
          b.state = BLOCKS_FAILED;
          return blocksLeave(k, b, z, STATUS_MEMORY_ERROR);
        }
        b.codes = codes;
        b.literal_table = literal_table;
        b.distance_table = distance_table;
        b.state = BLOCKS_HUFFMAN_DATA;
        break;
      }

      case BLOCKS_HUFFMAN_DATA: {
        blocksStore(k, b, z);
        const int result = codesDecode(b, z, k.status);
        if (result != STATUS_STREAM_END) return blocksFlushOutput(b, z, result);
        codesFree(b.codes, z);
        b.codes = nullptr;
        tablesFree(b.distance_table, &z);
        tablesFree(b.literal_table, &z);
        b.distance_table = nullptr;
        b.literal_table = nullptr;
        k = blocksLoad(b, z, STATUS_OK);
        if (!b.last_block) {
          b.state = BLOCKS_HEADER;
          break;
        }
        // The bits left are the padding of the last byte (the bit buffer
        // holds no whole byte past the last code), so in_next is already
        // just past the data, at whatever follows it.
        b.state = BLOCKS_DRAIN;
        [[fallthrough]];
      }

      case BLOCKS_DRAIN:
        blocksFlushCursor(k, b, z);
        if (b.read_pos != k.write_pos) return blocksLeave(k, b, z, k.status);
        b.state = BLOCKS_FINISHED;
        [[fallthrough]];

      case BLOCKS_FINISHED:
        return blocksLeave(k, b, z, STATUS_STREAM_END);

      case BLOCKS_FAILED:
        return blocksLeave(k, b, z, STATUS_DATA_ERROR);

      default:
        return blocksLeave(k, b, z, STATUS_STREAM_ERROR);
    }
  }
}

}  // namespace

int blocksDecode(BlockDecoder& b, StreamRecord& z, int status) noexcept {
  const int result = decodeBlocks(b, z, status);
  // The caller may change its output between calls, so the window takes
  // what it needs of it now; a finished stream needs none of it.
  if (b.state != BLOCKS_STORED_COPY && b.state != BLOCKS_FINISHED) blocksSyncWindow(b, z);
  return result;
}

}  // namespace plim
