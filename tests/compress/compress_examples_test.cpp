// The compressor's exact output on small inputs whose symbols and bytes are
// known: stream headers, the empty stream, the matches each strategy finds,
// the flush markers.  First, the test-side reader proves itself on streams
// from independent encoders.
#include <gtest/gtest.h>

#include <string>

#include "compress_harness.h"

namespace {

using namespace plim_test;

// Two uppercase digits per byte with one space between and none at the ends, so {0x78, 0x9C} gives
// "78 9C" and empty input gives an empty string. The expected strings in the tests must keep
// exactly this form.
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The count is clamped to the size, so asking for more than there is returns the whole input. A
// stream that is too short then fails the comparison in the caller, with no read past the end.
Bytes head(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

// ---------------------------------------------------------------------------
// The reader against the shared vectors.

TEST(Reader, DecodesIndependentStreams) {
  const auto dir = sharedDir() / "vectors";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const bool raw = name.ends_with(".rfc1951");
    const bool wrapped = name.ends_with(".rfc1950");
    if (!raw && !wrapped) continue;
    // The part before ".L" names the uncompressed file: "alice29.txt.L6.rfc1950" gives
    // "alice29.txt". It is looked up among the vectors' own inputs first, then in the corpus.
    const std::string original = name.substr(0, name.find(".L"));
    auto source = dir / "inputs" / original;
    if (!std::filesystem::exists(source)) source = sharedDir() / "corpus" / original;
    const Bytes expected = readFile(source);
    ReaderOptions options;
    options.strict = false;
    options.record_symbols = false;
    const Bytes stream = readFile(entry.path());
    const ReadResult r =
        wrapped ? readWrappedStream(stream, options) : readRawDeflate(stream, options);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    EXPECT_TRUE(r.finished) << name;
    // Decoding must also end at the last byte of the file; correct data alone would not show that
    // the trailer was read or that nothing follows it.
    EXPECT_EQ(r.consumed, stream.size()) << name;
    EXPECT_TRUE(r.data == expected) << name;
    ++checked;
  }
  // Without a minimum, a directory holding no names with the two suffixes would pass without
  // decoding anything.
  EXPECT_GE(checked, 40);
}

TEST(Reader, RejectsDamage) {
  const Bytes good = readFile(sharedDir() / "vectors" / "alice29.txt.L6.rfc1950");
  // Guards the edits below: back() and bad[1] need bytes to exist, and half of the stream must
  // still reach well past the two header bytes.
  ASSERT_GT(good.size(), 100u);
  Bytes bad = good;
  bad.back() ^= 1;  // the trailer
  EXPECT_FALSE(readWrappedStream(bad, {.strict = false}).ok);
  bad = good;
  // The two header bytes, read as one big-endian number, must be a multiple of 31. Flipping the
  // lowest bit changes that number by one, so the check must fail.
  bad[1] ^= 1;  // the header check
  EXPECT_FALSE(readWrappedStream(bad, {.strict = false}).ok);
  bad = head(good, good.size() / 2);
  EXPECT_FALSE(readWrappedStream(bad, {.strict = false}).ok);
  // A distance back before the start: a fixed block whose first symbol is a
  // length (257: 0000001) and distance code 0.
  const Bytes far = {0x03, 0x02, 0x00};
  // Bits are taken lowest first. 0x03 supplies 1 (final), 1 0 (fixed codes) and five zeros; 0x02
  // supplies 0 1, which completes 0000001, and then five zeros for the distance code. That is
  // length 3 at distance 1 with no output yet, so there is nothing to copy from.
  const ReadResult r = readRawDeflate(far);
  EXPECT_FALSE(r.ok);
}

// ---------------------------------------------------------------------------
// Stream headers and the smallest streams.

TEST(Examples, EmptyStream) {
  // After the header, 03 00 is a final fixed block: three header bits and the seven zero bits of
  // the end symbol, padded to two bytes. 00 00 00 01 is the Adler-32 of no data. At level 0 the
  // block is a stored one instead: 01, length 0000 and its complement FFFF.
  EXPECT_EQ(hex(compressOnce({})), "78 9C 03 00 00 00 00 01");
  EXPECT_EQ(hex(compressOnce({}, {.level = 0})), "78 DA 01 00 00 FF FF 00 00 00 01");
}

// The second header byte holds the level class in its top two bits, the dictionary flag 0x20, and
// five check bits that make the pair a multiple of 31. Setting the flag therefore changes the
// check bits too: 0x78DA is 31 * 998, and with a dictionary it becomes 0x78F9, 31 * 999.
TEST(Examples, HeaderByLevel) {
  // Level, header without and with a dictionary (window bits 15).
  const struct {
    int level;
    const char* plain;
    const char* with_dictionary;
  } cases[] = {{0, "78 DA", "78 F9"}, {1, "78 01", "78 3F"}, {2, "78 01", "78 3F"},
               {3, "78 5E", "78 7D"}, {4, "78 5E", "78 7D"}, {5, "78 9C", "78 BB"},
               {6, "78 9C", "78 BB"}, {7, "78 DA", "78 F9"}, {8, "78 DA", "78 F9"},
               {9, "78 DA", "78 F9"}, {-1, "78 9C", "78 BB"}};
  const Bytes dictionary = bytesOf("a dictionary of some length");
  const std::uint32_t id = referenceAdler32(dictionary.data(), dictionary.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(hex(head(compressOnce(bytesOf("hello"), {.level = c.level}), 2)), c.plain);
    const Bytes out = compressOnce(bytesOf("hello"), {.level = c.level, .dictionary = dictionary});
    EXPECT_EQ(hex(head(out, 2)), c.with_dictionary);
    ASSERT_GE(out.size(), 6u);
    // With a dictionary, its Adler-32 follows the header, high byte first. The top byte is widened
    // to unsigned before the shift, because a value of 128 or more shifted by 24 does not fit an
    // int.
    EXPECT_EQ((std::uint32_t{out[2]} << 24) | (out[3] << 16) | (out[4] << 8) | out[5], id);
  }
}

TEST(Examples, HeaderByWindowBits) {
  for (int bits = 8; bits <= 15; ++bits) {
    const Bytes out = compressOnce(bytesOf("hello"), {.level = 6, .window_bits = bits});
    ASSERT_GE(out.size(), 2u);
    // The low four bits are 8 for deflate and the high four are the window bits less 8, so 8 gives
    // 0x08 and 15 gives 0x78.
    EXPECT_EQ(out[0], 0x08 + 16 * (bits - 8)) << bits;
    EXPECT_EQ((out[0] * 256 + out[1]) % 31, 0) << bits;
    EXPECT_EQ(out[1] & 0xE0, 0x80) << bits;  // FLEVEL 2, no dictionary
  }
}

TEST(Examples, RawStreamHasNoHeaderOrTrailer) {
  // Negative window bits ask for raw deflate. What remains is the same two-byte block as in the
  // wrapped empty stream.
  const Bytes out = compressOnce({}, {.level = 6, .window_bits = -15});
  EXPECT_EQ(hex(out), "03 00");
}

// ---------------------------------------------------------------------------
// Symbols: what the strategies find.

std::vector<DeflateSymbol> symbolsOf(const std::string& text, CompressSettings settings) {
  const Bytes input = bytesOf(text);
  const Bytes out = compressOnce(input, settings);
  const ReadResult r = readBack(out, settings, true);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data == input);
  return dataSymbols(r);
}

