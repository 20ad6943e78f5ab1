// plim::compressor and plim::decompressor: spans down to one byte over the
// corpus, flush patterns and level changes against the C engine, deep
// copies, resets, resynchronisation, dictionaries on request, the limit,
// gzip header fields, moves and self-moves, and allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cxx_test_bytes.h"
#include "plim.h"
#include "plim.hpp"

namespace {

using namespace plim_test;

// Input pieces and output spans for a stepped run: sizes drawn from
// 1..in_max and 1..out_max (every size exactly that when the seed is 0).
struct Spans {
  std::size_t in_max = 1;
  std::size_t out_max = 1;
  // Zero is a mode of its own: {1, 1} leaves it at 0 and so steps exactly one byte in and one byte
  // out, while {5000, 700, 101} draws sizes at random but repeatably.
  std::uint64_t seed = 0;
};

// Seed 0 returns max without touching rng. Otherwise the lower bound of 1 matters: a size of zero
// would keep the loop in pieces() from advancing. max has to fit in 32 bits.
std::size_t draw(Random& rng, std::size_t max, std::uint64_t seed) {
  return seed == 0 ? max : rng.between(1, static_cast<std::uint32_t>(max));
}

// Cuts total into sizes that add up to it; total 10 with in_max 4 and seed 0 gives 4, 4, 2, and
// total 0 gives an empty list. The generator is created here from the seed alone, so a second call
// with the same arguments returns the same cuts. The comparisons with the C engine rely on that to
// feed both engines identical pieces.
std::vector<std::size_t> pieces(std::size_t total, Spans spans) {
  Random rng(spans.seed + 11);
  std::vector<std::size_t> sizes;
  for (std::size_t pos = 0; pos < total;) {
    // Clipped to what is left, so the last piece may be shorter than the size drawn.
    const std::size_t n = std::min(draw(rng, spans.in_max, spans.seed), total - pos);
    sizes.push_back(n);
    pos += n;
  }
  return sizes;
}

// Compresses data piece by piece, each piece followed by the next flush of
// the pattern (the last by finish), with output spans from `spans`.
// marks gets the output size after each piece.
ByteVector compressSteps(plim::compressor& engine, const Bytes& data, Spans spans,
                         const std::vector<plim::flush>& pattern = {plim::flush::none},
                         std::vector<std::size_t>* marks = nullptr) {
  // Draws only the output spans; the input cuts come from the separate generator inside pieces(),
  // so the number of steps taken has no effect on where the input is cut.
  Random rng(spans.seed);
  ByteVector out;
  ByteVector room(spans.out_max);
  const std::vector<std::size_t> sizes = pieces(data.size(), spans);
  std::size_t pos = 0;
  // One round more than there are pieces: the extra one brings no input and carries finish. Empty
  // data therefore still gets its finish.
  for (std::size_t i = 0; i <= sizes.size(); ++i) {
    const std::size_t n = i < sizes.size() ? sizes[i] : 0;
    // The pattern repeats over the pieces: with {sync, none}, pieces 0, 2, 4 end in a sync flush
    // and pieces 1, 3, 5 in none.
    const plim::flush mode = i == sizes.size() ? plim::flush::finish : pattern[i % pattern.size()];
    auto input = byteView(data).subspan(pos, n);
    // Counts steps in a row that neither took nor gave a byte. Three of them leave the loop, so an
    // engine that is stuck ends in the failure below instead of hanging the test.
    for (int idle = 0; idle < 3;) {
      const auto span = std::span(room).first(draw(rng, spans.out_max, spans.seed));
      const plim::step_result r = engine.step(input, span, mode);
      // Only the first r.produced bytes of the span are this step's output; the rest of room still
      // holds older bytes.
      out.insert(out.end(), span.begin(), span.begin() + static_cast<std::ptrdiff_t>(r.produced));
      input = input.subspan(r.consumed);
      // The only successful way out. It comes before marks is extended, so marks holds one entry
      // for each data piece and none for the finish round.
      if (r.ended) return out;
      // A span left partly empty shows that the flush has nothing more to give. A span filled to
      // the brim may hide pending output, so the same flush is asked for again, now with empty
      // input.
      if (input.empty() && r.produced < span.size()) break;
      idle = r.consumed == 0 && r.produced == 0 ? idle + 1 : 0;
    }
    pos += n;
    if (marks != nullptr) marks->push_back(out.size());
  }
  ADD_FAILURE() << "the compressor did not end";
  return out;
}

// Decompresses stream with input pieces and output spans from `spans`,
// until it ends with all input consumed.
ByteVector decompressSteps(plim::decompressor& engine, std::span<const std::byte> stream,
                           Spans spans) {
  // The offset gives other draws than compressSteps makes from the same seed.
  Random rng(spans.seed + 5);
  ByteVector out;
  ByteVector room(spans.out_max);
  std::size_t pos = 0;
  // As in compressSteps, three steps without any progress end the loop and lead to the failure
  // below.
  for (int idle = 0; idle < 3;) {
    // Offers a piece from the first byte not yet consumed, so bytes the engine left alone are
    // offered again. At the end of the stream the piece is empty, which still lets the engine hand
    // out output it holds back.
    const auto input =
        stream.subspan(pos, std::min(draw(rng, spans.in_max, spans.seed), stream.size() - pos));
    const auto span = std::span(room).first(draw(rng, spans.out_max, spans.seed));
    const plim::step_result r = engine.step(input, span);
    out.insert(out.end(), span.begin(), span.begin() + static_cast<std::ptrdiff_t>(r.produced));
    pos += r.consumed;
    // An end reported with input still left is not enough: the loop then steps on, so that a
    // second gzip member after the first is decoded too.
    if (r.ended && pos == stream.size()) return out;
    idle = r.consumed == 0 && r.produced == 0 ? idle + 1 : 0;
  }
  ADD_FAILURE() << "no progress at input " << pos << " of " << stream.size();
  return out;
}

// The C engine over the same pieces, each with its flush, ample output.
Bytes cDeflatePieces(const Bytes& data, const std::vector<std::size_t>& sizes,
                     const std::vector<int>& pattern, int window_bits, int level = 6,
                     const std::vector<std::pair<std::size_t, int>>& level_changes = {}) {
  StreamRecord s{};
  EXPECT_EQ(deflateInit2(&s, level, METHOD_DEFLATED, window_bits, 8, STRATEGY_DEFAULT), STATUS_OK);
  // Room for twice the data plus 4096 bytes for tiny inputs, so one deflate call per piece is
  // enough and no loop over output is needed.
  Bytes out(data.size() * 2 + 4096);
  s.out_next = out.data();
  s.out_left = static_cast<std::uint32_t>(out.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= sizes.size(); ++i) {
    // Applied before the piece of that index is handed over, at the same point where
    // LevelChangesMatchTheCEngine calls params(), since the place of a change shapes the output.
    for (const auto& [piece, new_level] : level_changes) {
      if (piece != i) continue;
      const int status = deflateParams(&s, new_level, STRATEGY_DEFAULT);
      EXPECT_TRUE(status == STATUS_OK || status == STATUS_BUFFER_ERROR) << status;
    }
    const std::size_t n = i < sizes.size() ? sizes[i] : 0;
    s.in_next = data.data() + pos;
    s.in_left = static_cast<std::uint32_t>(n);
    // Same schedule as compressSteps: the pattern cycles over the pieces and the extra, empty
    // round finishes.
    const int flush = i == sizes.size() ? FLUSH_FINISH : pattern[i % pattern.size()];
    const int status = deflate(&s, flush);
    EXPECT_TRUE(status == STATUS_OK || status == STATUS_STREAM_END || status == STATUS_BUFFER_ERROR)
        << status;
    pos += n;
  }
  // Cuts the buffer to what was written; the total has to be read before deflateEnd releases the
  // stream.
  out.resize(s.out_total);
  deflateEnd(&s);
  return out;
}

TEST(Engines, OneByteSpansOverTheCorpus) {
  const auto files = corpusData(6000);
  if (files.empty()) GTEST_SKIP() << "no corpus at " << sharedDir();
  for (const auto& [name, data] : files) {
    for (plim::format format : kFormats) {
      const std::string what = name + " " + formatName(format);
      // The result of the single call is the reference: cutting the input and output into single
      // bytes must not change one byte of it.
      const ByteVector whole = plim::compress(data, {.format = format});
      // Compression one byte at a time only where the framing differs.
      if (format == plim::format::gzip || data.size() < 20000) {
        plim::compressor c({.format = format});
        EXPECT_EQ(compressSteps(c, data, {1, 1}), whole) << what;
      }
      // Each stream is read twice, once told its format and once left to detect it; both decoders
      // must then report the actual format.
      for (plim::format reading : {format, plim::format::automatic}) {
        plim::decompressor d({.format = reading});
        EXPECT_EQ(decompressSteps(d, whole, {1, 1}), byteVector(data)) << what;
        EXPECT_EQ(d.detected_format(), format) << what;
        EXPECT_EQ(d.total_in(), whole.size());
        EXPECT_EQ(d.total_out(), data.size());
      }
    }
  }
}

TEST(Engines, FlushPatternsAndSpansMatchTheCEngine) {
  const Bytes data = corpusSample(kSanitized ? 30000 : 120000);
  const std::vector<std::vector<plim::flush>> patterns = {
      {plim::flush::none},
      {plim::flush::partial},
      {plim::flush::sync, plim::flush::none},
      {plim::flush::full, plim::flush::none, plim::flush::none},
      {plim::flush::none, plim::flush::partial, plim::flush::sync, plim::flush::full},
  };
  std::uint64_t seed = 100;
  for (const auto& pattern : patterns) {
    for (plim::format format : kFormats) {
      // A new seed for each pattern and format, so each combination gets its own cuts.
      ++seed;
      const Spans spans{5000, 700, seed};
      plim::compressor c({.format = format});
      const ByteVector stream = compressSteps(c, data, spans, pattern);
      std::vector<int> codes;
      // The casts rely on the C++ flush values being numerically the same as the C flush codes.
      for (plim::flush f : pattern) codes.push_back(static_cast<int>(f));
      // Calling pieces() again with the same spans reproduces the cuts compressSteps used. Window
      // bits of 15 ask the C engine for the wrapped format, -15 for bare deflate data, which
      // serves for raw and as the body of the gzip case.
      const Bytes raw_or_wrapped = cDeflatePieces(data, pieces(data.size(), spans), codes,
                                                  format == plim::format::wrapped ? 15 : -15);
      Bytes expected = raw_or_wrapped;
      if (format == plim::format::gzip) {
        // The C engine's raw data between the header and trailer.
        const ByteVector empty_member = plim::compress(Bytes{});
        // With default options the gzip header is its ten fixed bytes, with no name, comment or
        // extra field after them, so an empty member supplies it.
        expected = plainBytes(std::span(empty_member).first(10));
        expected.insert(expected.end(), raw_or_wrapped.begin(), raw_or_wrapped.end());
        const std::uint32_t crc = plim::crc32(data);
        // The gzip trailer is the CRC-32 and then the length, each least significant byte first: a
        // length of 120000 is written as C0 D4 01 00.
        for (std::uint32_t v : {crc, static_cast<std::uint32_t>(data.size())}) {
          for (int i = 0; i < 4; ++i) expected.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
      }
      EXPECT_EQ(plainBytes(stream), expected) << formatName(format) << " seed " << seed;
      // Built without a format, so it also has to recognise each of the formats, raw data
      // included.
      plim::decompressor d;
      EXPECT_EQ(decompressSteps(d, stream, {900, 1100, seed}), byteVector(data));
    }
  }
}

TEST(Engines, LevelChangesMatchTheCEngine) {
  const Bytes data = corpusSample(kSanitized ? 20000 : 60000);
  // Only the 4000 and the seed matter to pieces(); the output spans are drawn in the loop below.
  const Spans spans{4000, 3, 7};
  const auto sizes = pieces(data.size(), spans);
  // Changes before piece 0 (nothing to flush), then across every kind of
  // matching, with one-byte to three-byte output spans for the flushes.
  const std::vector<std::pair<std::size_t, int>> changes = {{0, 1}, {2, 9}, {4, 0}, {6, 4},
                                                            {8, 2}, {9, 2}, {11, 6}};
  // Starts at level 3, as the C engine does further down, so that the change to level 1 before
  // piece 0 really is a change.
  plim::compressor c({.format = plim::format::raw, .level = 3});
  Random rng(7);
  ByteVector out;
  ByteVector room(3);
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= sizes.size(); ++i) {
    for (const auto& [piece, level] : changes) {
      // params() is given no output span, so whatever a change flushes has to come out through the
      // steps that follow, at most three bytes at a time. A change whose index lies beyond the
      // last round is applied on neither side.
      if (piece == i) c.params(level, plim::strategy::standard);
    }
    const std::size_t n = i < sizes.size() ? sizes[i] : 0;
    const plim::flush mode = i == sizes.size() ? plim::flush::finish : plim::flush::none;
    auto input = byteView(data).subspan(pos, n);
    for (;;) {
      const auto span = std::span(room).first(rng.between(1, 3));
      const plim::step_result r = c.step(input, span, mode);
      out.insert(out.end(), span.begin(), span.begin() + static_cast<std::ptrdiff_t>(r.produced));
      input = input.subspan(r.consumed);
      // Leaves the piece only when a span was not filled, since a full one may mean that flushed
      // bytes are still waiting.
      if (r.ended || (input.empty() && r.produced < span.size())) break;
    }
    pos += n;
  }
  EXPECT_EQ(plainBytes(out), cDeflatePieces(data, sizes, {FLUSH_NONE}, -15, 3, changes));
  EXPECT_EQ(plim::decompress(out, {.format = plim::format::raw}), byteVector(data));
  // Level 10 is out of range and the overload without std::nothrow throws; a strategy of 7 is
  // refused too, and there the error comes back as a value.
  EXPECT_THROW(c.params(10, plim::strategy::standard), plim::error);
  EXPECT_EQ(c.params(1, static_cast<plim::strategy>(7), std::nothrow), plim::errc::stream_error);
}

TEST(Engines, CopyIsDeepAndResetStartsOver) {
  const Bytes data = corpusSample(kSanitized ? 20000 : 80000);
  const std::size_t half = data.size() / 2;
  const std::string dictionary = "a dictionary the copy must keep as well";
  for (plim::format format : kFormats) {
    // The options give the engine more to carry across a copy than its window: a dictionary, which
    // is set for the wrapped format alone, and a name and time for the gzip header.
    const plim::compress_options options{.format = format,
                                         .level = 7,
                                         .dictionary = format == plim::format::wrapped
                                                           ? plim::as_byte_span(dictionary)
                                                           : std::span<const std::byte>{},
                                         .name = "copied.txt",
                                         .mtime = 1234567};
    const ByteVector expected = plim::compress(data, options);
    // Large enough for the whole stream, so each half of the data can be passed in a single step.
    ByteVector room(expected.size() + 64);
    plim::compressor original(options);
    const auto first = original.step(byteView(data).first(half), room);
    // finish() below resumes exactly at half, so the first step must have taken all of it.
    ASSERT_EQ(first.consumed, half);
    // Saved apart from room, because each call of finish() overwrites room from its start.
    const ByteVector prefix(room.begin(),
                            room.begin() + static_cast<std::ptrdiff_t>(first.produced));

    // Held in an optional so that the object can be destroyed at a chosen moment, before its
    // successor is used.
    std::optional<plim::compressor> copy(original.copy());
    // Feeds the second half to the given engine and puts the common prefix in front, so the
    // original and the copy must each arrive at the same complete stream.
    auto finish = [&](plim::compressor& c) {
      const auto r = c.step(byteView(data).subspan(half), room, plim::flush::finish);
      EXPECT_TRUE(r.ended);
      ByteVector all = prefix;
      all.insert(all.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.produced));
      return all;
    };
    // The original goes on, and is gone, before the copy goes on.
    EXPECT_EQ(finish(original), expected) << formatName(format);
    plim::compressor survivor = std::move(*copy);
    // This is the optional's reset: it destroys the moved-from object, while survivor keeps the
    // engine.
    copy.reset();
    // Replaces the original's engine as well. Anything the copy still shared with it would now be
    // gone, and the next call would show it.
    original = plim::compressor(options);
    EXPECT_EQ(finish(survivor), expected) << formatName(format);
    EXPECT_EQ(survivor.total_in(), data.size());

    // The engine's own reset keeps the options: the name, level and dictionary must still be in
    // force, since the output has to equal that of a fresh engine.
    survivor.reset();
    EXPECT_EQ(survivor.total_in(), 0u);
    plim::compressor fresh(options);
    EXPECT_EQ(compressSteps(survivor, data, {3000, 500, 3}), expected);
    EXPECT_EQ(compressSteps(fresh, data, {3000, 500, 3}), expected);
  }

