// Malformed and hostile input: every invalid case gets STATUS_DATA_ERROR
// with its exact message, delivers the bytes decoded before it, and keeps
// failing until reset, whole and one byte per call; random input, bit flips
// and truncations of valid streams never crash, and a truncated stream
// never ends.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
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
using plim_test::LengthSymbol;
using plim_test::Token;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

struct Malformed {
  const char* name;
  std::function<Bytes()> build;  // the stream
  const char* message;
  Bytes delivered;  // the output before the error
  int window_bits = -15;
};

// A complete code-length code over all 19 symbols (13 of 4 bits, 6 of 5),
// so that a header can send any lengths as plain symbols.
std::vector<std::uint32_t> plainLengthCode() {
  std::vector<std::uint32_t> lengths(19, 5);
  for (int s = 0; s < 13; ++s) lengths[s] = 4;
  return lengths;
}

// A dynamic header from explicit literal/length and distance lengths, sent
// as plain symbols with the plainLengthCode (so that any lengths, even
// invalid codes, can be sent).
void plainHeader(BitWriter& w, bool final, const std::vector<std::uint32_t>& litlen,
                 const std::vector<std::uint32_t>& distance) {
  std::vector<LengthSymbol> symbols;
  for (auto len : litlen) symbols.push_back({len, 0});
  for (auto len : distance) symbols.push_back({len, 0});
  plim_test::rawDynamicHeader(w, final, static_cast<std::uint32_t>(litlen.size() - 257),
                              static_cast<std::uint32_t>(distance.size() - 1), plainLengthCode(),
                              symbols);
}

Bytes withStoredPrefix(const std::function<void(BitWriter&)>& rest) {
  BitWriter w;
  plim_test::storedBlock(w, text("ok"), false);
  rest(w);
  // Bytes after the bad part, so that the decoder has input to go wrong on.
  for (int i = 0; i < 16; ++i) w.bits(0, 8);
  return w.finish();
}

std::vector<std::uint32_t> litlenWith(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> set, std::size_t count = 257) {
  std::vector<std::uint32_t> lengths(count, 0);
  for (const auto& [symbol, length] : set) lengths[symbol] = length;
  return lengths;
}

