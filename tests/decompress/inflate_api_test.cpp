// The exported inflate functions as a caller sees them: init arguments,
// the RFC 1950 header and trailer, dictionaries, the checksum field, the
// statuses of calls without progress, reset, and resynchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "crafted_streams.h"
#include "inflate_runner.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim_test::BitWriter;
using plim_test::Bytes;
using plim_test::InflateOptions;
using plim_test::InflateResult;

// A stream record with a decompressor, ended on destruction.
struct Inflater {
  StreamRecord z{};
  int init_status;
  explicit Inflater(int window_bits = 15) { init_status = inflateInit2(&z, window_bits); }
  ~Inflater() {
    if (z.internal != nullptr) inflateEnd(&z);
  }
  // One call over [data, data + size) with `space` bytes of output space;
  // the output goes to out.
  int call(const unsigned char* data, std::size_t size, Bytes& out, std::size_t space = 1 << 20,
           int flush = FLUSH_NONE) {
    Bytes buffer(space + 1);
    z.in_next = data;
    z.in_left = static_cast<std::uint32_t>(size);
    z.out_next = buffer.data();
    z.out_left = static_cast<std::uint32_t>(space);
    const int status = inflate(&z, flush);
    out.insert(out.end(), buffer.begin(), buffer.begin() + (space - z.out_left));
    return status;
  }
  int call(const Bytes& data, Bytes& out, std::size_t space = 1 << 20) {
    return call(data.data(), data.size(), out, space);
  }
};

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes fixedRaw(const Bytes& data, bool final = true) {
  BitWriter w;
  plim_test::fixedBlock(w, plim_test::literals(data), final);
  return w.finish();
}

TEST(InflateApi, InitChecksWindowBitsAndReleasesOnFailure) {
  for (int bits : {8, 15, -8, -15, 12, -9}) {
    Inflater i(bits);
    EXPECT_EQ(i.init_status, STATUS_OK) << bits;
    EXPECT_NE(i.z.internal, nullptr);
    EXPECT_EQ(i.z.message, nullptr);
  }
  for (int bits : {7, 16, 0, -16, -7, INT_MIN, INT_MAX}) {
    plim_test::AuditedAllocator allocator;
    StreamRecord z{};
    allocator.install(z);
    EXPECT_EQ(inflateInit2(&z, bits), STATUS_STREAM_ERROR) << bits;
    EXPECT_EQ(z.internal, nullptr);
    EXPECT_EQ(allocator.live(), 0u);
  }
  StreamRecord z{};
  EXPECT_EQ(inflateInit_(&z, "1.9", STREAM_RECORD_SIZE), STATUS_OK);
  EXPECT_EQ(inflateEnd(&z), STATUS_OK);
  EXPECT_EQ(inflateEnd(&z), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflateInit_(&z, "2.0", STREAM_RECORD_SIZE), STATUS_VERSION_ERROR);
  EXPECT_EQ(inflateInit_(nullptr, nullptr, STREAM_RECORD_SIZE), STATUS_VERSION_ERROR);
  EXPECT_EQ(inflateInit_(nullptr, VERSION_STRING, STREAM_RECORD_SIZE), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflateInit2_(&z, 15, VERSION_STRING, STREAM_RECORD_SIZE - 1), STATUS_VERSION_ERROR);
}

TEST(InflateApi, CallsOnRecordsWithoutStateAreRefused) {
  StreamRecord z{};
  const unsigned char byte = 0;
  z.in_next = &byte;
  EXPECT_EQ(inflate(nullptr, FLUSH_NONE), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflate(&z, FLUSH_NONE), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflateReset(&z), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflateEnd(&z), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflateSync(&z), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflateSetDictionary(&z, &byte, 1), STATUS_STREAM_ERROR);
  EXPECT_EQ(inflateSync(nullptr), STATUS_STREAM_ERROR);
}

