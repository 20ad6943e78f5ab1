/*
 * Decodes deflate data bit by bit and refuses what breaks the format, so compressor output can be
 * checked without the library's own decoder. A wrapped stream has its header and dictionary
 * identifier checked first, then its body goes through the raw path, and last its checksum is
 * compared. The raw path makes one Reader per call, which takes blocks in turn until the final one
 * or the first error. All its steps share one bit position, and the output gathered so far doubles
 * as the history that matches copy from.
 */
#include "deflate_reader.h"

#include <algorithm>
#include <array>

namespace plim_test {

// Printable ASCII is shown quoted and other bytes as numbers, so a newline prints as lit(10).
std::ostream& operator<<(std::ostream& os, const DeflateSymbol& symbol) {
  switch (symbol.kind) {
    case DeflateSymbol::LITERAL:
      if (symbol.literal >= 32 && symbol.literal < 127) return os << "'" << symbol.literal << "'";
      return os << "lit(" << int{symbol.literal} << ")";
    case DeflateSymbol::MATCH:
      return os << "match(" << symbol.length << "," << symbol.distance << ")";
    case DeflateSymbol::END:
      break;
  }
  return os << "end";
}

// The cast keeps bytes from 0x80 up from turning negative where char is signed.
std::vector<DeflateSymbol> literals(const std::string& text) {
  std::vector<DeflateSymbol> out;
  for (char c : text) out.push_back(DeflateSymbol::lit(static_cast<unsigned char>(c)));
  return out;
}

// Passing an earlier result as adler continues that checksum. From 1, the single byte 97 gives a =
// 98 and b = 98, so 0x00620062. Reducing at every byte keeps both sums far from overflow.
std::uint32_t referenceAdler32(const unsigned char* data, std::size_t size, std::uint32_t adler) {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  for (std::size_t i = 0; i < size; ++i) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

namespace {

// RFC 1951 3.2.5.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
// Indexed by symbol - 257, like the bases above. The last entry is 0 because symbol 285 means
// exactly 258.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Each base is the smallest distance of its symbol; the extra bits are added to it. The last one
// reaches 24577 + 8191 = 32768.
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kLengthsOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code, decoded a bit at a time: codes of each length
// are consecutive and follow those of the shorter lengths.
struct Code {
  // Number of codes of each length; entry 0 stays zero, as length 0 marks an unused symbol.
  std::array<int, 16> count{};
  std::vector<int> symbols;  // by length, then by symbol
};

// Good for one run only, since position, output and error are never reset. The data and the
// options are not copied and must outlive it.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size, const ReaderOptions& options)
      : data_(data), size_(size), options_(options) {}

  ReadResult run();

 private:
  // Keeps the first error only, and returns false so that callers can return the call itself.
  bool fail(const std::string& why) {
    if (error_.empty()) error_ = why + " (at bit " + std::to_string(bit_) + ")";
    return false;
  }

  // Takes the lowest bit of each byte first and builds the value from its low end. With n = 0 it
  // yields 0 and reads nothing, which symbols without extra bits rely on. Running out of input
  // sets truncated_, which run uses to tell a cut stream from a bad one.
  bool bits(unsigned n, unsigned& value) {
    value = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (bit_ >= size_ * 8) {
        truncated_ = true;
        return fail("input ends inside the data");
      }
      value |= static_cast<unsigned>((data_[bit_ >> 3] >> (bit_ & 7)) & 1) << i;
      ++bit_;
    }
    return true;
  }

  // Turns code lengths into decoding tables. Here left counts the codes still free at each length:
  // for lengths 1, 2, 2 it goes 1, 1, 0, a complete code, while three codes of length 1 give 2 - 3
  // = -1 and are refused.
  bool build(Code& code, const std::vector<int>& lengths, const char* name,
             bool may_be_empty = false) {
    code = Code{};
    for (int len : lengths) ++code.count[static_cast<unsigned>(len)];
    code.count[0] = 0;
    int left = 1, used = 0;
    for (int len = 1; len <= 15; ++len) {
      left = (left << 1) - code.count[len];
      used += code.count[len];
      if (left < 0) return fail(std::string(name) + " code is over-subscribed");
    }
    // A single one-bit code, or no code where that is allowed, leaves free codes yet passes if
    // lone_codes is set. Without strict, codes of at most one symbol pass anyway; larger
    // incomplete ones still fail.
    const bool lone =
        options_.lone_codes && ((used == 1 && code.count[1] == 1) || (used == 0 && may_be_empty));
    if (left != 0 && !lone && (options_.strict || used > 1)) {
      return fail(std::string(name) + " code is incomplete");
    }
    for (int len = 1; len <= 15; ++len) {
      for (std::size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] == len) code.symbols.push_back(static_cast<int>(s));
      }
    }
    return true;
  }

  // Code bits arrive highest first, unlike the numbers read by bits. At each length, first is the
  // smallest code and index its place in symbols. With lengths 1, 2, 2 and input 1, 1: the first
  // bit gives 1 - 0, not below count 1, so index becomes 1 and first 2; the second gives value 3,
  // and 3 - 2 = 1 picks symbols[2].
  bool decode(const Code& code, int& symbol) {
    int value = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      unsigned bit;
      if (!bits(1, bit)) return false;
      value |= static_cast<int>(bit);
      const int count = code.count[len];
      if (value - first < count) {
        symbol = code.symbols[static_cast<std::size_t>(index + value - first)];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    return fail("no such code");
  }

  bool stored(DeflateBlock& block) {
    // The length fields start on a byte boundary, so bit 3 moves to bit 8 and bit 8 stays.
    bit_ = (bit_ + 7) & ~std::size_t{7};
    unsigned len, nlen;
    if (!bits(16, len) || !bits(16, nlen)) return false;
    if ((len ^ 0xFFFF) != nlen) return fail("stored block NLEN is not the complement of LEN");
    // The position is a whole byte here, and this check must precede the insert, which reads the
    // input directly.
    if (bit_ / 8 + len > size_) {
      truncated_ = true;
      return fail("input ends inside a stored block");
    }
    block.stored_length = len;
    out_.insert(out_.end(), data_ + bit_ / 8, data_ + bit_ / 8 + len);
    bit_ += std::size_t{len} * 8;
    return true;
  }

  bool dynamicCodes(DeflateBlock& block, Code& literal, Code& distance) {
    unsigned hlit, hdist, hclen;
    if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) return false;
    block.hlit = hlit + 257;
    block.hdist = hdist + 1;
    block.hclen = hclen + 4;
    if (block.hlit > 286) return fail("HLIT over 286");
    if (block.hdist > 30) return fail("HDIST over 30");
    // Lengths beyond hclen are not sent and stay 0, meaning unused.
    std::vector<int> lengths_lengths(19, 0);
    for (unsigned i = 0; i < block.hclen; ++i) {
      unsigned v;
      if (!bits(3, v)) return false;
      lengths_lengths[kLengthsOrder[i]] = static_cast<int>(v);
    }
    Code lengths_code;
    if (!build(lengths_code, lengths_lengths, "code-length")) return false;
    std::vector<int> lengths;
    // Literal and distance lengths form one sequence, because a repeat may run across the border
    // between them. They are split only after the loop.
    const std::size_t total = block.hlit + block.hdist;
    while (lengths.size() < total) {
      int symbol = 0;
      if (!decode(lengths_code, symbol)) return false;
      if (symbol < 16) {
        lengths.push_back(symbol);
        continue;
      }
      unsigned extra;
      int repeat, value = 0;
      // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros, and 18 gives
      // 11 to 138 zeros.
      if (symbol == 16) {
        if (lengths.empty()) return fail("repeat with no previous length");
        value = lengths.back();
        if (!bits(2, extra)) return false;
        repeat = 3 + static_cast<int>(extra);
      } else if (symbol == 17) {
        if (!bits(3, extra)) return false;
        repeat = 3 + static_cast<int>(extra);
      } else {
        if (!bits(7, extra)) return false;
        repeat = 11 + static_cast<int>(extra);
      }
      // Refusing an overshoot makes the loop end with exactly total lengths, so the split below is
      // exact.
      if (lengths.size() + static_cast<std::size_t>(repeat) > total) {
        return fail("code lengths run past their count");
      }
      lengths.insert(lengths.end(), static_cast<std::size_t>(repeat), value);
    }
    std::vector<int> literal_lengths(lengths.begin(), lengths.begin() + block.hlit);
    std::vector<int> distance_lengths(lengths.begin() + block.hlit, lengths.end());
    if (literal_lengths[256] == 0) return fail("no code for end of block");
    // An empty distance code is acceptable only when hlit is 257, since then no length symbol
    // exists that could need a distance.
    return build(literal, literal_lengths, "literal/length") &&
           build(distance, distance_lengths, "distance", block.hlit == 257);
  }

  bool coded(DeflateBlock& block, const Code& literal, const Code& distance) {
    const std::size_t window = std::size_t{1} << options_.window_bits;
    for (;;) {
      int symbol = 0;
      if (!decode(literal, symbol)) return false;
      if (symbol < 256) {
        out_.push_back(static_cast<unsigned char>(symbol));
        if (options_.record_symbols) block.symbols.push_back(DeflateSymbol::lit(symbol & 0xFF));
        continue;
      }
      if (symbol == 256) {
        if (options_.record_symbols) block.symbols.push_back(DeflateSymbol::end());
        return true;
      }
      // The fixed code does assign codes to 286 and 287, so they can be decoded; this also keeps
      // the index inside the 29-entry tables. The distance check below does the same for 30 and
      // 31.
      if (symbol > 285) return fail("length symbol 286 or 287");
      unsigned extra;
      if (!bits(kLengthExtra[symbol - 257], extra)) return false;
      const unsigned length = kLengthBase[symbol - 257] + extra;
      int dsym = 0;
      if (!decode(distance, dsym)) return false;
      if (dsym > 29) return fail("distance symbol 30 or 31");
      if (!bits(kDistanceExtra[dsym], extra)) return false;
      const unsigned dist = kDistanceBase[dsym] + extra;
      const std::size_t history = options_.dictionary.size() + out_.size();
      if (dist > history) return fail("distance " + std::to_string(dist) + " before the start");
      if (dist > window) return fail("distance " + std::to_string(dist) + " beyond the window");
      max_distance_ = std::max(max_distance_, dist);
      // One byte at a time, since out_ grows with each step and the source moves along with it.
      // With 10 dictionary bytes, 3 output bytes and distance 5, the first source is
      // dictionary[8], then dictionary[9], then out_[0].
      for (unsigned i = 0; i < length; ++i) {
        // Copies may reach back into the dictionary, and overlap themselves.
        const unsigned char c =
            out_.size() >= dist
                ? out_[out_.size() - dist]
                : options_.dictionary[options_.dictionary.size() - (dist - out_.size())];
        out_.push_back(c);
      }
      if (options_.record_symbols) block.symbols.push_back(DeflateSymbol::match(length, dist));
    }
  }

  const unsigned char* data_;
  std::size_t size_;
  const ReaderOptions& options_;
  std::size_t bit_ = 0;
  bool truncated_ = false;
  std::string error_;
  Bytes out_;
  unsigned max_distance_ = 0;
};

