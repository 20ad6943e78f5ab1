// The index of seek points and reading at an offset (plim_index.hpp).
//
// Small spacings give many points from small files: reads at and around
// every point, at 0 and at the end, across member boundaries and over
// files written with every window size, each compared with the data; the
// same index from build(), from every one-call and stream decoding and
// from output pieces down to one byte; the index file's round trip; and
// every way an index, a file or an offset can be wrong, each refused with
// its error and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxx_test_bytes.h"
#include "plim_index.hpp"
#include "test_support.h"

namespace {

using namespace plim_test;

// A gzip file of several members, as some writers make them: the pieces
// of `data` compressed one by one, with their own levels and windows.
struct Members {
  // The uncompressed bytes that the whole file decodes to, kept so that a read at an offset can be
  // compared with a slice of them.
  Bytes data;
  Bytes file;
  std::vector<std::uint64_t> starts;  // each member's first output byte
};

// Cuts split the data into cuts.size() + 1 pieces, each compressed as a gzip member and appended
// to the file. The cuts must not decrease or pass the end, or the length to - from wraps around.
// Two equal cuts make an empty member. The settings are taken in turn and start over when they run
// out, so the list must not be empty.
Members membersOf(const Bytes& data, const std::vector<std::size_t>& cuts,
                  const std::vector<plim::compress_options>& settings) {
  Members m;
  m.data = data;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : data.size();
    // Recorded before the piece is compressed, so starts[0] is 0 and the list never decreases. An
    // empty member repeats the start of the member after it.
    m.starts.push_back(from);
    const auto piece = byteView(data).subspan(from, to - from);
    const std::vector<std::byte> packed = plim::compress(piece, settings[i % settings.size()]);
    const Bytes bytes = plainBytes(packed);
    m.file.insert(m.file.end(), bytes.begin(), bytes.end());
    from = to;
  }
  return m;
}

struct Case {
  std::string name;
  Members m;
  std::uint64_t spacing;
};

// The order of the list matters, because tests pick entries by position: 0 is the single member, 1
// the members of every level, 2 to 9 the window sizes 8 to 15 bits, and the last the noise. A new
// case put in the middle would change what those tests cover without failing them.
std::vector<Case> cases() {
  const Bytes text = corpusSample(kSanitized ? 120000 : 400000);
  std::vector<Case> all;
  // Small memory levels make short blocks: many boundaries to choose from.
  all.push_back({"one member", membersOf(text, {}, {{.level = 6, .memory_level = 2}}), 16384});
  const std::size_t n = text.size();
  // Six cuts make seven members. The piece from n / 3 to n / 3 + 1 is a single byte, and the one
  // from n / 2 to n / 2 is empty. With four settings taken in turn, the third and the seventh
  // member get level 0, so the file ends in a stored member.
  all.push_back({"members of every level",
                 membersOf(text, {n / 7, n / 3, n / 3 + 1, n / 2, n / 2, 4 * n / 5},
                           {{.level = 1, .memory_level = 1},
                            {.level = 9, .memory_level = 3},
                            {.level = 0},
                            {.level = 4, .memory_level = 2}}),
                 8192});
  // Each file takes a quarter of the text and has two members, as the cut at n / 9 lies inside n /
  // 4. With n = 400000 that is 100000 bytes cut at 44444, enough for many points 3000 bytes apart.
  for (int bits = 8; bits <= 15; ++bits) {
    all.push_back({std::string("window bits ").append(std::to_string(bits)),
                   membersOf(Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n / 4)),
                             {n / 9}, {{.level = 6, .window_bits = bits, .memory_level = 1}}),
                   3000});
  }
  // Stored blocks and flushes: boundaries on byte edges, points with
  // blocks of every kind.
  const Bytes noise = Random(3).bytes(70000);
  all.push_back(
      {"stored", membersOf(noise, {20000}, {{.level = 0}, {.level = 1, .memory_level = 1}}), 5000});
  return all;
}