TEST(InflateApi, ArgumentsAndCallsWithoutProgress) {
  Inflater i;
  Bytes out;
  // No input, nothing pending: no progress possible.
  const unsigned char none = 0;
  EXPECT_EQ(i.call(&none, 0, out), STATUS_BUFFER_ERROR);
  // A null in_next is refused even with in_left 0; so is a negative flush.
  i.z.in_next = nullptr;
  i.z.in_left = 0;
  EXPECT_EQ(inflate(&i.z, FLUSH_NONE), STATUS_STREAM_ERROR);
  EXPECT_EQ(i.call(&none, 0, out, 16, -1), STATUS_STREAM_ERROR);
  // Output space behind a null pointer is refused too.
  const Bytes stream = plim_test::wrapStream(fixedRaw(text("hello")), text("hello"));
  i.z.in_next = stream.data();
  i.z.in_left = static_cast<std::uint32_t>(stream.size());
  i.z.out_next = nullptr;
  i.z.out_left = 10;
  EXPECT_EQ(inflate(&i.z, FLUSH_NONE), STATUS_STREAM_ERROR);
  EXPECT_EQ(i.z.message, nullptr);
  // Every non-negative flush value behaves the same.
  for (int flush : {0, 2, 4, 5, 1000}) {
    Inflater j;
    Bytes got;
    EXPECT_EQ(j.call(stream.data(), stream.size(), got, 100, flush), STATUS_STREAM_END);
    EXPECT_EQ(got, text("hello"));
  }
}

TEST(InflateApi, HeaderChecks) {
  struct Case {
    unsigned char cmf, flg;
    int window_bits;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {0x78, 0x9C, 15, nullptr},
      {0x78, 0x9D, 15, "incorrect header check"},
      {0x79, 0x9C, 15, "unknown compression method"},
      {0x28, 0x00, 9, "invalid window size"},  // CINFO 2: 1024 bytes
  };
  for (const Case& c : cases) {
    Inflater i(c.window_bits);
    Bytes out;
    unsigned char header[2] = {c.cmf, c.flg};
    if (c.message == nullptr) {
      EXPECT_EQ(i.call(header, 2, out), STATUS_OK);
      continue;
    }
    // The method and window size are judged on the first byte alone.
    const std::size_t bytes = std::string(c.message) == "incorrect header check" ? 2 : 1;
    EXPECT_EQ(i.call(header, bytes, out), STATUS_DATA_ERROR);
    EXPECT_STREQ(i.z.message, c.message);
    EXPECT_EQ(i.call(header, 2, out), STATUS_DATA_ERROR);
    // Header errors cannot be resynchronised.
    const unsigned char marker[4] = {0, 0, 0xFF, 0xFF};
    i.z.in_next = marker;
    i.z.in_left = 4;
    EXPECT_EQ(inflateSync(&i.z), STATUS_DATA_ERROR);
    EXPECT_EQ(i.z.in_left, 4u);
  }
  // CINFO against the window: every value up to the decoder's own.
  for (std::uint32_t cinfo = 0; cinfo <= 7; ++cinfo) {
    for (int window_bits : {9, 15}) {
      const Bytes data = text("window");
      const Bytes stream = plim_test::wrapStream(fixedRaw(data), data, cinfo);
      InflateOptions o;
      o.window_bits = window_bits;
      const InflateResult r = plim_test::inflateAll(stream, o);
      if (cinfo + 8 <= static_cast<std::uint32_t>(window_bits)) {
        EXPECT_EQ(r.status, STATUS_STREAM_END) << cinfo << " " << window_bits;
      } else {
        EXPECT_EQ(r.status, STATUS_DATA_ERROR);
        EXPECT_EQ(r.message, "invalid window size");
      }
    }
  }
}

TEST(InflateApi, ChecksumAndTrailer) {
  const Bytes data = text("The checksum follows the delivered bytes.");
  const Bytes stream = plim_test::wrapStream(fixedRaw(data), data);
  Inflater i;
  EXPECT_EQ(i.z.checksum, 1u);
  Bytes out;
  // Only part of the output delivered: the checksum of that part.
  const std::size_t body = stream.size() - 4;
  EXPECT_EQ(i.call(stream.data(), body, out, 10), STATUS_OK);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(i.z.checksum, adler32(1, out.data(), 10));
  EXPECT_EQ(i.call(i.z.in_next, i.z.in_left, out), STATUS_OK);
  EXPECT_EQ(out, data);
  // The trailer arrives one byte per call; the end comes with its last byte.
  for (std::size_t k = 0; k < 4; ++k) {
    const int status = i.call(stream.data() + body + k, 1, out);
    EXPECT_EQ(status, k == 3 ? STATUS_STREAM_END : STATUS_OK) << k;
  }
  EXPECT_EQ(i.z.checksum, 1u);
  EXPECT_EQ(i.z.in_total, stream.size());
  EXPECT_EQ(i.z.out_total, data.size());
  const unsigned char none = 0;
  EXPECT_EQ(i.call(&none, 0, out), STATUS_STREAM_END);

  // A wrong trailer: every byte delivered, then "incorrect data check".
  Bytes bad = stream;
  bad.back() ^= 1;
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
    InflateOptions o;
    o.in_chunk = o.out_chunk = chunk;
    const InflateResult r = plim_test::inflateAll(bad, o);
    EXPECT_EQ(r.status, STATUS_DATA_ERROR);
    EXPECT_EQ(r.message, "incorrect data check");
    EXPECT_EQ(r.output, data);
  }
}

