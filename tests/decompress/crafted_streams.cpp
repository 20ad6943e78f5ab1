/*
 * Builds deflate streams bit by bit, so that a decoder can be fed blocks of any shape, odd or
 * broken ones included. Tokens, which are literals or matches, go through a block writer into a
 * BitWriter, whose finish() gives the bytes; wrapStream then adds a header and a checksum.
 * expand() turns the same tokens into the plain bytes a decoder should return. Blocks follow each
 * other without padding, so all blocks of a stream have to go to the same BitWriter in order.
 */
#include "crafted_streams.h"

#include <algorithm>
#include <array>
#include <queue>
#include <stdexcept>

#include "plim.h"

namespace plim_test {

namespace {

// Entry i belongs to symbol 257 + i and is the shortest length it stands for; LENGTH_EXTRA says
// how many bits follow to add to it. Entry 8 is 11 with one extra bit, so symbol 265 covers 11 and
// 12.
constexpr std::array<std::uint32_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint32_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself. The last entry, 24577 with 13 extra bits, reaches 24577 +
// 8191 = 32768, the largest distance.
constexpr std::array<std::uint32_t, 30> DISTANCE_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint32_t, 30> DISTANCE_EXTRA = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                          4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                          9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the header sends the lengths of the code-length code. The seldom used ones
// come last, so that they can be left off.
constexpr std::array<std::uint32_t, 19> LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

std::uint32_t lengthSymbol(std::uint32_t length) {
  // 258 has a symbol of its own without extra bits. The search below would give 284, as 227 + 31
  // also makes 258.
  if (length == 258) return 285;
  // The search stops at the last base not above the length: 100 ends at entry 22, base 99, and
  // gives symbol 279.
  std::uint32_t i = 0;
  while (i + 1 < 28 && LENGTH_BASE[i + 1] <= length) ++i;
  return 257 + i;
}

std::uint32_t distanceSymbol(std::uint32_t distance) {
  std::uint32_t i = 0;
  while (i + 1 < 30 && DISTANCE_BASE[i + 1] <= distance) ++i;
  return i;
}

// Code lengths sent as code-length symbols, with repeats.
std::vector<LengthSymbol> runLengths(const std::vector<std::uint32_t>& all, bool use_repeats) {
  std::vector<LengthSymbol> out;
  for (std::size_t i = 0; i < all.size();) {
    const std::uint32_t v = all[i];
    std::size_t run = 1;
    while (i + run < all.size() && all[i + run] == v) ++run;
    i += run;
    if (!use_repeats) {
      for (std::size_t k = 0; k < run; ++k) out.push_back({v, 0});
      continue;
    }
    if (v == 0) {
      while (run >= 11) {
        // A run of 150 zeros becomes 138 and 12, both as symbol 18. A run of 140 leaves 2, too few
        // for a repeat, which are sent singly at the end.
        const std::size_t n = std::min<std::size_t>(run, 138);
        out.push_back({18, static_cast<std::uint32_t>(n - 11)});
        run -= n;
      }
      // The loop above leaves at most 10, so the extra value is 0 to 7 and fits the three bits it
      // gets.
      if (run >= 3) {
        out.push_back({17, static_cast<std::uint32_t>(run - 3)});
        run = 0;
      }
    } else {
      // Symbol 16 copies what came before, so the length has to be sent once first. Nine lengths
      // of 8 become one 8, a repeat of 6 and two more 8s.
      out.push_back({v, 0});
      --run;
      while (run >= 3) {
        const std::size_t n = std::min<std::size_t>(run, 6);
        out.push_back({16, static_cast<std::uint32_t>(n - 3)});
        run -= n;
      }
    }
    for (std::size_t k = 0; k < run; ++k) out.push_back({v, 0});
  }
  return out;
}

// The symbols are written just as given, with no check that they make sense, so a caller can also
// send a repeat with nothing before it.
void putLengthSymbols(BitWriter& w, const HuffmanCode& code,
                      const std::vector<LengthSymbol>& symbols) {
  for (const LengthSymbol& s : symbols) {
    code.put(w, s.symbol);
    if (s.symbol == 16) w.bits(s.extra, 2);
    if (s.symbol == 17) w.bits(s.extra, 3);
    if (s.symbol == 18) w.bits(s.extra, 7);
  }
}

void writeLengthCodeHeader(BitWriter& w, bool final, std::uint32_t hlit, std::uint32_t hdist,
                           const std::vector<std::uint32_t>& length_code_lengths) {
  // Lengths of zero at the end of LENGTH_ORDER are left off, down to the four that the format
  // always sends. If 8 is the last symbol in that order with a code, five are sent and the count
  // field holds 1.
  std::size_t count = 19;
  while (count > 4 && length_code_lengths[LENGTH_ORDER[count - 1]] == 0) --count;
  w.bits(final ? 1 : 0, 1);
  // Block type 2, dynamic codes; storedBlock writes 0 here and fixedBlock 1.
  w.bits(2, 2);
  w.bits(hlit, 5);
  w.bits(hdist, 5);
  w.bits(static_cast<std::uint32_t>(count - 4), 4);
  for (std::size_t i = 0; i < count; ++i) w.bits(length_code_lengths[LENGTH_ORDER[i]], 3);
}

}  // namespace

// Fills each byte from its lowest bit up, the lowest bit of value first; bits above count are
// dropped. At the start of a byte, bits(1, 1) and then bits(2, 2) leave 1 + 4 = 5 pending.
void BitWriter::bits(std::uint32_t value, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    pending_ |= ((value >> i) & 1) << pending_count_;
    if (++pending_count_ == 8) {
      bytes_.push_back(static_cast<unsigned char>(pending_));
      pending_ = 0;
      pending_count_ = 0;
    }
  }
}

