// A small DEFLATE writer for tests, written from RFC 1951 and 1950: a bit
// writer, canonical Huffman codes, stored, fixed and dynamic blocks built
// from explicit literals and matches, and the parts of a dynamic header for
// streams that are wrong on purpose.  It makes no attempt to compress well.
#pragma once

#include <cstdint>
#include <vector>

#include "test_support.h"

namespace plim_test {

// Bits least significant first, as DEFLATE packs them.
class BitWriter {
 public:
  void bits(std::uint32_t value, std::uint32_t count);
  // A Huffman code: its most significant bit goes first.
  void code(std::uint32_t code, std::uint32_t length);
  void align();  // zero bits up to the next byte boundary
  void byte(unsigned char b);
  std::size_t bitCount() const { return bytes_.size() * 8 + pending_count_; }
  Bytes finish();  // aligns and returns the bytes

 private:
  Bytes bytes_;
  std::uint32_t pending_ = 0;
  std::uint32_t pending_count_ = 0;
};

// A literal (length 0) or a match of length 3..258 at distance 1..32768.
struct Token {
  std::uint16_t length;
  std::uint16_t distance;
  unsigned char literal;
};
inline Token literal(unsigned char b) {
  return Token{0, 0, b};
}
inline Token match(std::uint32_t length, std::uint32_t distance) {
  return Token{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance), 0};
}
std::vector<Token> literals(const Bytes& bytes);

// What the tokens decode to, after the given history (a preset dictionary or
// the data of earlier blocks).
Bytes expand(const std::vector<Token>& tokens, const Bytes& history = {});

// A canonical Huffman code (RFC 1951, 3.2.2).
struct HuffmanCode {
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint32_t> codes;
  static HuffmanCode fromLengths(std::vector<std::uint32_t> lengths);
  // Lengths at most limit long from symbol frequencies; a single used
  // symbol gets length 1.
  static HuffmanCode fromFrequencies(const std::vector<std::uint32_t>& frequencies,
                                     std::uint32_t limit);
  void put(BitWriter& w, std::uint32_t symbol) const { w.code(codes[symbol], lengths[symbol]); }
};

HuffmanCode fixedLiteralCode();
HuffmanCode fixedDistanceCode();

// Symbols and extra bits of lengths and distances.
void putLength(BitWriter& w, const HuffmanCode& literal_code, std::uint32_t length);
void putDistance(BitWriter& w, const HuffmanCode& distance_code, std::uint32_t distance);
void putTokens(BitWriter& w, const std::vector<Token>& tokens, const HuffmanCode& literal_code,
               const HuffmanCode& distance_code);

void storedBlock(BitWriter& w, const Bytes& data, bool final);  // data up to 65535 bytes
void fixedBlock(BitWriter& w, const std::vector<Token>& tokens, bool final);
// Codes from the tokens' own frequencies (the end-of-block symbol counted
// end_frequency times); lengths sent with repeat codes.
void dynamicBlock(BitWriter& w, const std::vector<Token>& tokens, bool final,
                  std::uint32_t end_frequency = 1);

// A dynamic header for the given code lengths (litlen: 257..286 lengths,
// distance: 1..30), lengths sent with repeats when use_repeats.
void dynamicHeader(BitWriter& w, const std::vector<std::uint32_t>& litlen,
                   const std::vector<std::uint32_t>& distance, bool final, bool use_repeats = true);

// One code-length symbol with its repeat field, for headers written by hand.
struct LengthSymbol {
  std::uint32_t symbol;  // 0..18
  std::uint32_t extra;   // repeat field of 16, 17, 18
};
// A dynamic header from its raw parts: HLIT, HDIST, the code-length code
// lengths (in symbol order 0..18; HCLEN is derived) and the code-length
// symbols, coded with the code those lengths make.
void rawDynamicHeader(BitWriter& w, bool final, std::uint32_t hlit, std::uint32_t hdist,
                      const std::vector<std::uint32_t>& length_code_lengths,
                      const std::vector<LengthSymbol>& symbols);

// An RFC 1950 stream around raw DEFLATE data: header (CINFO given, FLG made
// valid, FDICT when dictionary_id is given) and the Adler-32 trailer of data.
Bytes wrapStream(const Bytes& raw, const Bytes& data, std::uint32_t cinfo = 7,
                 const std::uint32_t* dictionary_id = nullptr);

// Random tokens producing `size` bytes after `history` bytes of history,
// with distances up to max_distance; long runs and short periods included.
std::vector<Token> randomTokens(Random& random, std::size_t size, std::size_t history,
                                std::uint32_t max_distance);

// A raw stream of the tokens cut into blocks of random kinds (stored, fixed,
// dynamic) of up to block_tokens tokens, the last one final.
Bytes randomBlocks(Random& random, const std::vector<Token>& tokens, const Bytes& history = {},
                   std::uint32_t block_tokens = 3000);

}  // namespace plim_test