TEST(InflateApi, RawStreamsLeaveTheChecksumAlone) {
  StreamRecord z{};
  z.checksum = 0x12345678;
  ASSERT_EQ(inflateInit2(&z, -15), STATUS_OK);
  Bytes raw = fixedRaw(text("raw"));
  raw.push_back(0x55);  // not part of the stream
  Bytes out(16);
  z.in_next = raw.data();
  z.in_left = static_cast<std::uint32_t>(raw.size());
  z.out_next = out.data();
  z.out_left = 16;
  EXPECT_EQ(inflate(&z, FLUSH_NONE), STATUS_STREAM_END);
  EXPECT_EQ(z.out_total, 3u);
  EXPECT_EQ(z.in_left, 1u);
  EXPECT_EQ(*z.in_next, 0x55);
  EXPECT_EQ(z.checksum, 0x12345678u);
  EXPECT_EQ(inflate(&z, FLUSH_NONE), STATUS_STREAM_END);
  inflateEnd(&z);
}

TEST(InflateApi, PresetDictionary) {
  const Bytes dictionary = text("a dictionary of words: alpha beta gamma delta");
  const std::uint32_t id =
      adler32(1, dictionary.data(), static_cast<std::uint32_t>(dictionary.size()));
  // "beta gamma" from the dictionary, then a literal.
  const std::string words(dictionary.begin(), dictionary.end());
  const auto distance = static_cast<std::uint32_t>(words.size() - words.find("beta"));
  const std::vector<plim_test::Token> tokens = {plim_test::match(10, distance),
                                                plim_test::literal('!')};
  const Bytes data = plim_test::expand(tokens, dictionary);
  ASSERT_EQ(data, text("beta gamma!"));
  BitWriter w;
  plim_test::fixedBlock(w, tokens, true);
  const Bytes stream = plim_test::wrapStream(w.finish(), data, 7, &id);

  {
    Inflater i;
    Bytes out;
    EXPECT_EQ(i.call(stream, out), STATUS_NEED_DICTIONARY);
    EXPECT_EQ(i.z.in_total, 6u);  // exactly the header and the identifier
    EXPECT_EQ(i.z.checksum, id);
    const Bytes wrong = text("wrong");
    EXPECT_EQ(inflateSetDictionary(&i.z, wrong.data(), 5), STATUS_DATA_ERROR);
    EXPECT_EQ(inflateSetDictionary(&i.z, nullptr, 5), STATUS_STREAM_ERROR);
    EXPECT_EQ(inflateSetDictionary(&i.z, dictionary.data(),
                                   static_cast<std::uint32_t>(dictionary.size())),
              STATUS_OK);
    EXPECT_EQ(i.z.checksum, 1u);
    EXPECT_EQ(inflateSetDictionary(&i.z, dictionary.data(), 1), STATUS_STREAM_ERROR);
    EXPECT_EQ(i.call(stream.data() + 6, stream.size() - 6, out), STATUS_STREAM_END);
    EXPECT_EQ(out, data);  // the dictionary is not delivered, nor checked
  }
  {
    // inflate instead of the dictionary: "need dictionary", then data errors.
    Inflater i;
    Bytes out;
    EXPECT_EQ(i.call(stream, out), STATUS_NEED_DICTIONARY);
    EXPECT_EQ(i.call(stream.data() + 6, stream.size() - 6, out), STATUS_STREAM_ERROR);
    EXPECT_STREQ(i.z.message, "need dictionary");
    EXPECT_EQ(i.call(stream.data() + 6, stream.size() - 6, out), STATUS_DATA_ERROR);
  }
  {
    // Split over calls, one byte at a time, through the runner.
    InflateOptions o;
    o.in_chunk = o.out_chunk = 1;
    o.dictionary = &dictionary;
    const InflateResult r = plim_test::inflateAll(stream, o);
    EXPECT_EQ(r.status, STATUS_STREAM_END);
    EXPECT_EQ(r.output, data);
  }
}