  // A decompressor reset detects each stream anew.
  plim::decompressor d;
  // Each format follows a different one and gzip comes back at the end, so a detection left over
  // from the previous stream would show.
  for (plim::format format :
       {plim::format::gzip, plim::format::raw, plim::format::wrapped, plim::format::gzip}) {
    d.reset();
    EXPECT_EQ(d.detected_format(), plim::format::automatic);
    const ByteVector stream = plim::compress(data, {.format = format});
    EXPECT_EQ(decompressSteps(d, stream, {777, 999, 9}), byteVector(data));
    EXPECT_EQ(d.detected_format(), format);
  }
}

TEST(Engines, SyncRecoversAfterDamage) {
  const Bytes data = corpusSample(24000);
  // Seed 0 makes the pieces exactly this long, so piece k starts at k * piece in the data and
  // marks[k] is the stream offset just after its flush.
  const std::size_t piece = data.size() / 8;
  for (plim::format format : kFormats) {
    plim::compressor c({.format = format});
    std::vector<std::size_t> marks;
    // A full flush ends on a byte boundary and drops the history, so the pieces after a marker can
    // be decoded without the ones before it. That is what makes recovery possible here.
    ByteVector stream = compressSteps(c, data, {piece, 100000, 0}, {plim::flush::full}, &marks);
    ASSERT_GE(marks.size(), 4u);
    // The block after the second marker: final, of the reserved type.
    stream[marks[1]] = std::byte{0x07};

    plim::decompressor d({.format = format});
    ByteVector room(data.size() + 16);
    const auto failed = d.step(stream, room, std::nothrow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), plim::errc::data_error);
    EXPECT_STREQ(failed.message(), "invalid block type");
    // The output of the two sound pieces is delivered and counted although the step as a whole
    // fails.
    EXPECT_EQ(d.total_out(), 2 * piece);
    // Still failed until a marker is found.
    EXPECT_EQ(d.step(std::span(stream).subspan(d.total_in()), room, std::nothrow).error(),
              plim::errc::data_error);

    const std::size_t at = static_cast<std::size_t>(d.total_in());
    // Two bytes are too few for the four-byte marker 00 00 FF FF, so they are consumed without a
    // find and the search goes on in the next call.
    const auto none = d.sync(std::span(stream).subspan(at, 2));
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.consumed, 2u);
    const auto found = d.sync(std::span(stream).subspan(at + 2));
    ASSERT_TRUE(found.found) << formatName(format);
    // The search stops right behind the next marker, the one that closes the damaged piece, so
    // decoding resumes with the fourth piece.
    EXPECT_EQ(at + 2 + found.consumed, marks[2]);

    const auto rest = std::span(stream).subspan(marks[2]);
    const auto r = d.step(rest, room, std::nothrow);
    // Starts at 3 * piece: pieces 0 and 1 came out before the damage and piece 2 was skipped.
    const Bytes tail(data.begin() + static_cast<std::ptrdiff_t>(3 * piece), data.end());
    // Raw data carries no check value, so it can end normally after the gap.
    if (format == plim::format::raw) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->ended);
      EXPECT_EQ(plainBytes(std::span(room).first(r->produced)), tail);
    } else {
      // The check value restarted at the marker.
      EXPECT_EQ(r.error(), plim::errc::data_error);
      EXPECT_STREQ(r.message(), "incorrect data check");
      // All the remaining data is still delivered before the check fails, and sync() did not set
      // the count back: only the damaged piece is missing from the total.
      EXPECT_EQ(d.total_out(), 2 * piece + tail.size());
    }
  }
  // Until a format has been settled there is nothing to resynchronise, so sync() throws.
  plim::decompressor undecided;
  EXPECT_THROW(undecided.sync(byteView(data)), plim::error);
}

