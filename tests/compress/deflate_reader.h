// A small, strict reader of DEFLATE data (RFC 1951) and of the RFC 1950
// stream format around it, for testing the compressor.  It is written for
// clarity, not speed, and shares no code with the library: it decodes Huffman
// codes a bit at a time from their code lengths, and keeps the blocks and
// symbols it reads so that tests can check what the encoder chose, not only
// the bytes it rebuilds.
//
// Strict mode (the default) also rejects what RFC 1951 tolerates but a sound
// encoder never writes: incomplete Huffman codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace plim_test {

struct DeflateSymbol {
  enum Kind : std::uint8_t { LITERAL, MATCH, END };
  Kind kind = END;
  std::uint8_t literal = 0;
  std::uint16_t length = 0;
  std::uint16_t distance = 0;

  static DeflateSymbol lit(unsigned char c) { return {LITERAL, c, 0, 0}; }
  static DeflateSymbol match(unsigned length, unsigned distance) {
    return {MATCH, 0, static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)};
  }
  static DeflateSymbol end() { return {END, 0, 0, 0}; }
  bool operator==(const DeflateSymbol&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DeflateSymbol& symbol);

// Literals for each character of text, for writing expectations.
std::vector<DeflateSymbol> literals(const std::string& text);

struct DeflateBlock {
  enum Type { STORED = 0, FIXED = 1, DYNAMIC = 2 };
  int type = STORED;
  bool final = false;
  std::size_t stored_length = 0;            // stored blocks
  std::vector<DeflateSymbol> symbols;       // coded blocks, END included (when recorded)
  unsigned hlit = 0, hdist = 0, hclen = 0;  // dynamic header counts (257.., 1.., 4..)
};

struct ReaderOptions {
  bool strict = true;
  // With strict: still accept the two incomplete codes that decoders
  // commonly take, a code of one symbol with a 1-bit length (a block that
  // uses one distance, say), and no distance code at all in a block that
  // declares no length symbols (HLIT 257).  The same rules as the library's
  // decoder, for comparing the two.
  bool lone_codes = false;
  bool record_symbols = true;
  // Accept input that ends before a final block (the output of a flush in
  // the middle of a stream): what was decoded up to there is the result.
  bool allow_unfinished = false;
  unsigned window_bits = 15;  // farthest distance: 1 << window_bits
  Bytes dictionary;           // history before the data
};

struct ReadResult {
  bool ok = false;
  std::string error;
  std::vector<DeflateBlock> blocks;
  Bytes data;
  std::size_t consumed = 0;  // input bytes read
  bool finished = false;     // a final block was read
  unsigned max_distance = 0;

  // The RFC 1950 wrapper, when read.
  unsigned header_window_bits = 0;
  unsigned header_level = 0;
  bool has_dictionary = false;
  std::uint32_t dictionary_id = 0;
};

ReadResult readRawDeflate(const unsigned char* data, std::size_t size,
                          const ReaderOptions& options = {});
ReadResult readRawDeflate(const Bytes& data, const ReaderOptions& options = {});

// Header (CM 8, check bits, FDICT with an identifier that must be the
// Adler-32 of options.dictionary), DEFLATE data whose distances stay within
// the window the header announces, and the Adler-32 trailer.
ReadResult readWrappedStream(const Bytes& data, const ReaderOptions& options = {});

// Adler-32 written out plainly, independent of the library's.
std::uint32_t referenceAdler32(const unsigned char* data, std::size_t size,
                               std::uint32_t adler = 1);

}  // namespace plim_test