TEST(InflateApi, LongDictionaryKeepsItsLastWindowMinusOneBytes) {
  // Window 256: a 300-byte dictionary leaves its last 255 bytes.
  plim_test::Random random(5);
  const Bytes dictionary = random.bytes(300);
  const std::uint32_t id = adler32(1, dictionary.data(), 300);
  for (std::uint32_t distance : {255u, 256u}) {
    const std::vector<plim_test::Token> tokens = {plim_test::match(4, distance)};
    BitWriter w;
    plim_test::fixedBlock(w, tokens, true);
    const Bytes data = plim_test::expand(tokens, dictionary);
    const Bytes stream = plim_test::wrapStream(w.finish(), data, 0, &id);
    InflateOptions o;
    o.window_bits = 8;
    o.dictionary = &dictionary;
    const InflateResult r = plim_test::inflateAll(stream, o);
    if (distance == 255) {
      EXPECT_EQ(r.status, STATUS_STREAM_END);
      EXPECT_EQ(r.output, Bytes(dictionary.begin() + 45, dictionary.begin() + 49));
    } else {
      EXPECT_EQ(r.status, STATUS_DATA_ERROR);
      EXPECT_EQ(r.message, "invalid distance too far back");
    }
  }
}

TEST(InflateApi, ResetStartsANewStream) {
  const Bytes first = text("first stream");
  const Bytes stream = plim_test::wrapStream(fixedRaw(first), first);
  Inflater i;
  Bytes out;
  EXPECT_EQ(i.call(stream.data(), 5, out), STATUS_OK);  // in mid-stream
  i.z.message = "left over";
  EXPECT_EQ(inflateReset(&i.z), STATUS_OK);
  EXPECT_EQ(i.z.in_total, 0u);
  EXPECT_EQ(i.z.out_total, 0u);
  EXPECT_EQ(i.z.message, nullptr);
  EXPECT_EQ(i.z.checksum, 1u);
  out.clear();
  EXPECT_EQ(i.call(stream, out), STATUS_STREAM_END);
  EXPECT_EQ(out, first);
  // After a data error too.
  const Bytes bad = {0x78, 0x9D};
  EXPECT_EQ(inflateReset(&i.z), STATUS_OK);
  EXPECT_EQ(i.call(bad, out), STATUS_DATA_ERROR);
  EXPECT_EQ(inflateReset(&i.z), STATUS_OK);
  out.clear();
  EXPECT_EQ(i.call(stream, out), STATUS_STREAM_END);
  EXPECT_EQ(out, first);
}

// Part one, a full-flush point (an empty stored block), part two which
// refers only to itself.
struct Flushed {
  Bytes raw;
  std::size_t marker_end;  // offset just past 00 00 FF FF
  Bytes one, two;
};

Flushed flushedStream() {
  Flushed f;
  f.one = text("part one, lost to damage");
  f.two = text("part two, found again");
  BitWriter w;
  plim_test::fixedBlock(w, plim_test::literals(f.one), false);
  plim_test::storedBlock(w, {}, false);
  f.marker_end = (w.bitCount() + 7) / 8;
  plim_test::fixedBlock(w, plim_test::literals(f.two), true);
  f.raw = w.finish();
  return f;
}

