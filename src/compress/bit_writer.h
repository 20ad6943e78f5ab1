// The bit writer and the pending output.
//
// DEFLATE data is a stream of bits, least significant first.  Bits collect
// in a 64-bit accumulator (bit_buffer, bit_count) and spill into
// pending_buffer four bytes at a time, so that sending a symbol is one
// shift, one OR, one add and one rarely-taken test.  A code and its extra
// bits go out in one put of up to 32 bits (a length code with its extra bits
// is at most 20, a distance code with its extra bits at most 28).
//
// Invariants: bit_count <= 32 between puts; values are narrower than their
// width.  Between blocks the accumulator is settled to at most 16 bits
// (bitsSettle), the state a 16-bit accumulator that spills two bytes at a
// time would be in, so the bytes that wait in pending_buffer, and hence what
// every deflate call hands out, do not depend on the accumulator's width.
//
// Pending output: bytes are appended at pending_buffer + pending_count while
// pending_next is pending_buffer; pendingFlush hands them to the caller and
// rewinds pending_next once they are all out.
//
// The hot loop (the block's symbols) works on a BitSink, a copy of the
// accumulator and the output cursor in locals, so that the byte stores
// cannot make the compiler reload them from the state.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "compress/compressor_state.h"
#include "frame/compiler.h"

namespace plim {

PLIM_FORCE_INLINE void storeLittleEndian32(unsigned char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
  }
}

class BitSink {
 public:
  PLIM_FORCE_INLINE explicit BitSink(CompressorState& s)
      : buffer_(s.bit_buffer), count_(s.bit_count), out_(s.pending_buffer + s.pending_count) {}

  // Appends the n low bits of value (n <= 32, value < 2^n).
  PLIM_FORCE_INLINE void put(std::uint32_t value, int n) {
    buffer_ |= std::uint64_t{value} << count_;
    count_ += n;
    if (count_ > 32) {
      storeLittleEndian32(out_, static_cast<std::uint32_t>(buffer_));
      out_ += 4;
      buffer_ >>= 32;
      count_ -= 32;
    }
  }

  PLIM_FORCE_INLINE void put(const TreeNode& symbol) { put(symbol.code, symbol.bits); }

  PLIM_FORCE_INLINE void commit(CompressorState& s) const {
    s.bit_buffer = buffer_;
    s.bit_count = count_;
    s.pending_count = static_cast<int>(out_ - s.pending_buffer);
  }

 private:
  std::uint64_t buffer_;
  int count_;
  unsigned char* out_;
};

PLIM_FORCE_INLINE void bitsPut(CompressorState& s, std::uint32_t value, int n) {
  BitSink sink(s);
  sink.put(value, n);
  sink.commit(s);
}

PLIM_FORCE_INLINE void pendingPutByte(CompressorState& s, unsigned value) {
  s.pending_buffer[s.pending_count++] = static_cast<unsigned char>(value);
}

// Spills whole 16-bit words while more than 16 bits are held.
PLIM_FORCE_INLINE void bitsSettle(CompressorState& s) {
  while (s.bit_count > 16) {
    pendingPutByte(s, static_cast<unsigned>(s.bit_buffer & 0xFF));
    pendingPutByte(s, static_cast<unsigned>((s.bit_buffer >> 8) & 0xFF));
    s.bit_buffer >>= 16;
    s.bit_count -= 16;
  }
}

// Writes every whole byte held; at most 7 bits remain.
PLIM_FORCE_INLINE void bitsFlush(CompressorState& s) {
  while (s.bit_count >= 8) {
    pendingPutByte(s, static_cast<unsigned>(s.bit_buffer & 0xFF));
    s.bit_buffer >>= 8;
    s.bit_count -= 8;
  }
}

// Writes everything held, the last byte padded with zero bits.
PLIM_FORCE_INLINE void bitsWindup(CompressorState& s) {
  while (s.bit_count > 0) {
    pendingPutByte(s, static_cast<unsigned>(s.bit_buffer & 0xFF));
    s.bit_buffer >>= 8;
    s.bit_count -= 8;
  }
  s.bit_buffer = 0;
  s.bit_count = 0;
}

// The byte-aligned part of a stored block: LEN and NLEN when asked for,
// then the bytes unchanged.
inline void bitsCopyStored(CompressorState& s, const unsigned char* bytes, unsigned length,
                           bool header) {
  bitsWindup(s);
  s.last_eob_bits = 8;
  if (header) {
    pendingPutByte(s, length & 0xFF);
    pendingPutByte(s, (length >> 8) & 0xFF);
    pendingPutByte(s, ~length & 0xFF);
    pendingPutByte(s, (~length >> 8) & 0xFF);
  }
  if (length != 0) std::memcpy(s.pending_buffer + s.pending_count, bytes, length);
  s.pending_count += static_cast<int>(length);
}

// Hands the caller as much pending output as fits.
inline void pendingFlush(StreamRecord& stream) {
  CompressorState& s = *static_cast<CompressorState*>(stream.internal);
  unsigned n = static_cast<unsigned>(s.pending_count);
  if (n > stream.out_left) n = stream.out_left;
  if (n == 0) return;
  std::memcpy(stream.out_next, s.pending_next, n);
  stream.out_next += n;
  s.pending_next += n;
  stream.out_total += n;
  stream.out_left -= n;
  s.pending_count -= static_cast<int>(n);
  if (s.pending_count == 0) s.pending_next = s.pending_buffer;
}

// For the stream header and trailer, which are big-endian.
inline void pendingPutBigEndian16(CompressorState& s, unsigned value) {
  pendingPutByte(s, (value >> 8) & 0xFF);
  pendingPutByte(s, value & 0xFF);
}

}  // namespace plim