// Returns what was read, shortened to the count read_at gives, so a read that meets the end
// compares equal to the clamped slice() below.
Bytes readAll(plim::gzip_reader& reader, std::uint64_t offset, std::size_t n) {
  Bytes out(n);
  const std::size_t got = reader.read_at(offset, std::as_writable_bytes(std::span(out)));
  out.resize(got);
  return out;
}

// The expected result of a read: both ends are clamped to the data, so an offset at or past the
// end gives no bytes. For 10 bytes of data, offset 8 and n = 5 give the last 2.
Bytes slice(const Bytes& data, std::uint64_t offset, std::size_t n) {
  const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data.size()));
  const std::size_t to = std::min(data.size(), from + n);
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(GzipIndex, ReadsAroundEveryPointAndMemberAtBothEnds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto file = byteView(c.m.file);
    const plim::gzip_index index = plim::gzip_index::build(file, {.spacing = c.spacing});
    ASSERT_TRUE(index.complete());
    EXPECT_EQ(index.uncompressed_size(), c.m.data.size());
    EXPECT_EQ(index.compressed_size(), c.m.file.size());
    // Points lie on block boundaries, so they may be further apart than the spacing asked for;
    // half the ideal number is the least accepted. For 400000 bytes at 8192 that is 48 / 2, so
    // more than 24 points.
    EXPECT_GT(index.size(), c.m.data.size() / c.spacing / 2);
    plim::gzip_reader reader(file, index);
    std::vector<std::uint64_t> offsets = {0, 1, c.m.data.size() - 1, c.m.data.size()};
    for (std::size_t i = 0; i < index.size(); ++i) {
      const std::uint64_t o = index.at(i).offset;
      // The first point has offset 0, where o - 1 wraps to the largest 64-bit value; the same
      // happens to s - 2 for the first member. The check against the data's size below drops
      // these, along with offsets that run past the end.
      for (std::uint64_t d : {o - 1, o, o + 1}) offsets.push_back(d);
    }
    for (std::uint64_t s : c.m.starts) {
      for (std::uint64_t d : {s - 2, s, s + 3}) offsets.push_back(d);
    }
    for (std::uint64_t o : offsets) {
      if (o > c.m.data.size()) continue;
      // Short reads, and reads that run over the next point and member.
      for (std::size_t n :
           {std::size_t{1}, std::size_t{4096}, static_cast<std::size_t>(3 * c.spacing)}) {
        ASSERT_EQ(readAll(reader, o, n), slice(c.m.data, o, n)) << "at " << o << " for " << n;
      }
    }
  }
}

TEST(GzipIndex, PointsAreBoundariesSpacedAsAsked) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const plim::gzip_index index =
        plim::gzip_index::build(byteView(c.m.file), {.spacing = c.spacing});
    ASSERT_GE(index.size(), 1u);
    // The first point is the start of the file: nothing before it, no history, and marked as the
    // start of a member.
    EXPECT_EQ(index.at(0), (plim::gzip_index::point{0, 0, true, 0}));
    for (std::size_t i = 1; i < index.size(); ++i) {
      const auto p = index.at(i);
      const auto q = index.at(i - 1);
      // The spacing is a lower limit between neighbours. The bit position must grow strictly too,
      // since two points cannot share a place in the compressed data.
      EXPECT_GE(p.offset, q.offset + c.spacing);
      EXPECT_GT(p.bit, q.bit);
      // The history is the member's output so far, up to a window.
      const auto member = *(std::upper_bound(c.m.starts.begin(), c.m.starts.end(), p.offset) - 1);
      // The step back from upper_bound finds the last member starting at or before the point;
      // starts[0] is 0, so there is one. A point 10000 bytes into its member needs 10000 bytes of
      // history, one 50000 bytes in needs 32768, and one at a member's start needs none, because
      // no match reaches into the member before.
      EXPECT_EQ(p.history, p.member ? 0 : std::min<std::uint64_t>(32768, p.offset - member));
      if (p.member) {
        EXPECT_NE(std::find(c.m.starts.begin(), c.m.starts.end(), p.offset), c.m.starts.end());
      }
    }
  }
}