std::vector<Malformed> cases() {
  std::vector<Malformed> list;
  auto wrapped = [](Bytes header) {
    header.insert(header.end(), 16, 0);
    return header;
  };
  list.push_back({"method",
                  [=] {
                    return wrapped({0x79, 0x9C});
                  },
                  "unknown compression method",
                  {},
                  15});
  list.push_back({"window", [=] { return wrapped({0x28, 21}); }, "invalid window size", {}, 9});
  list.push_back({"header check",
                  [=] {
                    return wrapped({0x78, 0x9D});
                  },
                  "incorrect header check",
                  {},
                  15});
  list.push_back({"block type 3",
                  [] { return withStoredPrefix([](BitWriter& w) { w.bits(7, 3); }); },
                  "invalid block type", text("ok")});
  list.push_back({"stored lengths",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      w.bits(0, 3);
                      w.align();
                      w.bits(5, 16);
                      w.bits(0xFFFB, 16);  // ~5 would be 0xFFFA
                    });
                  },
                  "invalid stored block lengths", text("ok")});
  for (std::uint32_t hlit : {30u, 31u}) {
    list.push_back({"HLIT",
                    [=] {
                      return withStoredPrefix([=](BitWriter& w) {
                        plim_test::rawDynamicHeader(w, true, hlit, 0, plainLengthCode(), {});
                      });
                    },
                    "too many length or distance symbols", text("ok")});
  }
  list.push_back({"HDIST",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plim_test::rawDynamicHeader(w, true, 0, 30, plainLengthCode(), {});
                    });
                  },
                  "too many length or distance symbols", text("ok")});
  list.push_back({"repeat first",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plim_test::rawDynamicHeader(w, true, 0, 0, plainLengthCode(), {{16, 0}});
                    });
                  },
                  "invalid bit length repeat", text("ok")});
  list.push_back({"repeat past the end",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      // 258 lengths: 138 + 119 zeros, then 11 more.
                      plim_test::rawDynamicHeader(w, true, 0, 0, plainLengthCode(),
                                                  {{18, 127}, {18, 108}, {18, 0}});
                    });
                  },
                  "invalid bit length repeat", text("ok")});
  list.push_back({"repeat of a length past the end",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      std::vector<LengthSymbol> s = {{18, 127}, {18, 106}, {8, 0}, {16, 3}};
                      plim_test::rawDynamicHeader(w, true, 0, 0, plainLengthCode(), s);
                    });
                  },
                  "invalid bit length repeat", text("ok")});
  list.push_back({"length code oversubscribed",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      std::vector<std::uint32_t> cl(19, 0);
                      cl[0] = cl[1] = cl[2] = 1;
                      plim_test::rawDynamicHeader(w, true, 0, 0, cl, {});
                    });
                  },
                  "oversubscribed dynamic bit lengths tree", text("ok")});
  list.push_back({"length code incomplete",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      std::vector<std::uint32_t> cl(19, 0);
                      cl[0] = cl[8] = 2;
                      plim_test::rawDynamicHeader(w, true, 0, 0, cl, {});
                    });
                  },
                  "incomplete dynamic bit lengths tree", text("ok")});
  list.push_back({"length code empty",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plim_test::rawDynamicHeader(w, true, 0, 0, std::vector<std::uint32_t>(19, 0),
                                                  {});
                    });
                  },
                  "incomplete dynamic bit lengths tree", text("ok")});
  // A single one-bit code-length code (18) reads both bit patterns as 18:
  // 258 zeros arrive, and the literal/length code is empty.
  list.push_back({"single one-bit length code",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      std::vector<std::uint32_t> cl(19, 0);
                      cl[18] = 1;
                      w.bits(1, 1);
                      w.bits(2, 2);
                      w.bits(0, 5);
                      w.bits(0, 5);
                      w.bits(0, 4);  // 4 lengths: 16, 17, 18, 0
                      w.bits(0, 3);
                      w.bits(0, 3);
                      w.bits(1, 3);
                      w.bits(0, 3);
                      // 18 with 127 extra (138 zeros), pattern 0 then 1.
                      w.bits(0, 1);
                      w.bits(127, 7);
                      w.bits(1, 1);
                      w.bits(109, 7);  // 120 zeros: 258 in all
                    });
                  },
                  "incomplete literal/length tree", text("ok")});
  list.push_back({"literal/length oversubscribed",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plainHeader(w, true, litlenWith({{0, 1}, {1, 1}, {256, 1}}), {1});
                    });
                  },
                  "oversubscribed literal/length tree", text("ok")});
  list.push_back({"literal/length incomplete",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plainHeader(w, true, litlenWith({{0, 2}, {256, 2}}), {1});
                    });
                  },
                  "incomplete literal/length tree", text("ok")});
  list.push_back({"literal/length empty",
                  [] {
                    return withStoredPrefix(
                        [](BitWriter& w) { plainHeader(w, true, litlenWith({}), {1}); });
                  },
                  "incomplete literal/length tree", text("ok")});
  list.push_back({"distance oversubscribed",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plainHeader(w, true, litlenWith({{0, 1}, {256, 1}}), {1, 1, 1});
                    });
                  },
                  "oversubscribed distance tree", text("ok")});
  list.push_back({"distance incomplete",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plainHeader(w, true, litlenWith({{0, 1}, {256, 1}}), {2, 2, 2});
                    });
                  },
                  "incomplete distance tree", text("ok")});
  list.push_back({"distance empty",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plainHeader(w, true, litlenWith({{0, 1}, {256, 1}}, 258), {0});
                    });
                  },
                  "empty distance tree with lengths", text("ok")});
  // Fixed symbol 286 (code 11000110) after two literals.
  list.push_back({"literal/length 286",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      w.bits(1, 1);
                      w.bits(1, 2);
                      const auto code = plim_test::fixedLiteralCode();
                      code.put(w, 'x');
                      code.put(w, 'y');
                      code.put(w, 286);
                    });
                  },
                  "invalid literal/length code", text("okxy")});
  // The same with codes after it, so that the fast path meets it.
  list.push_back({"literal/length 286 before more input",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      w.bits(1, 1);
                      w.bits(1, 2);
                      const auto code = plim_test::fixedLiteralCode();
                      code.put(w, 'x');
                      code.put(w, 'y');
                      code.put(w, 286);
                      for (int i = 0; i < 300; ++i) code.put(w, 't');
                    });
                  },
                  "invalid literal/length code", text("okxy")});
  // A dynamic code with one one-bit code ('a'): the other pattern is
  // invalid.
  list.push_back({"literal/length unused slot",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      plainHeader(w, true, litlenWith({{'a', 1}}), {1});
                      w.bits(0, 1);  // 'a'
                      w.bits(1, 1);  // nothing
                    });
                  },
                  "invalid literal/length code", text("oka")});
  list.push_back({"distance 30",
                  [] {
                    return withStoredPrefix([](BitWriter& w) {
                      w.bits(1, 1);
                      w.bits(1, 2);
                      const auto code = plim_test::fixedLiteralCode();
                      code.put(w, 'z');
                      code.put(w, 257);  // length 3
                      w.code(30, 5);
                    });
                  },
                  "invalid distance code", text("okz")});
  // The same with codes after it, so that the fast path meets it, at each
  // bit position in a byte (n literals of nine bits before it).
  for (int n = 0; n < 8; ++n) {
    Bytes delivered = text("ok");
    delivered.insert(delivered.end(), static_cast<std::size_t>(n), 200);
    delivered.push_back('z');
    list.push_back({"distance 30 before more input",
                    [n] {
                      return withStoredPrefix([n](BitWriter& w) {
                        w.bits(1, 1);
                        w.bits(1, 2);
                        const auto code = plim_test::fixedLiteralCode();
                        for (int i = 0; i < n; ++i) code.put(w, 200);
                        code.put(w, 'z');
                        code.put(w, 257);  // length 3
                        w.code(30, 5);
                        for (int i = 0; i < 300; ++i) code.put(w, 't');
                      });
                    },
                    "invalid distance code", delivered});
  }
  // Distances past the history: before anything of this stream, one past
  // the bytes produced, and past a small window with plenty produced.  The
  // long tails put the error in the fast path when decoded whole, and the
  // one-byte calls in the state machine.
  auto far = [](std::vector<Token> tokens, std::size_t tail) {
    for (std::size_t i = 0; i < tail; ++i) tokens.push_back(plim_test::literal('t'));
    BitWriter w;
    plim_test::fixedBlock(w, tokens, true);
    return w.finish();
  };
  list.push_back({"distance before the stream",
                  [=] { return far({plim_test::match(3, 1)}, 300); },
                  "invalid distance too far back",
                  {}});
  list.push_back({"distance past the output",
                  [=] {
                    return far(
                        {plim_test::literal('a'), plim_test::literal('b'), plim_test::match(3, 3)},
                        300);
                  },
                  "invalid distance too far back", text("ab")});
  {
    std::vector<Token> tokens;
    for (int i = 0; i < 1000; ++i) tokens.push_back(plim_test::literal("xyz"[i % 3]));
    tokens.push_back(plim_test::match(10, 257));
    const Bytes all = plim_test::expand(tokens);
    list.push_back({"distance past the window", [=] { return far(tokens, 300); },
                    "invalid distance too far back", Bytes(all.begin(), all.begin() + 1000), -8});
  }
  list.push_back({"trailer",
                  [] {
                    const Bytes data = text("data");
                    BitWriter w;
                    plim_test::fixedBlock(w, plim_test::literals(data), true);
                    Bytes s = plim_test::wrapStream(w.finish(), data);
                    s.back() ^= 0x80;
                    return s;
                  },
                  "incorrect data check", text("data"), 15});
  return list;
}