TEST(Engines, DictionaryOnRequest) {
  const std::string dictionary = "words the stream refers back to, words and more words";
  std::string text;
  for (int i = 0; i < 40; ++i) text += "more words the stream refers back to " + std::to_string(i);
  const ByteVector stream = plim::compress(
      text, {.format = plim::format::wrapped, .dictionary = plim::as_byte_span(dictionary)});
  plim::decompressor d;
  ByteVector room(text.size() + 10);
  // The first step does not fail. It takes the two header bytes and the four of the dictionary's
  // id, then stops without output so that the caller can look at dictionary_id().
  const auto asked = d.step(stream, room);
  EXPECT_EQ(asked.consumed, 6u);
  EXPECT_EQ(asked.produced, 0u);
  EXPECT_FALSE(asked.ended);
  EXPECT_EQ(d.dictionary_id(), plim::adler32(dictionary));
  const auto rest = std::span(stream).subspan(asked.consumed);
  // Going on without a dictionary is the error, and it continues from the seventh byte, since the
  // first six are already consumed.
  const auto r = d.step(rest, room, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::need_dictionary);
  // A dictionary whose checksum differs from the id is refused. The next step then reports
  // data_error instead of need_dictionary, yet the right dictionary is still accepted afterwards.
  EXPECT_EQ(d.set_dictionary(plim::as_byte_span("not it"), std::nothrow), plim::errc::data_error);
  EXPECT_EQ(d.step(rest, room, std::nothrow).error(), plim::errc::data_error);
  d.set_dictionary(plim::as_byte_span(dictionary));
  const auto done = d.step(rest, room);
  EXPECT_TRUE(done.ended);
  EXPECT_EQ(done.consumed, rest.size());
  EXPECT_EQ(plainBytes(std::span(room).first(done.produced)), Bytes(text.begin(), text.end()));
}