std::vector<DeflateSymbol> concat(std::vector<DeflateSymbol> a,
                                  const std::vector<DeflateSymbol>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using S = DeflateSymbol;

TEST(Examples, AbcRepeated) {
  // In "abcabcabc" the second "abc" could only match offset 0, which is never a candidate, so its
  // 'a' stays a literal. The match starts at offset 4, pointing to offset 1, and covers the last 5
  // bytes. A leading 'x' moves the first "abc" to offset 1, so all 6 remaining bytes match.
  for (int level : {1, 6}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(symbolsOf("abcabcabc", {.level = level}), concat(literals("abca"), {S::match(5, 3)}));
    EXPECT_EQ(symbolsOf("xabcabcabc", {.level = level}),
              concat(literals("xabc"), {S::match(6, 3)}));
  }
}

TEST(Examples, SixHundredEqualBytes) {
  const std::string run(600, 'z');
  // The second 'z' could only match offset 0, so two literals come first. The other 598 bytes
  // split into 258 + 258 + 82, 258 being the longest match deflate can express.
  const auto two = literals("zz");
  // At level 1 the second match, at offset 260, points to offset 2, where the first match began,
  // and not to 259. Offsets inside a long match are not found as candidates here, whereas levels 6
  // and 9 find the byte just before.
  EXPECT_EQ(symbolsOf(run, {.level = 1}),
            concat(two, {S::match(258, 1), S::match(258, 258), S::match(82, 258)}));
  for (int level : {6, 9}) {
    EXPECT_EQ(symbolsOf(run, {.level = level}),
              concat(two, {S::match(258, 1), S::match(258, 1), S::match(82, 1)}))
        << level;
  }
}

TEST(Examples, GreedyAgainstLazy) {
  // The second "abcdef" starts at offset 11. Greedy levels take "abc" from offset 1 at once
  // (distance 10), then "def" from offset 7 (distance 7). Lazy levels look one byte further, find
  // "bcdef" at offset 5 (distance 7, length 5), and give up 'a' as a literal to get it.
  const std::string text = "Qabc_bcdefZabcdefY";
  for (int level = 1; level <= 3; ++level) {
    EXPECT_EQ(
        symbolsOf(text, {.level = level}),
        concat(concat(literals("Qabc_bcdefZ"), {S::match(3, 10), S::match(3, 7)}), literals("Y")))
        << level;
  }
  for (int level = 4; level <= 9; ++level) {
    EXPECT_EQ(symbolsOf(text, {.level = level}),
              concat(concat(literals("Qabc_bcdefZa"), {S::match(5, 7)}), literals("Y")))
        << level;
  }
}

// Filler whose 3-byte strings are all distinct and share none with the
// letters around it: a 16-bit counter, high byte first, kept below 0x0800.
std::string filler(std::size_t n) {
  std::string out;
  for (unsigned i = 0; out.size() < n; ++i) {
    out += static_cast<char>(i >> 8);
    out += static_cast<char>(i & 0xFF);
  }
  // Bytes are added in pairs, so an odd n overshoots by one: for 4093 the loop writes 4094 and the
  // last is cut off.
  out.resize(n);
  return out;
}

int countMatches(const std::vector<DeflateSymbol>& symbols) {
  int n = 0;
  for (const auto& s : symbols) n += s.kind == DeflateSymbol::MATCH;
  return n;
}

TEST(Examples, FarThreeByteMatchesAreDropped) {
  // '#' first: the string at offset 0 is never a candidate.
  auto far = [](const std::string& word, std::size_t distance) {
    // The second copy of the word starts exactly `distance` after the first. The distance must be
    // at least the word's length, or the unsigned subtraction wraps. The closing '!' is a literal,
    // which puts the match second from the end of the symbols.
    return "#" + word + filler(distance - word.size()) + word + "!";
  };
  // Lazy matching drops a 3-byte match more than 4096 back: 4097 gives none and 4096 still gives
  // one. A 4-byte match is kept even at 5000.
  auto s = symbolsOf(far("XYZ", 4097), {.level = 6});
  EXPECT_EQ(countMatches(s), 0);
  s = symbolsOf(far("XYZ", 4096), {.level = 6});
  ASSERT_EQ(countMatches(s), 1);
  EXPECT_EQ(s[s.size() - 2], S::match(3, 4096));
  s = symbolsOf(far("WXYZ", 5000), {.level = 6});
  ASSERT_EQ(countMatches(s), 1);
  EXPECT_EQ(s[s.size() - 2], S::match(4, 5000));
  // The greedy levels keep far 3-byte matches.
  s = symbolsOf(far("XYZ", 4097), {.level = 1});
  ASSERT_EQ(countMatches(s), 1);
  EXPECT_EQ(s[s.size() - 2], S::match(3, 4097));
}

TEST(Examples, FilteredDropsShortMatchesWhenLazy) {
  const std::string five = "#abcdeXabcdeY";   // a 5-byte match
  const std::string six = "#abcdefXabcdefY";  // a 6-byte match
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    const CompressSettings filtered{.level = level, .strategy = STRATEGY_FILTERED};
    // With the filtered strategy, the lazy levels (4 and up) drop matches of 5 bytes or fewer.
    // Trying again one byte later finds only a shorter match, so the count is 0 and not 1. The
    // greedy levels keep the match.
    EXPECT_EQ(countMatches(symbolsOf(five, filtered)), level >= 4 ? 0 : 1);
    EXPECT_EQ(countMatches(symbolsOf(six, filtered)), 1);
    EXPECT_EQ(countMatches(symbolsOf(five, {.level = level})), 1);
  }
}