// Every way of decoding records the same points and windows: the one-call
// functions, the streams with any buffer, the engine with output pieces
// down to one byte.  (Untrimmed: build() trims, so compare after trim.)
TEST(GzipIndex, EveryDecodingRecordsTheSameIndex) {
  const std::vector<Case> all = cases();
  // Three unlike files: the seven members, the 11-bit window (entry 5, as entry 2 has 8 bits), and
  // the noise with its stored member.
  for (const Case& c : {all[1], all[5], all.back()}) {
    SCOPED_TRACE(c.name);
    const auto file = byteView(c.m.file);
    const plim::gzip_index built = plim::gzip_index::build(file, {.spacing = c.spacing});

    plim::gzip_index one(c.spacing);
    EXPECT_EQ(plim::decompress(file, {.record = &one}).size(), c.m.data.size());
    ASSERT_TRUE(one.complete());
    one.trim(file);
    EXPECT_TRUE(one == built);

    plim::gzip_index into(c.spacing);
    std::vector<std::byte> out(c.m.data.size());
    plim::decompress_into(file, out, {.format = plim::format::gzip, .record = &into});
    into.trim(file);
    EXPECT_TRUE(into == built);

    // A buffer of one byte splits every header, block and trailer between reads, while 64 KiB
    // takes in large parts of the file at once. Where the input happens to be split must not move
    // a point.
    for (std::size_t buffer : {std::size_t{1}, std::size_t{700}, std::size_t{1} << 16}) {
      plim::gzip_index streamed(c.spacing);
      std::istringstream source(std::string(c.m.file.begin(), c.m.file.end()));
      plim::decompress_istream in(source, {.record = &streamed}, buffer);
      std::string back((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(back.size(), c.m.data.size());
      streamed.trim(file);
      EXPECT_TRUE(streamed == built) << "buffer " << buffer;
    }

    Random random(11);
    plim::gzip_index stepped(c.spacing);
    plim::decompressor engine({.record = &stepped});
    std::size_t at = 0;
    std::vector<std::byte> piece(4096);
    bool ended = false;
    while (!ended) {
      // The input may be empty, and about one step in three has room for a single output byte, so
      // the engine has to stop and resume in the middle of blocks and matches. The fixed seed
      // makes a failure repeatable.
      const std::size_t in_n = std::min<std::size_t>(random.between(0, 3000), c.m.file.size() - at);
      const std::size_t out_n = random.between(1, 3) == 1 ? 1 : random.between(1, 4096);
      const auto r = engine.step(file.subspan(at, in_n), std::span(piece).first(out_n));
      // Only the consumed bytes are passed over; the rest is offered again in the next step. The
      // loop goes on until the engine reports the end and the whole file is used, so an end
      // reported with input left does not stop it before later members are recorded.
      at += r.consumed;
      ended = r.ended && at == c.m.file.size();
    }
    ASSERT_TRUE(stepped.complete());
    stepped.trim(file);
    EXPECT_TRUE(stepped == built);
  }
}

TEST(GzipIndex, TrimmedWindowsReadTheSameAsWholeOnes) {
  // A copy, not a reference: the vector that cases() returns is gone after this line, and the view
  // of the file made next needs the bytes to stay.
  const Case c = cases()[1];
  const auto file = byteView(c.m.file);
  plim::gzip_index whole(c.spacing);
  plim::decompress(file, {.record = &whole});
  const plim::gzip_index trimmed = plim::gzip_index::build(file, {.spacing = c.spacing});
  // Trimming has to pay: the trimmed index must take less than half the bytes of the whole one,
  // while the reads below show that nothing needed was dropped.
  EXPECT_LT(trimmed.serialize().size(), whole.serialize().size() / 2);
  plim::gzip_reader a(file, whole);
  plim::gzip_reader b(file, trimmed);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // A match reaches back at most 32768 bytes, so a read of 40000 from a point goes past the last
    // place where the stored window can still matter. A byte wrongly trimmed and then used would
    // show up in the comparison.
    const std::uint64_t o = trimmed.at(i).offset;
    EXPECT_EQ(readAll(a, o, 40000), readAll(b, o, 40000)) << "at " << o;
    EXPECT_EQ(readAll(b, o, 40000), slice(c.m.data, o, 40000));
  }
}

TEST(GzipIndex, RoundTripThroughTheFile) {
  const Case c = cases()[1];
  const auto file = byteView(c.m.file);
  const plim::gzip_index index = plim::gzip_index::build(file, {.spacing = c.spacing});
  const std::vector<std::byte> bytes = index.serialize();
  EXPECT_TRUE(plim::gzip_index::parse(bytes) == index);
  // Writing the parsed index again must give the same bytes, which also covers anything that the
  // comparison of two indexes might not look at.
  EXPECT_EQ(plim::gzip_index::parse(bytes).serialize(), bytes);
  TempDir dir;
  index.save(dir.file("x.gz.idx"));
  const plim::gzip_index loaded = plim::gzip_index::load(dir.file("x.gz.idx"));
  EXPECT_TRUE(loaded == index);
  EXPECT_EQ(loaded.spacing(), c.spacing);
  writeFile(dir.file("x.gz"), c.m.file);
  EXPECT_TRUE(loaded.matches(dir.file("x.gz")));
  plim::gzip_reader reader(dir.file("x.gz"), loaded);
  // With points about 8192 bytes apart, this read starts between two points and runs across
  // several more, using the index that came back from disk.
  EXPECT_EQ(readAll(reader, 12345, 50000), slice(c.m.data, 12345, 50000));
}

// The index file's fields, rewritten and the checksum made right again,
// so that each check behind the checksum is reached.
std::vector<std::byte> withField(std::vector<std::byte> bytes, std::size_t at, std::uint64_t v,
                                 int size) {
  // Writes the low `size` bytes of v, lowest first: value 2 with size 2 at offset 8 stores 02 and
  // then 00.
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = std::byte(v >> (8 * i));
  // The checksum is the last four bytes and covers everything before them, so it has to be
  // computed after the field is changed.
  const std::uint32_t crc = plim::crc32(std::span<const std::byte>(bytes).first(bytes.size() - 4));
  for (int i = 0; i < 4; ++i)
    bytes[bytes.size() - 4 + static_cast<std::size_t>(i)] = std::byte(crc >> (8 * i));
  return bytes;
}

TEST(GzipIndex, RefusesEveryKindOfBadIndex) {
  const Case c = cases()[1];
  const auto file = byteView(c.m.file);
  const plim::gzip_index index = plim::gzip_index::build(file, {.spacing = c.spacing});
  const std::vector<std::byte> good = index.serialize();
  const std::size_t n = index.size();
  // The table below rewrites point 2 and point n - 1, so there must be at least three points for
  // those offsets to fall inside the point records.
  ASSERT_GE(n, 3u);
  // The layout is a 60-byte header, 20 bytes for each point, then the window data. With 3 points
  // the records start at 60, 80 and 100 and the windows at 120. In a record the output offset is
  // at 0, the bit position at 8 and the history length at 16.
  const std::size_t windows = 60 + 20 * n;
  // Leaves the checksum as it was, unlike withField(), so the damage must be reported as a
  // checksum error whichever part it hits.
  auto flipped = [&](std::size_t at) {
    std::vector<std::byte> b = good;
    b[at] ^= std::byte{0x10};
    return b;
  };
  struct Bad {
    const char* what;
    std::vector<std::byte> bytes;
    const char* text;
  };
  // Each row breaks one rule and keeps the rest, so the expected word shows which check refused
  // it. Setting point 2's offset to 1 puts it before point 1; UINT64_MAX - 1 in the last point
  // keeps the order but passes the end; 40000 is more history than the 32768 a window holds; and a
  // history of 1 at the first point has no output to come from.
  const std::vector<Bad> bad = {
      {"empty", {}, "not a plim index"},
      {"a gzip file", std::vector<std::byte>(file.begin(), file.begin() + 200), "not a plim index"},
      {"cut short", std::vector<std::byte>(good.begin(), good.end() - 9), "checksum"},
      {"a bit flipped in a point", flipped(70), "checksum"},
      {"a bit flipped in the windows", flipped(windows + 3), "checksum"},
      {"a later version", withField(good, 8, 2, 2), "version"},
      {"unknown flags", withField(good, 10, 4, 2), "flags"},
      {"too many points", withField(good, 48, n + 1, 4), "sizes"},
      {"no points", withField(good, 48, 0, 4), "sizes"},
      {"window data too large", withField(good, 52, 0xFFFFFFF0, 4), "sizes"},
      {"window data short", withField(good, 52, 10, 4), "windows"},
      {"spacing 0", withField(good, 40, 0, 8), "sizes"},
      {"first point not the start", withField(good, 60, 5, 8), "point"},
      {"points out of order", withField(good, 60 + 20 * 2, 1, 8), "point"},
      {"a point past the data", withField(good, 60 + 20 * (n - 1), UINT64_MAX - 1, 8), "point"},
      {"a point past the file", withField(good, 60 + 20 * (n - 1) + 8, UINT64_MAX - 1, 8), "point"},
      {"history too long", withField(good, 60 + 20 * 2 + 16, 40000, 4), "point"},
      {"history before the start", withField(good, 60 + 16, 1, 4), "point"},
      {"damaged window data", withField(good, windows + 2, 0xEE, 1), "windows"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // Both forms are checked: this one returns the error with its text, and the call without
    // std::nothrow must throw for the same bytes.
    const auto r = plim::gzip_index::parse(b.bytes, std::nothrow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), plim::errc::data_error);
    EXPECT_NE(std::string(r.message()).find(b.text), std::string::npos) << r.message();
    EXPECT_THROW(plim::gzip_index::parse(b.bytes), plim::error);
  }
}

TEST(GzipIndex, RefusesAnotherOrAChangedFileAndOffsetsPastTheEnd) {
  const std::vector<Case> all = cases();
  const Case& c = all[1];
  const auto file = byteView(c.m.file);
  const plim::gzip_index index = plim::gzip_index::build(file, {.spacing = c.spacing});
  // The two ways to notice a wrong file must agree: matches() answers false, and building a reader
  // throws before anything can be read.
  auto refused = [&](const Bytes& other) {
    EXPECT_FALSE(index.matches(byteView(other)));
    try {
      plim::gzip_reader reader(byteView(other), index);
      ADD_FAILURE() << "accepted";
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::data_error);
      EXPECT_NE(std::string(e.what()).find("another file"), std::string::npos) << e.what();
    }
  };
  refused(all[0].m.file);
  Bytes cut = c.m.file;
  cut.resize(cut.size() - 100);  // truncated after indexing
  refused(cut);
  Bytes head = c.m.file;
  // One changed bit near the front, with the size unchanged, so only the content can give it away.
  // The change to the tail does the same at the other end, inside the length field that closes a
  // gzip member.
  head[100] ^= 1;
  refused(head);
  Bytes tail = c.m.file;
  tail[tail.size() - 2] ^= 1;
  refused(tail);
  Bytes longer = c.m.file;
  longer.push_back(0);
  refused(longer);

  plim::gzip_reader reader(file, index);
  std::byte b[16];
  // The end itself is a valid offset with nothing to read, and a read that starts 3 bytes before
  // it is cut to 3. Only offsets beyond the end are errors.
  EXPECT_EQ(reader.read_at(c.m.data.size(), b), 0u);
  EXPECT_EQ(reader.read_at(c.m.data.size() - 3, b), 3u);
  // The first offset is just one too far. For the second, adding the 16 bytes asked for would wrap
  // around to 15, so a bounds check made on that sum would let it through.
  for (std::uint64_t past : {std::uint64_t{c.m.data.size()} + 1, std::uint64_t{UINT64_MAX}}) {
    const auto r = reader.read_at(past, b, std::nothrow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), plim::errc::buffer_error);
    EXPECT_STREQ(r.message(), "offset past the end of the data");
  }
  // An index not complete cannot be used or saved.
  plim::gzip_index partial(c.spacing);
  // Five bytes less cuts into the last member's 8-byte trailer: all the data may have been
  // decoded, but the file is not finished, so the recording must stay incomplete.
  EXPECT_THROW(plim::decompress(file.first(file.size() - 5), {.record = &partial}), plim::error);
  EXPECT_FALSE(partial.complete());
  EXPECT_THROW(partial.serialize(), plim::error);
  EXPECT_THROW(plim::gzip_reader(file, partial), plim::error);
  // Raw and wrapped data have no index.
  plim::gzip_index none(c.spacing);
  const auto raw = plim::compress(std::string(1000, 'a'), {.format = plim::format::raw});
  EXPECT_THROW(plim::decompress(raw, {.format = plim::format::raw, .record = &none}), plim::error);
  const auto wrapped = plim::compress(std::string(1000, 'a'), {.format = plim::format::wrapped});
  try {
    plim::decompress(wrapped, {.record = &none});
    ADD_FAILURE() << "accepted";
  } catch (const plim::error& e) {
    EXPECT_EQ(e.code(), plim::errc::stream_error);
    EXPECT_STREQ(e.what(), "an index needs gzip data: stream error") << e.what();
  }
}