TEST(Engines, RawDataEndsExactlyWhereItEnds) {
  // A raw stream inside other data: total_in() finds where it ends, also
  // when small output spans make the decoder take bytes past the end in a
  // step before the one that ends the stream.
  const Bytes data = corpusSample(30000);
  const Bytes stream = plainBytes(plim::compress(data, {.format = plim::format::raw, .level = 1}));
  Bytes embedded = stream;
  for (unsigned char c : std::string_view("and what follows")) embedded.push_back(c);
  // Crosses nine tiny output sizes with three input sizes, the last offering the stream and the
  // bytes behind it in one piece.
  for (std::size_t out = 1; out <= 9; ++out) {
    for (std::size_t in : {std::size_t{1}, std::size_t{5}, embedded.size()}) {
      plim::decompressor d({.format = plim::format::raw});
      ByteVector room(out);
      ByteVector got;
      for (std::size_t pos = 0;;) {
        const auto r =
            d.step(byteView(embedded).subspan(pos, std::min(in, embedded.size() - pos)), room);
        pos += r.consumed;
        got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.produced));
        if (r.ended) break;
        // Without this, a decoder that missed the end would be stepped on empty input for ever.
        ASSERT_LT(pos, embedded.size());
      }
      EXPECT_EQ(plainBytes(got), data) << out << " " << in;
      // The position is judged by total_in() and not by pos, which adds up what the separate steps
      // reported.
      EXPECT_EQ(d.total_in(), stream.size()) << out << " " << in;
    }
  }
}