TEST(Examples, HuffmanOnlyHasNoMatches) {
  const Bytes text = readFile(sharedDir() / "corpus" / "xargs.1");
  for (int level = 1; level <= 9; ++level) {
    const CompressSettings settings{.level = level, .strategy = STRATEGY_HUFFMAN_ONLY};
    const ReadResult r = readBack(compressOnce(text, settings), settings, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.data == text);
    EXPECT_EQ(countMatches(dataSymbols(r)), 0) << level;
  }
}

// ---------------------------------------------------------------------------
// Blocks and markers.

TEST(Examples, FlushMarkers) {
  const Bytes text = bytesOf("the quick brown fox jumps over the lazy dog, the lazy dog");
  for (int flush : {FLUSH_SYNC, FLUSH_FULL}) {
    for (int level : {0, 1, 6}) {
      const StreamRun run =
          compressStream(text, {.level = level}, {.in_chunk = 20, .flushes = {flush}});
      ASSERT_TRUE(run.ok) << run.error;
      ASSERT_FALSE(run.flush_points.empty());
      for (const FlushPoint& p : run.flush_points) {
        const Bytes upto = head(run.output, p.output_size);
        // The length 0000 and complement FFFF of an empty stored block, which starts its length on
        // a byte boundary; the output so far thus ends on a whole byte.
        EXPECT_EQ(hex(Bytes(upto.end() - 4, upto.end())), "00 00 FF FF");
        // Everything given so far decodes from what was handed out.
        ReaderOptions partial{.allow_unfinished = true};
        // The first two bytes are the header, which the raw reader does not take. No final block
        // has been written at a flush point, so an unfinished stream has to be allowed.
        const ReadResult r = readRawDeflate(upto.data() + 2, upto.size() - 2, partial);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.data ==
                    Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(p.input_used)));
      }
      const ReadResult r = readBack(run.output, {}, true);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.data == text);
    }
  }
}

