// The code decoder's resumable state machine: the Huffman-coded body of one
// block, decoded symbol by symbol into the window.
//
// It is resumable at any bit.  Whenever the input runs out or the window is
// full with the caller's output also full, it stores its progress (the state
// and its per-state fields here, the bit buffer and write position in the
// BlockDecoder, the input cursor in the stream) and returns; the next call
// goes on from the same bit.  Bits are pulled a byte at a time and only when
// the bits at hand cannot complete a read, a code's lookup included (the
// bit buffer's invariant, decode_window.h), so a call consumes input just
// up to the last byte it used, and how much depends on nothing but the
// data and the buffers the caller gave.
//
// The bulk of a block runs in codesFastDecode (fast_decoder.cpp), which the
// state machine calls at the start of a symbol whenever there is room for
// the longest match and input for a whole symbol; this file handles the
// edges: the last bytes of input, a full window, a code or match split
// between calls.
//
// Every match distance is checked against the history the stream really
// has (BlockDecoder::history), so no match reads before the window or
// copies bytes of an earlier stream or memory the decoder never wrote.
#include "decompress/code_decoder.h"

namespace plim {

FastDecodeFunction codesFastPath = codesFastDecode;

CodeDecoder* codesNew(std::uint32_t literal_bits, std::uint32_t distance_bits,
                      const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                      StreamRecord& z) noexcept {
  auto* c = static_cast<CodeDecoder*>(z.alloc_hook(z.hook_context, 1, sizeof(CodeDecoder)));
  if (c == nullptr) return nullptr;
  *c = CodeDecoder{};
  c->state = CODES_BEGIN_SYMBOL;
  c->literal_bits = static_cast<std::uint8_t>(literal_bits);
  c->distance_bits = static_cast<std::uint8_t>(distance_bits);
  c->literal_table = literal_table;
  c->distance_table = distance_table;
  return c;
}

void codesFree(CodeDecoder* codes, StreamRecord& z) noexcept {
  z.free_hook(z.hook_context, codes);
}

int codesDecode(BlockDecoder& b, StreamRecord& z, int status) noexcept {
  CodeDecoder& c = *b.codes;
  BitCursor k = blocksLoad(b, z, status);

  for (;;) {
    switch (c.state) {
      case CODES_BEGIN_SYMBOL:
        if ((k.span >= MIN_FAST_OUTPUT ||
             blocksDirectReady(b, z, k.write_pos, DIRECT_CONTINUE_OUTPUT)) &&
            k.in_left >= MIN_FAST_INPUT) {
          blocksStore(k, b, z);
          const int result = codesFastPath(c.literal_bits, c.distance_bits, c.literal_table,
                                           c.distance_table, b, z);
          k = blocksLoad(b, z, result);
          if (k.status != STATUS_OK) {
            c.state = k.status == STATUS_STREAM_END ? CODES_FLUSH_WINDOW : CODES_FAILED;
            break;
          }
        }
        // The symbol goes into the window, which must hold the history.
        blocksSyncWindow(b, z);
        c.code_bits = c.literal_bits;
        c.code_table = c.literal_table;
        c.state = CODES_LITLEN_CODE;
        [[fallthrough]];

      case CODES_LITLEN_CODE: {
        const DecodeEntry* found = blocksLookup(k, c.code_table, c.code_bits);
        if (found == nullptr) return blocksLeave(k, b, z, k.status);
        const std::uint32_t e = found->packed;
        blocksDrop(k, entryUsedBits(e));
        if (!(e & PACKED_SPECIAL)) {
          if (e & PACKED_LITERAL) {
            c.literal = entrySymbol(e) & 0xFF;
            c.state = CODES_LITERAL_OUT;
          } else {
            c.extra_bits = entryExtraBits(e);
            c.length = entryBase(e);
            c.state = CODES_LENGTH_EXTRA;
          }
        } else if (entryIsLink(e)) {
          c.code_table = tablesLinked(c.literal_table, c.code_table, c.code_bits,
                                      static_cast<std::uint32_t>(found - c.code_table));
          c.code_bits = entryLinkWidth(e);
        } else if (e & PACKED_END) {
          c.state = CODES_FLUSH_WINDOW;
        } else {
          c.state = CODES_FAILED;
          z.message = "invalid literal/length code";
          return blocksLeave(k, b, z, STATUS_DATA_ERROR);
        }
        break;
      }

      case CODES_LENGTH_EXTRA:
        if (!blocksNeed(k, c.extra_bits)) return blocksLeave(k, b, z, k.status);
        c.length += blocksBits(k, c.extra_bits);
        blocksDrop(k, c.extra_bits);
        c.code_bits = c.distance_bits;
        c.code_table = c.distance_table;
        c.state = CODES_DISTANCE_CODE;
        [[fallthrough]];

      case CODES_DISTANCE_CODE: {
        const DecodeEntry* found = blocksLookup(k, c.code_table, c.code_bits);
        if (found == nullptr) return blocksLeave(k, b, z, k.status);
        const std::uint32_t e = found->packed;
        blocksDrop(k, entryUsedBits(e));
        if (!(e & PACKED_SPECIAL)) {
          c.extra_bits = entryExtraBits(e);
          c.distance = entryBase(e);
          c.state = CODES_DISTANCE_EXTRA;
        } else if (entryIsLink(e)) {
          c.code_table = tablesLinked(c.distance_table, c.code_table, c.code_bits,
                                      static_cast<std::uint32_t>(found - c.code_table));
          c.code_bits = entryLinkWidth(e);
        } else {
          c.state = CODES_FAILED;
          z.message = "invalid distance code";
          return blocksLeave(k, b, z, STATUS_DATA_ERROR);
        }
        break;
      }

      case CODES_DISTANCE_EXTRA:
        if (!blocksNeed(k, c.extra_bits)) return blocksLeave(k, b, z, k.status);
        c.distance += blocksBits(k, c.extra_bits);
        blocksDrop(k, c.extra_bits);
        if (c.distance > b.history) {
          c.state = CODES_FAILED;
          z.message = "invalid distance too far back";
          return blocksLeave(k, b, z, STATUS_DATA_ERROR);
        }
        // The whole match becomes history now: no distance is read again
        // before the copy is complete.
        blocksAddHistory(b, c.length);
        c.state = CODES_MATCH_COPY;
        [[fallthrough]];

      case CODES_MATCH_COPY: {
        // Recomputed on every entry, also when resuming an interrupted copy.
        const auto behind = static_cast<std::uint32_t>(k.write_pos - b.window);
        const unsigned char* from =
            behind < c.distance ? b.window_end - (c.distance - behind) : k.write_pos - c.distance;
        while (c.length != 0) {
          if (!blocksMakeRoom(k, b, z)) return blocksLeave(k, b, z, k.status);
          *k.write_pos++ = *from++;
          --k.span;
          if (from == b.window_end) from = b.window;
          --c.length;
        }
        c.state = CODES_BEGIN_SYMBOL;
        break;
      }

      case CODES_LITERAL_OUT:
        if (!blocksMakeRoom(k, b, z)) return blocksLeave(k, b, z, k.status);
        *k.write_pos++ = static_cast<unsigned char>(c.literal);
        --k.span;
        blocksAddHistory(b, 1);
        c.state = CODES_BEGIN_SYMBOL;
        break;

      case CODES_FLUSH_WINDOW:
        blocksFlushCursor(k, b, z);
        if (b.read_pos != k.write_pos) return blocksLeave(k, b, z, k.status);
        c.state = CODES_BLOCK_END;
        [[fallthrough]];

      case CODES_BLOCK_END:
        return blocksLeave(k, b, z, STATUS_STREAM_END);

      case CODES_FAILED:
        return blocksLeave(k, b, z, STATUS_DATA_ERROR);

      default:
        return blocksLeave(k, b, z, STATUS_STREAM_ERROR);
    }
  }
}

}  // namespace plim
