// Stopping at a block boundary (see inflate_boundary.h).
//
// The block decoder stands at a boundary exactly when it waits in
// BLOCKS_HEADER: the previous block's last bit is consumed, at most 7
// bits of its last byte are buffered (the bit buffer's invariant), and
// every byte before is decoded into the window or the caller's output.
#include "decompress/inflate_boundary.h"

#include "decompress/decompress.h"

namespace plim {

namespace {

BlockDecoder* blocksOf(StreamRecord* stream) noexcept {
  if (stream == nullptr || stream->internal == nullptr) return nullptr;
  auto& s = *static_cast<DecompressorState*>(stream->internal);
  return s.mode == INFLATE_DATA ? s.blocks : nullptr;
}

void describe(const BlockDecoder& b, InflateBoundary* at) noexcept {
  at->bits = b.bit_buffer;
  at->count = b.bit_count;
  const auto size = static_cast<std::uint32_t>(b.window_end - b.window);
  at->pending = static_cast<std::uint32_t>(
      b.write_pos >= b.read_pos ? b.write_pos - b.read_pos : size - (b.read_pos - b.write_pos));
}

}  // namespace

bool inflateBoundaryArm(StreamRecord* stream, InflateBoundary* at) noexcept {
  BlockDecoder* b = blocksOf(stream);
  if (b == nullptr) return false;
  if (b->block_stop == BLOCK_STOP_STOPPED ||
      (b->block_stop == BLOCK_STOP_OFF && b->state == BLOCKS_HEADER)) {
    // Here now: this header is read, the next one stops.
    b->block_stop = BLOCK_STOP_PASSING;
    describe(*b, at);
    return true;
  }
  if (b->block_stop == BLOCK_STOP_OFF && b->state < BLOCKS_DRAIN) b->block_stop = BLOCK_STOP_ARMED;
  return false;
}

bool inflateBoundaryStopped(StreamRecord* stream, InflateBoundary* at) noexcept {
  BlockDecoder* b = blocksOf(stream);
  if (b == nullptr || b->block_stop != BLOCK_STOP_STOPPED) return false;
  b->block_stop = BLOCK_STOP_PASSING;
  describe(*b, at);
  return true;
}

void inflateBoundaryDisarm(StreamRecord* stream) noexcept {
  if (BlockDecoder* b = blocksOf(stream)) b->block_stop = BLOCK_STOP_OFF;
}

}  // namespace plim