// Huffman codes go out highest bit first, the reverse of plain numbers, so they are passed on one
// bit at a time. Code 6 of length 3 is written as 1, 1, 0.
void BitWriter::code(std::uint32_t code, std::uint32_t length) {
  for (std::uint32_t i = length; i > 0; --i) bits((code >> (i - 1)) & 1, 1);
}

void BitWriter::align() {
  // On a byte boundary nothing is added; otherwise zeros fill the rest of the byte.
  if (pending_count_ != 0) bits(0, 8 - pending_count_);
}

void BitWriter::byte(unsigned char b) {
  bits(b, 8);
}

Bytes BitWriter::finish() {
  align();
  return bytes_;
}

std::vector<Token> literals(const Bytes& bytes) {
  std::vector<Token> tokens;
  for (unsigned char b : bytes) tokens.push_back(literal(b));
  return tokens;
}

// A match may reach back into history, which is why out starts with it; the result leaves it out
// again. Distances have to lie between 1 and the bytes there are so far.
Bytes expand(const std::vector<Token>& tokens, const Bytes& history) {
  Bytes out = history;
  for (const Token& t : tokens) {
    if (t.length == 0) {
      out.push_back(t.literal);
    } else {
      // Copied byte by byte because a match may overlap what it is producing: distance 1 and
      // length 5 after an "a" gives five more.
      for (std::uint32_t i = 0; i < t.length; ++i) out.push_back(out[out.size() - t.distance]);
    }
  }
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(history.size()), out.end());
}

// Assigns canonical codes: shorter ones first, and symbols of equal length in rising order.
// Lengths 2, 1, 3, 3 give the codes 10, 0, 110, 111. Each length has to be below 16; whether
// together they make a complete code is not checked, so faulty codes can be built too.
HuffmanCode HuffmanCode::fromLengths(std::vector<std::uint32_t> lengths) {
  HuffmanCode c;
  std::array<std::uint32_t, 16> count{};
  for (auto len : lengths) ++count[len];
  // Length 0 means that a symbol is not used, so those symbols must not push up the first codes.
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  c.codes.assign(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) c.codes[s] = next[lengths[s]]++;
  }
  c.lengths = std::move(lengths);
  return c;
}