TEST(InflateApi, SyncFindsTheNextFullFlushPoint) {
  const Flushed f = flushedStream();
  Bytes damaged = f.raw;
  damaged[0] = 0xFF;  // block type 3
  for (std::size_t split = 1; split <= 4; ++split) {
    SCOPED_TRACE("marker split after " + std::to_string(split));
    Inflater i(-15);
    Bytes out;
    EXPECT_EQ(i.call(damaged.data(), 1, out), STATUS_DATA_ERROR);
    EXPECT_STREQ(i.z.message, "invalid block type");
    // Scan up to inside the marker, then the rest.
    const std::size_t cut = f.marker_end - 4 + split;
    i.z.in_next = damaged.data() + 1;
    i.z.in_left = static_cast<std::uint32_t>(cut - 1);
    EXPECT_EQ(inflateSync(&i.z), split == 4 ? STATUS_OK : STATUS_DATA_ERROR);
    if (split != 4) {
      i.z.in_left = static_cast<std::uint32_t>(damaged.size() - cut);
      EXPECT_EQ(inflateSync(&i.z), STATUS_OK);
    }
    EXPECT_EQ(i.z.in_total, f.marker_end);  // kept across the restart
    EXPECT_EQ(i.z.message, nullptr);
    EXPECT_EQ(i.call(i.z.in_next, damaged.size() - f.marker_end, out), STATUS_STREAM_END);
    EXPECT_EQ(out, f.two);
    EXPECT_EQ(i.z.out_total, f.two.size());
  }
}

TEST(InflateApi, SyncMarkerMatching) {
  // A third zero keeps two matched; after 00 00 FF a zero leaves one.
  for (const Bytes& prefix : {Bytes{0, 0, 0}, Bytes{0, 0, 0xFF, 0}, Bytes{7, 0, 0, 0xFF, 0, 0}}) {
    Inflater i(-15);
    Bytes input = prefix;
    input.insert(input.end(), {0, 0xFF, 0xFF});
    const Bytes rest = fixedRaw(text("x"));
    // Complete the marker: append what the state needs, then the block.
    Bytes out;
    i.z.in_next = input.data();
    i.z.in_left = static_cast<std::uint32_t>(input.size());
    const int status = inflateSync(&i.z);
    if (status == STATUS_OK) {
      EXPECT_EQ(i.z.in_left, 0u);
      EXPECT_EQ(i.call(rest, out), STATUS_STREAM_END);
      EXPECT_EQ(out, text("x"));
    } else {
      ADD_FAILURE() << "marker not found after " << prefix.size() << " bytes";
    }
  }
  // No input: a buffer error; a stream still healthy is switched to the scan.
  Inflater i(-15);
  const unsigned char none = 0;
  i.z.in_next = &none;
  i.z.in_left = 0;
  EXPECT_EQ(inflateSync(&i.z), STATUS_BUFFER_ERROR);
  Bytes out;
  EXPECT_EQ(i.call(&none, 0, out), STATUS_DATA_ERROR);
}

// A marker right after the damage is found whatever the input pieces: the
// decoder must not have taken its first bytes along with the damage (a
// lookup that pulls a byte it does not need would hide them).
TEST(InflateApi, SyncSearchesTheBytesPulledBeforeTheDamage) {
  // A dynamic header whose code-length code (for 16, 17, 18, 0, 8, 7, 9, 6
  // and 10, lengths 1 to 7) has 7-bit codes, so its lookups want 7 bits;
  // its first symbol is 16, a repeat with nothing to repeat.  The lookup
  // starts 4 bits before the byte boundary and so pulls in the next byte,
  // the first of the marker.
  BitWriter w;
  w.bits(1, 1);  // final
  w.bits(2, 2);  // dynamic
  w.bits(0, 5);  // HLIT
  w.bits(0, 5);  // HDIST
  w.bits(5, 4);  // HCLEN: 9 lengths
  for (const std::uint32_t length : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 7u, 0u}) w.bits(length, 3);
  w.bits(0, 1);  // symbol 16
  w.bits(0, 2);  // its repeat field
  Bytes stream = w.finish();
  ASSERT_EQ(stream.size(), 6u);
  stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
  const Bytes rest = fixedRaw(text("ok"));
  stream.insert(stream.end(), rest.begin(), rest.end());
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, stream.size()}) {
    SCOPED_TRACE("input pieces of " + std::to_string(piece));
    Inflater i(-15);
    Bytes out;
    std::size_t at = 0;
    int status = STATUS_OK;
    while (status != STATUS_DATA_ERROR && at < stream.size()) {
      const std::size_t n = std::min(piece, stream.size() - at);
      status = i.call(stream.data() + at, n, out);
      at += n - i.z.in_left;
    }
    ASSERT_EQ(status, STATUS_DATA_ERROR);
    EXPECT_STREQ(i.z.message, "invalid bit length repeat");
    i.z.in_next = stream.data() + at;
    i.z.in_left = static_cast<std::uint32_t>(stream.size() - at);
    ASSERT_EQ(inflateSync(&i.z), STATUS_OK);
    EXPECT_EQ(i.z.in_total, 10u);
    EXPECT_EQ(i.call(i.z.in_next, i.z.in_left, out), STATUS_STREAM_END);
    EXPECT_EQ(out, text("ok"));
  }
}