// A file damaged where the identity does not look (the middle) fails
// the reads that decode it, never quietly.
TEST(GzipIndex, DamageInTheMiddleFailsTheRead) {
  // Full size under the sanitizers too: the damage must lie past the
  // first 64 KiB, which the identity covers.
  const Members m = membersOf(corpusSample(400000), {}, {{.level = 6, .memory_level = 2}});
  // Built from the intact file; the reader below is then given the damaged one with the same size,
  // which it must accept, since only the read is expected to fail.
  const plim::gzip_index index = plim::gzip_index::build(byteView(m.file), {.spacing = 16384});
  Bytes damaged = m.file;
  // The damage covers bytes 70000 to 73999. Requiring more than 90000 bytes keeps it well away
  // from the end of the file, which is part of the identity too.
  ASSERT_GT(damaged.size(), 70000u + 20000u);
  for (std::size_t i = 70000; i < 70000 + 4000; ++i) damaged[i] = 0xFF;
  plim::gzip_reader reader(byteView(damaged), index);
  Bytes out(m.data.size());
  // Reading everything from offset 0 forces the decoder through the damaged part, wherever in the
  // output it falls.
  const auto r = reader.read_at(0, std::as_writable_bytes(std::span(out)), std::nothrow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), plim::errc::data_error);
}