// Gives each symbol with a nonzero frequency a length of at most limit. The limit has to leave
// room for the symbols used, at most 2 to the power of limit of them, or the loop below would
// never end.
HuffmanCode HuffmanCode::fromFrequencies(const std::vector<std::uint32_t>& frequencies,
                                         std::uint32_t limit) {
  std::vector<std::uint32_t> f = frequencies;
  std::vector<std::uint32_t> lengths(f.size(), 0);
  std::vector<std::size_t> used;
  for (std::size_t s = 0; s < f.size(); ++s) {
    if (f[s] != 0) used.push_back(s);
  }
  // A tree of one leaf would give it depth 0, which means unused, so a lone symbol gets one bit.
  if (used.size() == 1) lengths[used[0]] = 1;
  while (used.size() > 1) {
    // Plain Huffman; when too deep, flatten the frequencies and try again.
    struct Node {
      std::uint64_t weight;
      // A leaf has left at -1 and keeps its symbol in right; in other nodes both are indexes into
      // nodes.
      int left, right;
    };
    std::vector<Node> nodes;
    using Item = std::pair<std::uint64_t, int>;
    // The smallest weight comes out first and equal weights by lower node index, so the same
    // frequencies always give the same code.
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (std::size_t s : used) {
      nodes.push_back({f[s], -1, static_cast<int>(s)});
      queue.push({f[s], static_cast<int>(nodes.size() - 1)});
    }
    while (queue.size() > 1) {
      const Item a = queue.top();
      queue.pop();
      const Item b = queue.top();
      queue.pop();
      nodes.push_back({a.first + b.first, a.second, b.second});
      queue.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
    }
    std::uint32_t deepest = 0;
    // Walks down from the root, the one item left in the queue, with a stack of its own; the depth
    // of a leaf is its code length.
    std::vector<std::pair<int, std::uint32_t>> stack = {{queue.top().second, 0}};
    while (!stack.empty()) {
      const auto [n, depth] = stack.back();
      stack.pop_back();
      if (nodes[n].left < 0) {
        lengths[nodes[n].right] = depth;
        deepest = std::max(deepest, depth);
      } else {
        stack.push_back({nodes[n].left, depth + 1});
        stack.push_back({nodes[n].right, depth + 1});
      }
    }
    if (deepest <= limit) break;
    // Halving evens out the weights, and the floor of 1 keeps every symbol in the code. With a
    // limit of 3, the frequencies 1, 1, 2, 4, 8 first give depth 4; halved to 1, 1, 1, 2, 4 they
    // give depth 3.
    for (std::size_t s : used) f[s] = std::max<std::uint32_t>(1, f[s] / 2);
  }
  return fromLengths(lengths);
}