// All 288 symbols are needed to make the code complete: 24 codes of 7 bits leave 104 free, 152 of
// 8 bits leave 56, and 112 of 9 bits leave 0.
Code fixedLiteral() {
  std::vector<int> lengths(288);
  for (int n = 0; n < 288; ++n) lengths[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
  Code code;
  for (int len : lengths) ++code.count[static_cast<unsigned>(len)];
  for (int len = 1; len <= 15; ++len) {
    for (int s = 0; s < 288; ++s) {
      if (lengths[s] == len) code.symbols.push_back(s);
    }
  }
  return code;
}

// All codes have 5 bits, so a code's value is its symbol.
Code fixedDistance() {
  Code code;
  code.count[5] = 32;
  for (int s = 0; s < 32; ++s) code.symbols.push_back(s);
  return code;
}

ReadResult Reader::run() {
  ReadResult result;
  static const Code fixed_literal = fixedLiteral();
  static const Code fixed_distance = fixedDistance();
  bool ok = true;
  bool open_block = false;  // the block that failed was recorded
  for (;;) {
    DeflateBlock block;
    unsigned final, type;
    if (!bits(1, final) || !bits(2, type)) {
      ok = false;
      break;
    }
    block.final = final != 0;
    block.type = static_cast<int>(type);
    if (type == 0) {
      ok = stored(block);
    } else if (type == 1) {
      ok = coded(block, fixed_literal, fixed_distance);
    } else if (type == 2) {
      Code literal, distance;
      ok = dynamicCodes(block, literal, distance) && coded(block, literal, distance);
    } else {
      ok = fail("block type 3");
    }
    // Recorded even when it failed, so that a caller can see how far the bad block got.
    result.blocks.push_back(std::move(block));
    if (!ok) {
      open_block = true;
      break;
    }
    if (final != 0) {
      result.finished = true;
      break;
    }
  }
  if (!ok && truncated_ && options_.allow_unfinished) {
    // What was read up to the end of the input stands; the last block,
    // still open, is dropped.
    ok = true;
    error_.clear();
    // If the input ended inside a block's three header bits, nothing was recorded for it, and
    // popping would drop a complete block. Bytes decoded from the open block stay in the output,
    // and finished stays false.
    if (open_block) result.blocks.pop_back();
  }
  result.ok = ok;
  result.error = error_;
  result.data = std::move(out_);
  // A partly used last byte counts as consumed: 9 bits make 2 bytes.
  result.consumed = (bit_ + 7) / 8;
  result.max_distance = max_distance_;
  return result;
}

}  // namespace