TEST(Malformed, EachCaseHasItsMessageAndDeliversWhatCameBefore) {
  for (const Malformed& c : cases()) {
    const Bytes stream = c.build();
    std::uint32_t taken = 0;
    // Input and output pieces (0: all at once), in buffers of their own,
    // and ending at an inaccessible page.  Small output pieces with plenty
    // of input leave decoded bytes waiting in the window when the damage is
    // found: they are delivered all the same.
    const std::pair<std::size_t, std::size_t> pieces[] = {{0, 0}, {1, 1}, {0, 1}, {0, 7}, {13, 3}};
    for (int run = 0; run < 2 * static_cast<int>(std::size(pieces)); ++run) {
      const auto [in_chunk, out_chunk] = pieces[run / 2];
      const bool guarded = (run & 1) != 0;
      SCOPED_TRACE(std::string(c.name) + ", input pieces " + std::to_string(in_chunk) +
                   ", output pieces " + std::to_string(out_chunk) + (guarded ? ", guarded" : ""));
      plim_test::AuditedAllocator allocator;
      InflateOptions o;
      o.window_bits = c.window_bits;
      o.in_chunk = in_chunk;
      o.out_chunk = out_chunk;
      o.allocator = &allocator;
      o.guarded = guarded;
      const InflateResult r = plim_test::inflateAll(stream, o);
      EXPECT_EQ(r.status, STATUS_DATA_ERROR);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.output, c.delivered);
      // The input taken up to the damage does not depend on the pieces.
      if (run == 0) taken = r.in_total;
      EXPECT_EQ(r.in_total, taken);
    }
    {
      // With plenty of input after the damage, where the decoder reads
      // whole headers and symbols through a wider buffer: it stops at the
      // same bit.
      SCOPED_TRACE(std::string(c.name) + ", followed by more input");
      Bytes followed = stream;
      followed.resize(stream.size() + 1024, 0x5A);
      InflateOptions o;
      o.window_bits = c.window_bits;
      const InflateResult r = plim_test::inflateAll(followed, o);
      EXPECT_EQ(r.status, STATUS_DATA_ERROR);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.output, c.delivered);
      EXPECT_EQ(r.in_total, taken);
    }
    // And the error stays.
    StreamRecord z{};
    ASSERT_EQ(inflateInit2(&z, c.window_bits), STATUS_OK);
    Bytes out(100000);
    z.in_next = stream.data();
    z.in_left = static_cast<std::uint32_t>(stream.size());
    z.out_next = out.data();
    z.out_left = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(inflate(&z, FLUSH_NONE), STATUS_DATA_ERROR) << c.name;
    z.in_next = stream.data();
    z.in_left = static_cast<std::uint32_t>(stream.size());
    EXPECT_EQ(inflate(&z, FLUSH_NONE), STATUS_DATA_ERROR) << c.name;
    EXPECT_STREQ(z.message, c.message);
    inflateEnd(&z);
  }
}