HuffmanCode fixedLiteralCode() {
  // 288 and not 286: the last two symbols are never sent, but they count towards the code.
  std::vector<std::uint32_t> lengths(288);
  for (std::uint32_t s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return HuffmanCode::fromLengths(lengths);
}

HuffmanCode fixedDistanceCode() {
  return HuffmanCode::fromLengths(std::vector<std::uint32_t>(30, 5));
}

void putLength(BitWriter& w, const HuffmanCode& literal_code, std::uint32_t length) {
  const std::uint32_t s = lengthSymbol(length);
  literal_code.put(w, s);
  // The extra bits come right after the symbol. Length 100 sends 279 and then 100 - 99 = 1 in four
  // bits.
  w.bits(length - LENGTH_BASE[s - 257], LENGTH_EXTRA[s - 257]);
}

void putDistance(BitWriter& w, const HuffmanCode& distance_code, std::uint32_t distance) {
  const std::uint32_t s = distanceSymbol(distance);
  distance_code.put(w, s);
  // Distance 1000 sends symbol 19, base 769, and then 231 in eight bits.
  w.bits(distance - DISTANCE_BASE[s], DISTANCE_EXTRA[s]);
}

// A token of length 0 is a literal. The end-of-block symbol is not written here; the block writers
// add it after the tokens.
void putTokens(BitWriter& w, const std::vector<Token>& tokens, const HuffmanCode& literal_code,
               const HuffmanCode& distance_code) {
  for (const Token& t : tokens) {
    if (t.length == 0) {
      literal_code.put(w, t.literal);
    } else {
      putLength(w, literal_code, t.length);
      putDistance(w, distance_code, t.distance);
    }
  }
}

void storedBlock(BitWriter& w, const Bytes& data, bool final) {
  w.bits(final ? 1 : 0, 1);
  w.bits(0, 2);
  // The length field starts on a byte boundary, wherever the three header bits ended.
  w.align();
  const auto n = static_cast<std::uint32_t>(data.size());
  // The count has 16 bits, so data may hold at most 65535 bytes. Its complement follows as a
  // check.
  w.bits(n, 16);
  w.bits(~n & 0xFFFF, 16);
  for (unsigned char b : data) w.byte(b);
}

void fixedBlock(BitWriter& w, const std::vector<Token>& tokens, bool final) {
  // The fixed codes never change, so they are built once, at the first call.
  static const HuffmanCode literal_code = fixedLiteralCode();
  static const HuffmanCode distance_code = fixedDistanceCode();
  w.bits(final ? 1 : 0, 1);
  w.bits(1, 2);
  putTokens(w, tokens, literal_code, distance_code);
  literal_code.put(w, 256);
}

void dynamicHeader(BitWriter& w, const std::vector<std::uint32_t>& litlen,
                   const std::vector<std::uint32_t>& distance, bool final, bool use_repeats) {
  std::vector<std::uint32_t> all = litlen;
  // Both sets of lengths are sent as one list, so a repeat may run on from the literal lengths
  // into the distance lengths.
  all.insert(all.end(), distance.begin(), distance.end());
  const std::vector<LengthSymbol> symbols = runLengths(all, use_repeats);
  std::vector<std::uint32_t> frequencies(19, 0);
  for (const LengthSymbol& s : symbols) ++frequencies[s.symbol];
  // The lengths of this code travel in three bits each, which is why 7 is the limit.
  const HuffmanCode length_code = HuffmanCode::fromFrequencies(frequencies, 7);
  // The header holds the counts less 257 and 1, so litlen needs at least 257 entries and distance
  // at least one.
  writeLengthCodeHeader(w, final, static_cast<std::uint32_t>(litlen.size() - 257),
                        static_cast<std::uint32_t>(distance.size() - 1), length_code.lengths);
  putLengthSymbols(w, length_code, symbols);
}

// Writes the header from its single fields, which need not agree with each other, for headers that
// dynamicHeader would not make.
void rawDynamicHeader(BitWriter& w, bool final, std::uint32_t hlit, std::uint32_t hdist,
                      const std::vector<std::uint32_t>& length_code_lengths,
                      const std::vector<LengthSymbol>& symbols) {
  writeLengthCodeHeader(w, final, hlit, hdist, length_code_lengths);
  putLengthSymbols(w, HuffmanCode::fromLengths(length_code_lengths), symbols);
}

void dynamicBlock(BitWriter& w, const std::vector<Token>& tokens, bool final,
                  std::uint32_t end_frequency) {
  // The tokens are gone through twice: counted here, because the codes have to stand in the
  // header, and written at the end.
  std::vector<std::uint32_t> litlen_freq(286, 0);
  std::vector<std::uint32_t> distance_freq(30, 0);
  for (const Token& t : tokens) {
    if (t.length == 0) {
      ++litlen_freq[t.literal];
    } else {
      ++litlen_freq[lengthSymbol(t.length)];
      ++distance_freq[distanceSymbol(t.distance)];
    }
  }
  // The end symbol comes once per block, but the caller sets its weight and thereby how long its
  // code gets. Zero would leave it without a code.
  litlen_freq[256] = end_frequency;
  // Unused symbols at the top are dropped, but the end symbol, 256, stays, since the header cannot
  // give fewer than 257.
  std::size_t literal_count = 286;
  while (literal_count > 257 && litlen_freq[literal_count - 1] == 0) --literal_count;
  std::size_t distance_count = 30;
  while (distance_count > 1 && distance_freq[distance_count - 1] == 0) --distance_count;
  if (distance_freq[0] == 0 && distance_count == 1) distance_freq[0] = 1;  // one unused code
  litlen_freq.resize(literal_count);
  distance_freq.resize(distance_count);
  const HuffmanCode literal_code = HuffmanCode::fromFrequencies(litlen_freq, 15);
  const HuffmanCode distance_code = HuffmanCode::fromFrequencies(distance_freq, 15);
  dynamicHeader(w, literal_code.lengths, distance_code.lengths, final);
  putTokens(w, tokens, literal_code, distance_code);
  literal_code.put(w, 256);
}

Bytes wrapStream(const Bytes& raw, const Bytes& data, std::uint32_t cinfo,
                 const std::uint32_t* dictionary_id) {
  Bytes out;
  const std::uint32_t cmf = (cinfo << 4) | 8;
  std::uint32_t flg = 0x80 | (dictionary_id != nullptr ? 0x20 : 0);
  // The two header bytes, read as one number, have to be a multiple of 31. For cinfo 7 without a
  // dictionary, 120 * 256 + 128 leaves 3, so 28 is added and flg becomes 0x9C.
  flg += 31 - (cmf * 256 + flg) % 31;
  out.push_back(static_cast<unsigned char>(cmf));
  out.push_back(static_cast<unsigned char>(flg));
  auto big32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<unsigned char>(v >> shift));
  };
  if (dictionary_id != nullptr) big32(*dictionary_id);
  out.insert(out.end(), raw.begin(), raw.end());
  // The checksum covers the plain data, not the compressed bytes, and goes out highest byte first.
  // raw is not compared with data, so a caller can pass two that do not match.
  big32(adler32(adler32(0, nullptr, 0), data.data(), static_cast<std::uint32_t>(data.size())));
  return out;
}