TEST(Engines, TheLimitStopsBeforeTheExcess) {
  const Bytes data(100000, 'z');
  const ByteVector stream = plim::compress(data);
  // Room for all of the data, so that only the limit can stop the step.
  ByteVector room(data.size());
  // Zero is a real limit of no output, not a way to switch the limit off.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{data.size() - 1}}) {
    plim::decompressor d({.limit = limit});
    const auto r = d.step(stream, room, std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::buffer_error) << limit;
    // Output up to the limit is delivered; only what lies beyond it is refused.
    EXPECT_EQ(d.total_out(), limit);
  }
  // The limit is inclusive: data of exactly that size passes.
  plim::decompressor exact({.limit = data.size()});
  EXPECT_EQ(decompressSteps(exact, stream, {1000, 4096, 3}), byteVector(data));
}

TEST(Engines, GzipHeaderFields) {
  const std::string long_name(5000, 'n');
  struct Case {
    std::string_view name;
    std::uint32_t mtime;
    std::string_view read_back;
  };
  // The third case shows the bound on reading: of a name of 5000 characters the first 4095 are
  // kept, and the stream still decodes without an error.
  const Case cases[] = {{"", 0, ""},
                        {"notes.txt", 1700000000, "notes.txt"},
                        {long_name, 1, {long_name.data(), 4095}}};
  for (const Case& c : cases) {
    const ByteVector stream =
        plim::compress(std::string_view("fields"), {.name = c.name, .mtime = c.mtime});
    // Byte 3 of a gzip header holds the flags, and 0x08 announces a name. An empty name must leave
    // the flag clear, not write an empty field.
    EXPECT_EQ(stream[3], std::byte{c.name.empty() ? std::uint8_t{0} : std::uint8_t{0x08}});
    plim::decompressor d;
    EXPECT_EQ(decompressSteps(d, stream, {1, 1, 0}).size(), 6u);
    EXPECT_EQ(d.header().name, c.read_back);
    EXPECT_EQ(d.header().mtime, c.mtime);
  }
  const auto vector = sharedDir() / "vectors" / "alice29.txt.7z.gz";
  if (std::filesystem::exists(vector)) {
    plim::decompressor d;
    decompressSteps(d, byteView(readFile(vector)), {4096, 65536, 0});
    EXPECT_EQ(d.header().name, "alice29.txt");
  }
}