ReadResult readRawDeflate(const unsigned char* data, std::size_t size,
                          const ReaderOptions& options) {
  return Reader(data, size, options).run();
}

ReadResult readRawDeflate(const Bytes& data, const ReaderOptions& options) {
  return readRawDeflate(data.data(), data.size(), options);
}

// Reads a two-byte header, an optional four-byte dictionary identifier, the raw data and a
// four-byte checksum. Options can narrow the window the header announces but not widen it.
ReadResult readWrappedStream(const Bytes& data, const ReaderOptions& options) {
  ReadResult bad;
  if (data.size() < 2) {
    bad.error = "no stream header";
    return bad;
  }
  const unsigned cmf = data[0], flg = data[1];
  // When several checks fail, the last message stands. The third holds for 0x78 0x9C, for example:
  // 120 * 256 + 156 = 30876 = 31 * 996.
  if ((cmf & 0x0F) != 8) bad.error = "method is not 8";
  if ((cmf >> 4) > 7) bad.error = "window over 32K";
  if ((cmf * 256 + flg) % 31 != 0) bad.error = "header check bits are wrong";
  if (!bad.error.empty()) return bad;
  std::size_t at = 2;
  const bool has_dictionary = (flg & 0x20) != 0;
  std::uint32_t id = 0;
  if (has_dictionary) {
    if (data.size() < 6) {
      bad.error = "stream ends in the dictionary identifier";
      return bad;
    }
    id = (std::uint32_t{data[2]} << 24) | (std::uint32_t{data[3]} << 16) |
         (std::uint32_t{data[4]} << 8) | data[5];
    const auto& d = options.dictionary;
    if (id != referenceAdler32(d.data(), d.size())) {
      bad.error = "dictionary identifier does not match the dictionary";
      return bad;
    }
    at = 6;
  }
  ReaderOptions inner = options;
  // A dictionary the header does not announce is dropped, so a distance reaching into it fails
  // instead of decoding by luck.
  if (!has_dictionary) inner.dictionary.clear();
  inner.window_bits = std::min(options.window_bits, (cmf >> 4) + 8);
  ReadResult result = readRawDeflate(data.data() + at, data.size() - at, inner);
  result.header_window_bits = (cmf >> 4) + 8;
  result.header_level = flg >> 6;
  result.has_dictionary = has_dictionary;
  result.dictionary_id = id;
  // Counted from the start of the raw data until now; the trailer is located from the whole
  // stream's start. Bit positions in error messages stay relative to the raw data.
  result.consumed += at;
  // An unfinished stream, accepted under allow_unfinished, has no trailer to check.
  if (!result.ok || !result.finished) return result;
  if (data.size() < result.consumed + 4) {
    result.ok = false;
    result.error = "stream ends in the trailer";
    return result;
  }
  const unsigned char* t = data.data() + result.consumed;
  // Stored highest byte first, like the dictionary identifier. It covers the decoded output only,
  // not the dictionary.
  const std::uint32_t trailer =
      (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8) | t[3];
  result.consumed += 4;
  if (trailer != referenceAdler32(result.data.data(), result.data.size())) {
    result.ok = false;
    result.error = "trailer is not the Adler-32 of the data";
  }
  return result;
}

}  // namespace plim_test