TEST(Examples, FullFlushForgetsHistory) {
  const Bytes text = bytesOf("abcdefghij abcdefghij abcdefghij abcdefghij");
  // The chunk size equals the length of "abcdefghij ", so each piece repeats the one before it.
  // Any history kept over the flush would show up as a match into the previous piece.
  const StreamRun run =
      compressStream(text, {.level = 6}, {.in_chunk = 11, .flushes = {FLUSH_FULL}});
  ASSERT_TRUE(run.ok) << run.error;
  // Decode each piece between flush points on its own: no match may reach
  // behind the piece's start.
  std::size_t from = 2, used = 0;
  for (const FlushPoint& p : run.flush_points) {
    const ReadResult r =
        readRawDeflate(run.output.data() + from, p.output_size - from, {.allow_unfinished = true});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.data == Bytes(text.begin() + static_cast<std::ptrdiff_t>(used),
                                text.begin() + static_cast<std::ptrdiff_t>(p.input_used)));
    from = p.output_size;
    used = p.input_used;
  }
}

TEST(Examples, PartialFlushMakesInputDecodable) {
  const Bytes text = bytesOf("partial flushes, partial flushes, and more partial flushes");
  const StreamRun run =
      compressStream(text, {.level = 6}, {.in_chunk = 7, .flushes = {FLUSH_PARTIAL}});
  ASSERT_TRUE(run.ok) << run.error;
  for (const FlushPoint& p : run.flush_points) {
    // Decoding starts from the beginning at every flush point, unlike the full flush test, because
    // a partial flush keeps the history and later matches may reach back over it.
    const ReadResult r =
        readRawDeflate(run.output.data() + 2, p.output_size - 2, {.allow_unfinished = true});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.data ==
                Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(p.input_used)));
  }
  EXPECT_TRUE(readBack(run.output, {}).data == text);
}