// Every field of the header, written by each writer (the engine, one call
// on one thread and on threads) and read back by each reader (the engine
// in one-byte spans, the stream on one thread and on threads, the callback).
TEST(Engines, WholeGzipHeaderRoundTrips) {
  const std::string long_comment(5000, 'c');
  // One subfield in the usual form: two identifying bytes, a length of 3 in two bytes with the low
  // one first, then three bytes of content.
  const ByteVector extra = byteVector(Bytes{'A', 'p', 3, 0, 'x', 'y', 'z'});
  // The longest extra field possible, as its length is stored in 16 bits.
  const ByteVector long_extra(65535, std::byte{0x5a});
  struct Case {
    const char* what;
    plim::compress_options options;
    std::string_view comment_back;
  };
  // The options only view the strings and byte vectors declared above, which therefore have to
  // outlive the cases.
  const Case cases[] = {
      {"defaults", {}, ""},
      {"comment", {.comment = "a comment"}, "a comment"},
      {"extra", {.extra = extra}, ""},
      {"os and text", {.os = 3, .text = true}, ""},
      {"header crc alone", {.header_crc = true}, ""},
      {"all",
       {.name = "f.txt",
        .mtime = 77,
        .comment = "why",
        .extra = extra,
        .os = 0,
        .text = true,
        .header_crc = true},
       "why"},
      {"longest",
       {.name = "n", .comment = long_comment, .extra = long_extra, .header_crc = true},
       {long_comment.data(), 4095}},
  };
  const Bytes data = corpusSample(kSanitized ? 1100000 : 1500000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const plim::compress_options& o = c.options;
    // Compares with the options passed in, except where the header says something else: a comment
    // may come back shortened, and an os below zero means none was asked for and is read back as
    // 11. An os of 0 is a real value and stays 0.
    auto expectFields = [&](const plim::gzip_header& h) {
      EXPECT_EQ(h.name, o.name);
      EXPECT_EQ(h.mtime, o.mtime);
      EXPECT_EQ(h.comment, c.comment_back);
      EXPECT_TRUE(std::ranges::equal(h.extra, o.extra));
      EXPECT_EQ(h.os, o.os < 0 ? 11 : o.os);
      EXPECT_EQ(h.text, o.text);
      EXPECT_EQ(h.header_crc, o.header_crc);
      EXPECT_EQ(h.extra_flags, 0);
    };
    const std::string_view text = "fields";
    plim::compressor engine(o);
    const ByteVector stream = compressSteps(engine, Bytes(text.begin(), text.end()), {3, 1, 0});
    EXPECT_EQ(stream, plim::compress(text, o));
    plim::decompressor d;
    EXPECT_EQ(decompressSteps(d, stream, {1, 1, 0}).size(), text.size());
    expectFields(d.header());

    // Stored, so that the stream is long enough for the threads.
    plim::compress_options stored = o;
    stored.level = 0;
    const ByteVector big = plim::compress(data, stored);
    stored.threads = 4;
    // Threads must not change the output at all, header included.
    EXPECT_EQ(plim::compress(data, stored), big);
    for (const unsigned threads : {1u, 4u}) {
      // A new source for each thread count, as reading uses it up.
      std::istringstream source(std::string(reinterpret_cast<const char*>(big.data()), big.size()));
      plim::decompress_istream in(source, {.threads = threads});
      // The extra parentheses round the first iterator keep the line from being parsed as the
      // declaration of a function.
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(all.size(), data.size()) << threads;
      expectFields(in.header());
    }
  }
}