// Valid streams to mutate: small vectors and crafted random-token streams.
std::vector<std::pair<Bytes, int>> baseStreams() {
  std::vector<std::pair<Bytes, int>> list;
  const auto vectors = plim_test::sharedDir() / "vectors";
  for (const char* name : {"sum.L6.rfc1950", "ab-70k.L6.rfc1950", "zeros-100k.L1.rfc1951",
                           "one-byte.L6.rfc1950", "geo.protodata.L12.rfc1951"}) {
    const Bytes b = plim_test::readFile(vectors / name);
    if (!b.empty())
      list.push_back({b, std::string(name).find("1950") != std::string::npos ? 15 : -15});
  }
  plim_test::Random random(0xF122);
  for (int i = 0; i < 4; ++i) {
    const auto tokens = plim_test::randomTokens(random, random.between(100, 20000), 0, 32768);
    list.push_back({plim_test::randomBlocks(random, tokens), -15});
  }
  return list;
}

TEST(Malformed, RandomInputFlipsAndTruncationsNeverCrash) {
  const std::uint64_t seed = 0xF0220u;
  plim_test::Random random(seed);
#ifdef PLIM_TEST_SANITIZE
  const int rounds = 2000;
#else
  const int rounds = 10000;
#endif
  const auto bases = baseStreams();
  ASSERT_FALSE(bases.empty());
  for (int round = 0; round < rounds; ++round) {
    const auto& [base, window_bits] =
        bases[random.between(0, static_cast<std::uint32_t>(bases.size() - 1))];
    Bytes stream;
    bool truncated = false;
    switch (random.between(0, 3)) {
      case 0:  // random bytes, with a valid header half the time
        stream = random.bytes(random.between(0, 2000));
        if (window_bits > 0 && stream.size() >= 2 && random.between(0, 1)) {
          stream[0] = 0x78;
          stream[1] = 0x9C;
        }
        break;
      case 1:  // truncation
        stream.assign(
            base.begin(),
            base.begin() + random.between(0, static_cast<std::uint32_t>(base.size() - 1)));
        truncated = true;
        break;
      default: {  // a few bit flips
        stream = base;
        const std::uint32_t flips = random.between(1, 4);
        for (std::uint32_t k = 0; k < flips; ++k) {
          const std::uint32_t at = random.between(0, static_cast<std::uint32_t>(stream.size() - 1));
          stream[at] ^= static_cast<unsigned char>(1u << random.between(0, 7));
        }
        break;
      }
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    plim_test::AuditedAllocator allocator;
    InflateOptions o;
    o.window_bits = window_bits;
    o.allocator = &allocator;
    o.guarded = round % 2 == 1;
    if (random.between(0, 3) == 0) {
      o.in_chunk = random.between(1, 64);
      o.out_chunk = random.between(1, 600);
      o.seed = random.next() | 1;
    }
    const InflateResult r = plim_test::inflateAll(stream, o);
    if (truncated) {
      EXPECT_NE(r.status, STATUS_STREAM_END) << stream.size() << " of " << base.size();
    }
    EXPECT_TRUE(r.status == STATUS_STREAM_END || r.status == STATUS_DATA_ERROR ||
                r.status == STATUS_BUFFER_ERROR || r.status == STATUS_OK)
        << r.status;
  }
}

}  // namespace