std::vector<Token> randomTokens(Random& random, std::size_t size, std::size_t history,
                                std::uint32_t max_distance) {
  std::vector<Token> tokens;
  std::size_t produced = 0;
  // A small alphabet most of the time, so that the codes are skewed.
  const std::uint32_t alphabet = random.between(2, 255);
  while (produced < size) {
    const std::size_t reach = std::min<std::size_t>(history + produced, max_distance);
    const std::size_t room = size - produced;
    // A literal is the only choice when there is nothing to copy from or fewer than 3 bytes are
    // wanted, 3 being the shortest match.
    if (reach == 0 || room < 3 || random.between(0, 99) < 45) {
      tokens.push_back(literal(static_cast<unsigned char>(random.between(0, alphabet))));
      ++produced;
      continue;
    }
    std::uint32_t length;
    switch (random.between(0, 5)) {
      case 0:
        length = 258;
        break;
      case 1:
        length = random.between(3, 258);
        break;
      default:
        length = random.between(3, 18);
        break;
    }
    // room is at least 3 here, so the clipped length is still valid and the tokens make exactly
    // size bytes.
    length = static_cast<std::uint32_t>(std::min<std::size_t>(length, room));
    std::uint32_t distance;
    const auto far = static_cast<std::uint32_t>(reach);
    switch (random.between(0, 6)) {
      case 0:
        distance = 1;
        break;
      case 1:
        // Short distances make matches that overlap themselves. Right after the first byte far is
        // 1, and so is the distance.
        distance = std::min<std::uint32_t>(far, random.between(2, 7));
        break;
      case 2:
        distance = far;
        break;  // as far back as allowed
      case 3:
        distance = random.between(1, far);
        break;
      default:
        distance = random.between(1, std::min<std::uint32_t>(far, 300));
        break;
    }
    tokens.push_back(match(length, distance));
    produced += length;
  }
  return tokens;
}

Bytes randomBlocks(Random& random, const std::vector<Token>& tokens, const Bytes& history,
                   std::uint32_t block_tokens) {
  BitWriter w;
  Bytes produced = history;
  std::size_t i = 0;
  do {
    // The upper bound is itself random, which favours short blocks. Zero is allowed and makes an
    // empty block.
    const std::size_t n = std::min<std::size_t>(tokens.size() - i,
                                                random.between(0, random.between(1, block_tokens)));
    const std::vector<Token> block(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                                   tokens.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
    // Even with all tokens used up the block is sometimes not marked final. The loop then goes on
    // with empty blocks until one is, so some streams end in an empty block.
    const bool final = i == tokens.size() && random.between(0, 3) != 0;
    // Matches may reach into earlier blocks, so expanding needs all that was produced before. The
    // bytes are also what a stored block holds.
    const Bytes bytes = expand(block, produced);
    produced.insert(produced.end(), bytes.begin(), bytes.end());
    const std::uint32_t kind = random.between(0, 9);
    // A block too long for the stored form falls to the next test and is written with the fixed
    // codes.
    if (kind < 2 && bytes.size() <= 65535) {
      storedBlock(w, bytes, final);
    } else if (kind < 5) {
      fixedBlock(w, block, final);
    } else {
      dynamicBlock(w, block, final);
    }
    if (final) break;
  } while (true);
  return w.finish();
}

}  // namespace plim_test