// The callback meets each member's header before that member's data, in
// every reader; a header whose CRC does not match fails.
TEST(Engines, EachMembersHeaderAsItIsMet) {
  ByteVector two = plim::compress(std::string_view("one"), {.name = "first", .comment = "1"});
  const ByteVector second =
      plim::compress(std::string_view("two"), {.name = "second", .mtime = 2, .header_crc = true});
  two.insert(two.end(), second.begin(), second.end());
  std::vector<std::string> seen;
  // The callback has to exist before the decoder that takes it, so it reaches the decoder through
  // this pointer. Null stands for readers without an engine to ask, and then 0 is noted.
  plim::decompressor* watched = nullptr;
  auto note = [&](const plim::gzip_header& h) {
    seen.push_back(std::string(h.name) + "/" + std::string(h.comment) + "/" +
                   std::to_string(h.mtime) + "/" +
                   std::to_string(watched != nullptr ? watched->total_out() : 0));
  };
  // Name, comment, time and the output so far. The 3 in the second entry proves the order: "one"
  // had been delivered in full, and nothing of "two".
  const std::vector<std::string> expected = {"first/1/0/0", "second//2/3"};
  {
    plim::decompressor d({.on_header = note});
    watched = &d;
    EXPECT_EQ(decompressSteps(d, two, {1, 1, 0}).size(), 6u);
    EXPECT_EQ(seen, expected);
    // Cleared before d goes out of scope, because the callback is used again below.
    watched = nullptr;
  }
  for (const unsigned threads : {1u, 4u}) {
    seen.clear();
    EXPECT_EQ(plim::decompress(two, {.threads = threads, .on_header = note}).size(), 6u);
    // Only the number of calls is compared: with no decoder watched the last field is 0, so the
    // strings would differ from expected.
    EXPECT_EQ(seen.size(), 2u);
    seen.clear();
    std::istringstream source(std::string(reinterpret_cast<const char*>(two.data()), two.size()));
    plim::decompress_istream in(source, {.threads = threads, .on_header = note});
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "onetwo");
    EXPECT_EQ(seen.size(), 2u);
  }
  ByteVector bad = second;
  // Offset 17: ten fixed bytes, six of "second" and its closing zero. The member has neither an
  // extra field nor a comment, so its CRC follows directly.
  bad[10 + std::string_view("second").size() + 1] ^= std::byte{1};  // the header CRC
  const auto r = plim::decompress(bad, {}, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::data_error);
  // The comment ends at a zero byte in the header, so one with a zero inside cannot be stored. The
  // explicit length of 3 is needed to get that zero into the view.
  EXPECT_EQ(
      plim::compress(std::string_view("x"), {.comment = std::string_view("a\0b", 3)}, std::nothrow)
          .error(),
      plim::errc::stream_error);
  // The os field is a single byte, so 255 is the largest value it can hold.
  EXPECT_EQ(plim::compress(std::string_view("x"), {.os = 256}, std::nothrow).error(),
            plim::errc::stream_error);
  // One byte more than a 16-bit length can express.
  const ByteVector too_long(65536);
  EXPECT_EQ(plim::compress(std::string_view("x"), {.extra = too_long}, std::nothrow).error(),
            plim::errc::stream_error);
}

// The bytes of a header with every field, laid out by hand.
TEST(Engines, WholeGzipHeaderLayout) {
  const ByteVector extra = byteVector(Bytes{'A', 'p', 1, 0, '!'});
  const ByteVector stream = plim::compress(std::string_view(""), {.name = "n",
                                                                  .mtime = 0x01020304,
                                                                  .comment = "c",
                                                                  .extra = extra,
                                                                  .os = 3,
                                                                  .text = true,
                                                                  .header_crc = true});
  // The flags byte 0x1f is the sum of text 1, header CRC 2, extra 4, name 8 and comment 16. The
  // time 0x01020304 appears low byte first as 4, 3, 2, 1, and the extra field comes after its
  // length 5, 0 and before the name and comment, which each end in a zero.
  Bytes expected = {0x1f, 0x8b, 8,   0x1f, 4, 3,   2,   1, 0,   3, 5,
                    0,    'A',  'p', 1,    0, '!', 'n', 0, 'c', 0};
  // Covers the header up to this point, so it has to be taken before the CRC bytes are appended.
  // Only its low 16 bits are stored, low byte first.
  const std::uint32_t crc = plim::crc32(std::span(expected));
  expected.push_back(static_cast<unsigned char>(crc));
  expected.push_back(static_cast<unsigned char>(crc >> 8));
  // Must hold before first() is called below, which requires that many elements.
  ASSERT_GT(stream.size(), expected.size());
  EXPECT_EQ(plainBytes(std::span(stream).first(expected.size())), expected);
}