TEST(InflateApi, SyncedWrappedStreamFailsItsTrailer) {
  const Flushed f = flushedStream();
  Bytes all = f.one;
  all.insert(all.end(), f.two.begin(), f.two.end());
  Bytes stream = plim_test::wrapStream(f.raw, all);
  stream[2] = 0xFF;  // the first block's header, after CMF and FLG
  Inflater i;
  Bytes out;
  EXPECT_EQ(i.call(stream, out), STATUS_DATA_ERROR);
  i.z.in_next = stream.data() + 3;
  i.z.in_left = static_cast<std::uint32_t>(stream.size() - 3);
  ASSERT_EQ(inflateSync(&i.z), STATUS_OK);
  // The check value restarts at the sync point; the trailer covers all.
  EXPECT_EQ(i.call(i.z.in_next, i.z.in_left, out), STATUS_DATA_ERROR);
  EXPECT_STREQ(i.z.message, "incorrect data check");
  EXPECT_EQ(out, f.two);
}

// Output space offered is not output: whatever a call does inside, the
// caller's bytes past those it delivered stay as they were, with output far
// larger than the window (decoded straight into it) and the input cut
// anywhere, also when the data goes wrong halfway.
TEST(InflateApi, OutputSpacePastTheDeliveredBytesStaysAsItWas) {
  const Bytes original = plim_test::readFile(plim_test::sharedDir() / "corpus" / "lcet10.txt");
  for (const int window_bits : {-15, 15}) {
    Bytes good = plim_test::compressedStream(original, 6, window_bits);
    Bytes damaged = good;
    damaged[damaged.size() / 2] ^= 0x20;

    for (const Bytes* stream : {&good, &damaged}) {
      for (const std::size_t piece :
           {std::size_t{0}, std::size_t{9}, std::size_t{1000}, std::size_t{50000}}) {
        SCOPED_TRACE("window bits " + std::to_string(window_bits) + ", piece " +
                     std::to_string(piece) + (stream == &damaged ? ", damaged" : ""));
        Inflater i(window_bits);
        Bytes out(original.size() + 70000, 0xA5);
        i.z.out_next = out.data();
        i.z.out_left = static_cast<std::uint32_t>(out.size());
        std::size_t taken = 0;
        int status = STATUS_OK;
        while (status == STATUS_OK) {
          const std::size_t n =
              piece == 0 ? stream->size() - taken : std::min(piece, stream->size() - taken);
          i.z.in_next = stream->data() + taken;
          i.z.in_left = static_cast<std::uint32_t>(n);
          status = inflate(&i.z, FLUSH_NONE);
          taken += n - i.z.in_left;
          // Near the end of what was delivered after every call, all of
          // it after the last.
          const auto delivered = static_cast<std::size_t>(i.z.out_next - out.data());
          const auto from = out.begin() + static_cast<std::ptrdiff_t>(delivered);
          const auto to = status != STATUS_OK
                              ? out.end()
                              : from + std::min<std::ptrdiff_t>(out.end() - from, 4096);
          const auto changed = std::find_if(from, to, [](unsigned char x) { return x != 0xA5; });
          ASSERT_EQ(changed, to) << "byte " << (changed - out.begin()) << " changed, " << delivered
                                 << " delivered";
        }
        if (stream == &good) {
          ASSERT_EQ(status, STATUS_STREAM_END);
          out.resize(original.size());
          EXPECT_EQ(out, original);
        } else {
          // A raw stream may well decode to its end with one bit changed.
          EXPECT_TRUE(status == STATUS_DATA_ERROR ||
                      (window_bits < 0 && status == STATUS_STREAM_END))
              << status;
        }
      }
    }
  }
}

}  // namespace