TEST(GzipIndex, ReadersShareOneIndexFromThreads) {
  const Case c = cases()[1];
  const auto file = byteView(c.m.file);
  const plim::gzip_index index =
      plim::gzip_index::build(file, {.spacing = c.spacing, .threads = 3});
  std::vector<std::thread> crew;
  // One counter for each thread, so the threads need no lock; the counts are compared only after
  // all of them have been joined.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    // Each thread has its own reader and seed, and only the index and the data are shared, both
    // for reading.
    crew.emplace_back([&, t] {
      plim::gzip_reader reader(file, index);
      Random random(static_cast<std::uint64_t>(t) + 1);
      for (int k = 0; k < 40; ++k) {
        const std::uint64_t o = random.between(0, static_cast<std::uint32_t>(c.m.data.size()));
        if (readAll(reader, o, 5000) != slice(c.m.data, o, 5000))
          ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& t : crew) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace

namespace {

// Reads n bytes where the stream stands.
Bytes readStream(std::istream& in, std::size_t n) {
  // A read that meets the end sets the stream's end and fail flags; callers clear them before the
  // next seek or read.
  Bytes out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Seeks of every kind, each checked by what the stream then reads.
void seekAround(std::istream& in, const Case& c, const plim::gzip_index& index) {
  Random random(5);
  std::vector<std::uint64_t> targets = {0, 17, c.m.data.size() - 10};
  // Every third point, one byte further on, so that the stream has to start at the point and drop
  // a byte.
  for (std::size_t i = 0; i < index.size(); i += 3) targets.push_back(index.at(i).offset + 1);
  for (int k = 0; k < 20; ++k)
    targets.push_back(random.between(0, static_cast<std::uint32_t>(c.m.data.size())));
  // The first three targets and the last ten stay in place. Between them the order is turned
  // round, so the points are visited from the last to the first and nearly every such seek goes
  // backwards.
  std::reverse(targets.begin() + 3, targets.end() - 10);
  std::uint64_t last = 0;
  for (std::uint64_t t : targets) {
    in.seekg(static_cast<std::streamoff>(t));
    // A failed assertion here leaves only this helper; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(in.good()) << "to " << t;
    ASSERT_EQ(static_cast<std::uint64_t>(in.tellg()), t) << "after " << last;
    last = t;
    const std::size_t n = random.between(1, 9000);
    ASSERT_EQ(readStream(in, n), slice(c.m.data, t, n)) << "at " << t;
    in.clear();
    // A short step back stays in what the stream holds, or seeks.
    in.seekg(-1, std::ios::cur);
    const int byte = in.get();
    // The byte before the place where the read stopped, which is the end of the data if the read
    // was cut short. For 400000 bytes, a read of 5000 from 399990 stops at 400000, so byte 399999
    // is expected.
    ASSERT_EQ(byte, c.m.data[std::min<std::size_t>(t + n, c.m.data.size()) - 1]);
  }
}

TEST(GzipIndexStream, SeeksThroughTheIndexAnywhere) {
  const Case c = cases()[1];
  const auto file = byteView(c.m.file);
  const plim::gzip_index index = plim::gzip_index::build(file, {.spacing = c.spacing});
  TempDir dir;
  writeFile(dir.file("a.gz"), c.m.file);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    // The buffer of 1000 bytes is smaller than many of the reads, so these refill it several
    // times, and a seek often lands outside what it holds.
    plim::decompress_istream in(dir.file("a.gz"), {.threads = threads, .index = &index}, 1000);
    seekAround(in, c, index);
    in.seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<std::uint64_t>(in.tellg()), c.m.data.size());
    // Reaching the end is not an error in the data: the read gives EOF and bad() stays false. The
    // flags must then be cleared, or the next seek would fail because of them and not because of
    // its target.
    EXPECT_EQ(in.get(), EOF);
    EXPECT_FALSE(in.bad());
    in.clear();
    in.seekg(static_cast<std::streamoff>(c.m.data.size() + 1));
    EXPECT_TRUE(in.fail());
    in.clear();
    // Read from a point to the end: every trailer after it checks out.
    in.seekg(static_cast<std::streamoff>(index.at(index.size() / 2).offset + 5));
    const std::string rest((std::istreambuf_iterator<char>(in)), {});
    // The count must be exact: 5 bytes past the chosen point to the end, across the members that
    // remain.
    EXPECT_EQ(rest.size(), c.m.data.size() - index.at(index.size() / 2).offset - 5);
    EXPECT_FALSE(in.bad()) << in.message();
  }
  // A std::istream source in which the data starts after other bytes.
  std::stringstream source;
  source << "prefix";
  source.write(reinterpret_cast<const char*>(c.m.file.data()),
               static_cast<std::streamsize>(c.m.file.size()));
  // The index counts positions from the first byte of the gzip data, so every seek in this source
  // has to be moved by the 6 bytes of the prefix.
  source.seekg(6);
  plim::decompress_istream in(source, {.index = &index});
  seekAround(in, c, index);
}

TEST(GzipIndexStream, SeeksWithoutAnIndexDecodeForwardOrStartAgain) {
  const Case c = cases()[1];
  std::istringstream source(std::string(c.m.file.begin(), c.m.file.end()));
  plim::decompress_istream in(source, {}, 3000);
  // The stream is not given this index; it only supplies seekAround() with offsets to visit.
  const plim::gzip_index index =
      plim::gzip_index::build(byteView(c.m.file), {.spacing = c.spacing});
  seekAround(in, c, index);

  // Recording: the points so far serve the seeks back, and a recording
  // that reached the end is the whole index.
  std::istringstream again(std::string(c.m.file.begin(), c.m.file.end()));
  plim::gzip_index record(c.spacing);
  plim::decompress_istream rec(again, {.record = &record});
  // Seeking to the end decodes everything on the way, which is what completes the recording.
  rec.seekg(static_cast<std::streamoff>(c.m.data.size()));
  EXPECT_EQ(rec.get(), EOF);
  ASSERT_TRUE(record.complete());
  rec.clear();
  seekAround(rec, c, index);
  // Trimmed only after the seeks, so the comparison also shows that going back and decoding parts
  // again added no points and changed none.
  record.trim(byteView(c.m.file));
  EXPECT_TRUE(record == index);
}

// A source that cannot seek: reading forward works, seeking back does not.
class OnlyForward : public std::streambuf {
 public:
  // Borrows the bytes, which must outlive the object. The cast is needed because setg() takes
  // pointers to non-const; nothing here writes through them. The whole input is the get area, so
  // reading past it meets the end of the stream.
  explicit OnlyForward(const Bytes& bytes) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    setg(p, p, p + bytes.size());
  }
  // Position -1 is how a stream buffer reports that a seek failed. It also answers a plain
  // question for the current position this way.
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
};

TEST(GzipIndexStream, SeeksThatCannotBeMadeFailAndOthersRefuse) {
  const std::vector<Case> all = cases();
  const Case& c = all[1];
  const plim::gzip_index index =
      plim::gzip_index::build(byteView(c.m.file), {.spacing = c.spacing});
  OnlyForward forward(c.m.file);
  std::istream source(&forward);
  plim::decompress_istream in(source, {.index = &index});
  // Going forward needs no seek in the source: the bytes on the way can be read and dropped.
  in.seekg(50000);
  EXPECT_EQ(readStream(in, 10), slice(c.m.data, 50000, 10));
  in.seekg(10);
  EXPECT_TRUE(in.fail());
  EXPECT_FALSE(in.bad());
  in.clear();
  // The refused seek must leave the position alone. The read before it took 10 bytes from 50000,
  // so this one continues at 50010.
  EXPECT_EQ(readStream(in, 10), slice(c.m.data, 50010, 10));

  // The index of another file: refused when first used.
  std::istringstream other(std::string(all[0].m.file.begin(), all[0].m.file.end()));
  plim::decompress_istream wrong(other, {.index = &index});
  // The last point is far from the start, so the seek goes through the index, and the mismatch
  // must set bad(), not just fail() as for a seek that cannot be made.
  wrong.seekg(static_cast<std::streamoff>(index.at(index.size() - 1).offset));
  EXPECT_TRUE(wrong.bad());
  EXPECT_EQ(wrong.error(), plim::errc::data_error);
  EXPECT_NE(std::string(wrong.message()).find("another file"), std::string::npos)
      << wrong.message();
}

}  // namespace