TEST(Engines, MovesAndSelfMoves) {
  // Declared outside the inner blocks so that it outlives the engines using it and can be asked
  // about live blocks once they are gone.
  AuditedAllocator audited;
  const plim::hooks hooks = auditedHooks(audited);
  const std::string text = "moved, and moved again, and moved back";
  ByteVector room(256);
  {
    plim::compressor a({.hooks = hooks});
    plim::compressor b = std::move(a);
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    // A moved-from engine answers each call with stream_error, returned by the std::nothrow forms
    // and thrown by the others, while total_in() simply gives 0.
    EXPECT_EQ(a.step({}, room, plim::flush::finish, std::nothrow).error(),
              plim::errc::stream_error);
    EXPECT_THROW(a.step({}, room), plim::error);
    EXPECT_THROW(a.reset(), plim::error);
    EXPECT_THROW(a.copy(), plim::error);
    EXPECT_EQ(a.params(1, plim::strategy::standard, std::nothrow), plim::errc::stream_error);
    EXPECT_EQ(a.total_in(), 0u);
    // A reference to the same object, since compilers may warn about a self-move written out
    // directly.
    plim::compressor& alias = b;
    b = std::move(alias);  // a self-move keeps the engine
    ASSERT_TRUE(b);
    b.step(plim::as_byte_span(text).first(10), room);
    a = std::move(b);  // into the moved-from one
    EXPECT_FALSE(b);
    b = plim::compressor({.format = plim::format::raw, .hooks = hooks});
    a = std::move(b);  // over a live engine, which is released
    // Nothing is reserved, so growing has to relocate the engines already stored; the loop below
    // then checks that each one still compresses.
    std::vector<plim::compressor> many;
    for (int i = 0; i < 9; ++i)
      many.emplace_back(plim::compress_options{.level = i, .hooks = hooks});
    for (auto& c : many) {
      const auto r = c.step(plim::as_byte_span(text), room, plim::flush::finish);
      EXPECT_EQ(plim::decompress(std::span(room).first(r.produced)),
                byteVector(Bytes(text.begin(), text.end())));
    }
    plim::result<plim::compressor> made = plim::compressor::make({.hooks = hooks}, std::nothrow);
    ASSERT_TRUE(made);
    plim::compressor taken = std::move(made).value();
    EXPECT_TRUE(taken);
  }
  {
    plim::decompressor a({.hooks = hooks});
    plim::decompressor b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_THROW(a.step({}, room), plim::error);
    EXPECT_EQ(a.sync({}, std::nothrow).error(), plim::errc::stream_error);
    EXPECT_EQ(a.set_dictionary({}, std::nothrow), plim::errc::stream_error);
    EXPECT_EQ(a.reset(std::nothrow), plim::errc::stream_error);
    plim::decompressor& alias = b;
    b = std::move(alias);
    ASSERT_TRUE(b);
    const ByteVector packed = plim::compress(text);
    // Gives the moved-from object a live engine again, and it must then work as if newly made.
    a = std::move(b);
    EXPECT_EQ(decompressSteps(a, packed, {3, 5, 1}), byteVector(Bytes(text.begin(), text.end())));
  }
  // Each engine above is destroyed by now. A block lost in a move, or in the assignment over a
  // live engine, would still be counted here.
  EXPECT_EQ(audited.live(), 0u);
}

TEST(Engines, AllocationFailureAtEveryRequest) {
  const Bytes data = corpusSample(kSanitized ? 8000 : 30000);
  for (plim::format format : kFormats) {
    const ByteVector packed = plim::compress(data, {.format = format});
    // Construction, then copying: every request may fail, and nothing stays.
    for (int k = 1;; ++k) {
      AuditedAllocator audited;
      plim::compressor c({.format = format, .name = "n", .hooks = auditedHooks(audited)});
      ByteVector room(65536);
      c.step(byteView(data).first(1000), room, plim::flush::none);
      // Counted from the requests already made by the construction and the first step, so k runs
      // over those of the copy alone.
      audited.failAt(audited.requests() + k);
      const auto copy = c.copy(std::nothrow);
      // The first success means that k lies beyond the last request a copy makes, so every failure
      // point has been visited.
      if (copy) break;
      EXPECT_EQ(copy.error(), plim::errc::memory_error);
    }
    for (int k = 1;; ++k) {
      // Here the count starts at the first request, so the failure can strike in the constructor
      // or later during decoding; the try block covers both.
      AuditedAllocator audited(k);
      try {
        plim::decompressor d({.format = format, .hooks = auditedHooks(audited)});
        EXPECT_EQ(decompressSteps(d, packed, {5000, 5000, 2}), byteVector(data));
        break;
      } catch (const plim::error& e) {
        EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
      }
    }
  }
  // A header's extra field is room taken as it is met, in each member.
  const ByteVector extra(300, std::byte{7});
  ByteVector members = plim::compress(data, {.comment = "c", .extra = extra});
  // The second field is larger than the first, so the room taken for the first member cannot hold
  // it. The temporary vector lives until the call returns, which is long enough for the view in
  // the options.
  const ByteVector more = plim::compress(data, {.extra = ByteVector(900, std::byte{8})});
  members.insert(members.end(), more.begin(), more.end());
  for (int k = 1;; ++k) {
    AuditedAllocator audited(k);
    try {
      plim::decompressor d({.hooks = auditedHooks(audited)});
      EXPECT_EQ(decompressSteps(d, members, {700, 5000, 2}).size(), 2 * data.size());
      // After the end, header() describes the last member met, not the first.
      EXPECT_EQ(d.header().extra.size(), 900u);
      break;
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
    }
    // Reached only after a failure, when unwinding has already destroyed the decoder, so any block
    // still live was leaked.
    EXPECT_EQ(audited.live(), 0u);
  }
}

}  // namespace