TEST(Examples, StoredBlocksAtLevelZero) {
  Random rng(7);
  // A stored block's length field has 16 bits, so it holds at most 65535 bytes. Three full blocks
  // leave 1000 bytes over, and at least four blocks are needed; the compressor may cut more.
  const Bytes input = rng.bytes(3 * 65535 + 1000);
  const CompressSettings settings{.level = 0, .memory_level = 9};
  const ReadResult r = readBack(compressOnce(input, settings), settings, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data == input);
  ASSERT_GE(r.blocks.size(), 4u);
  for (std::size_t i = 0; i < r.blocks.size(); ++i) {
    EXPECT_EQ(r.blocks[i].type, DeflateBlock::STORED);
    EXPECT_LE(r.blocks[i].stored_length, 65535u);
    // Only the last block may carry the final flag; an earlier one would make a reader stop there.
    EXPECT_EQ(r.blocks[i].final, i + 1 == r.blocks.size());
  }
}

TEST(Examples, StoredWhenIncompressible) {
  Random rng(11);
  // Random bytes give almost nothing but literals, so about 20000 symbols fill one block of 16383
  // and leave some 3600 for a second. Huffman codes save nothing on such data, so both blocks
  // should be stored.
  const Bytes input = rng.bytes(20000);
  const ReadResult r = readBack(compressOnce(input, {.level = 6}), {}, true);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.blocks.size(), 2u);  // 16383 symbols a block at memory level 8
  for (const auto& block : r.blocks) EXPECT_EQ(block.type, DeflateBlock::STORED);
}

TEST(Examples, DictionaryIsUsed) {
  const Bytes dictionary = bytesOf("the common words of the messages: hello, world, goodbye");
  const Bytes input = bytesOf("hello, world");
  const CompressSettings settings{.level = 1, .dictionary = dictionary};
  const Bytes out = compressOnce(input, settings);
  EXPECT_EQ(hex(head(out, 2)), "78 3F");
  const ReadResult r = readBack(out, settings, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data == input);
  EXPECT_TRUE(r.has_dictionary);
  const auto s = dataSymbols(r);
  ASSERT_FALSE(s.empty());
  // "hello, world" begins at offset 34 of the 55-byte dictionary, and the input follows directly
  // after the dictionary. The whole input is thus one match of length 12 at distance 55 - 34 = 21.
  EXPECT_EQ(s[0], S::match(12, dictionary.size() - 34));
}

TEST(Examples, DataKind) {
  auto kind = [](const Bytes& input, int level) {
    StreamRecord stream{};
    EXPECT_EQ(deflateInit(&stream, level), STATUS_OK);
    // The 1000 spare bytes leave room for the header, trailer and block overhead even when the
    // data does not shrink, so a single finishing call can reach the end of the stream.
    Bytes out(input.size() + 1000);
    stream.in_next = input.data();
    stream.in_left = static_cast<std::uint32_t>(input.size());
    stream.out_next = out.data();
    stream.out_left = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(deflate(&stream, FLUSH_FINISH), STATUS_STREAM_END);
    // Copied out before deflateEnd, so the result does not depend on what that call does to the
    // record.
    const int k = stream.data_kind;
    deflateEnd(&stream);
    return k;
  };
  Random rng(3);
  EXPECT_EQ(kind(bytesOf("plain text, nothing else"), 6), DATA_TEXT);
  EXPECT_EQ(kind(rng.bytes(1000), 6), DATA_BINARY);
  // At level 0 the kind stays unknown even for plain text, while empty input at level 6 counts as
  // text.
  EXPECT_EQ(kind(bytesOf("plain text"), 0), DATA_UNKNOWN);
  EXPECT_EQ(kind({}, 6), DATA_TEXT);
}

}  // namespace
