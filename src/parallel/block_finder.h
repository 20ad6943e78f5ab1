// Where a DEFLATE block may begin, for the parallel decoder: a bit
// position in the middle of a stream from which a block provably could
// start, found without decoding what comes before it.  A guess, never
// trusted: the decoder that reaches the position from the stream's start
// confirms it (see parallel_inflate.h).
//
// Candidates, in bit order:
//   - a dynamic-code block header that passes every check a decoder
//     makes and more: a complete code-length code, code lengths whose
//     repeats stay within the counts, a complete literal/length code with
//     an end-of-block code, and a complete distance code (or a single
//     distance code);
//   - a stored block header whose padding bits are zero and whose length
//     and complement agree.  Every zero bit before the length field could
//     be such a header, and all of them decode the same, so the candidate
//     is the canonical one: the three bits just before the length field;
//   - with members, a gzip member header: its magic, method and no
//     reserved flag.
// Fixed-code blocks leave no trace to find; streams of them are decoded
// from the previous chunk's end.
#pragma once

#include <cstdint>

namespace plim {

// Input bytes readable past the end of every span the finder and the chunk
// decoder read: zeros, so that word loads near the end need no test.
inline constexpr std::uint32_t INPUT_PADDING = 32;

// Input bytes at absolute offsets [first, end), readable (as zeros) up to
// end + INPUT_PADDING.
struct ChunkInput {
  const unsigned char* bytes = nullptr;  // the byte at offset `first`
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  bool final = false;  // the stream's input ends at `end`
};

// n <= 32 bits at absolute bit position p; bits past the end read as zero.
std::uint32_t inputBits(const ChunkInput& in, std::uint64_t p, unsigned n) noexcept;

// The two kinds of boundary a chunk may start at.
enum class BoundaryKind : std::uint8_t { block, member };

struct Boundary {
  std::uint64_t bit = 0;
  BoundaryKind kind = BoundaryKind::block;
  bool operator==(const Boundary&) const = default;
};

inline constexpr std::uint32_t LENGTHS_MAX = 288 + 32;

// A dynamic header from *p, the first bit after the block type: the code
// lengths (literal_count and distance_count of them), *p then just past
// the header.  False for a header no decoder accepts (or, rarely, one it
// accepts: a code-length code of one code).
bool readDynamicHeader(const ChunkInput& in, std::uint64_t* p, std::uint32_t* lengths,
                       std::uint32_t* literal_count, std::uint32_t* distance_count) noexcept;

// The first candidate at or past bit `from` and before bit `to`; false
// when there is none.  members: gzip member headers count too.
bool findBoundary(const ChunkInput& in, std::uint64_t from, std::uint64_t to, bool members,
                  Boundary* found) noexcept;

// The stored block whose header starts at bit p, if that header and the
// padding after it are all zero bits: its canonical position (the three
// bits before its length field); otherwise p.
std::uint64_t canonicalBoundary(const ChunkInput& in, std::uint64_t p) noexcept;

}  // namespace plim
