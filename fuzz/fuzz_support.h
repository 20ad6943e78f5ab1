// What the fuzz targets share: parameters read from the first bytes of an
// input, piece sizes, checks that stop the process, and files in memory.
//
// Every target reads its settings from the front of the input and treats
// the rest as its data, so that the fuzzer mutates both and a saved input
// replays exactly, under libFuzzer or under the plain replay driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plim_fuzz {

using Bytes = std::vector<unsigned char>;

// A failed check prints what broke and aborts, which both drivers report
// as a crash with the input that caused it.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::plim_fuzz::fail(__FILE__, __LINE__, #condition))

// Settings from the front of the input, data from the rest.  Reading past
// the end gives zeros, so every input is valid.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint32_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  // Uniform enough in [lo, hi] for a span of up to 256 values.
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + byte() % (hi - lo + 1); }
  // The largest piece size for input or output: small (1 to 16 bytes, a
  // quarter of the values), medium, the sizes around the file layer's
  // buffer, or large.
  std::uint32_t piece() {
    static constexpr std::uint32_t sizes[] = {17, 61, 255, 256, 1000, 4095, 4096, 4097, 65536};
    const std::uint32_t b = byte();
    if (b < 64) return 1 + (b & 15);
    if (b < 160) return 16 + (b - 64) * 8;
    return sizes[b % (sizeof sizes / sizeof sizes[0])];
  }
  // The largest piece() can return.
  static constexpr std::uint32_t PIECE_MAX = 65536;
  // Up to max bytes of the data, taken off its front.
  Bytes take(std::size_t max) {
    const std::size_t n = max < size_ - at_ ? max : size_ - at_;
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  Bytes rest() { return take(size_ - at_); }
  const std::uint8_t* restData() const { return data_ + at_; }
  std::size_t restSize() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A sequence of piece sizes drawn from a seed, so that every call of a long
// loop gets its own size without using up the input.
class Pieces {
 public:
  Pieces(std::uint32_t seed, std::uint32_t max) : state_(seed * 2654435761u + 1), max_(max) {}
  std::uint32_t next() {
    if (max_ <= 1) return 1;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max_;
  }

 private:
  std::uint32_t state_;
  std::uint32_t max_;
};

// Room for one call's input or output at the very end of a heap block, so
// that the sanitizers catch a read or write past what the call was given,
// without an allocation per call.
class Space {
 public:
  explicit Space(std::size_t capacity)
      : capacity_(capacity), block_(new unsigned char[capacity == 0 ? 1 : capacity]) {}
  ~Space() { delete[] block_; }
  Space(const Space&) = delete;
  Space& operator=(const Space&) = delete;
  // n bytes (at most the capacity) ending where the block ends; never null.
  unsigned char* place(std::size_t n) { return n == 0 ? block_ : block_ + capacity_ - n; }
  // The same, holding a copy of from[0, n).
  unsigned char* hold(const unsigned char* from, std::size_t n) {
    unsigned char* p = place(n);
    if (n != 0) std::memcpy(p, from, n);
    return p;
  }

 private:
  std::size_t capacity_;
  unsigned char* block_;
};

// A raw stream ends with in_next just past its last byte, whatever the
// pieces, so the input used and a gzip member's end compare exactly.  (A
// decoder that cannot promise this would set it false, and the checks that
// depend on it would see only what it cannot change.)
inline constexpr bool RAW_END_EXACT = true;

// A file in memory holding bytes, positioned at its start; -1 on failure.
int memoryFile(const Bytes& bytes);

}  // namespace plim_fuzz
