// plim::compress_ostream and plim::decompress_istream: the corpus through
// stream buffers down to one byte, written and read in every way the
// standard streams offer, files by path, concatenated members, damage that
// must never read as a clean end, flushes, a stream cut short by an
// exception, failing destinations and sources, and allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cxx_test_bytes.h"
#include "plim.hpp"

namespace {

using namespace plim_test;

// Converts element by element. The overload below for ByteVector, the type plim::compress returns,
// goes through a pointer cast instead; both keep zero bytes, since the length comes from the
// container and not from a terminator.
std::string asString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string asString(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes data in pieces of random size, by write(), put() and <<, turn about.
void writePieces(std::ostream& out, const Bytes& data, std::uint64_t seed) {
  // The seed picks both the sizes and the way of each write. The stream's state is not looked at:
  // pos moves on even when a write fails, so the loop also ends on a stream that has gone bad, as
  // the failing destinations below need.
  Random rng(seed);
  const std::string text = asString(data);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = std::min<std::size_t>(rng.between(1, 20000), text.size() - pos);
    switch (rng.between(0, 2)) {
      case 0:
        out.write(text.data() + pos, static_cast<std::streamsize>(n));
        break;
      // Single puts are capped at 64 bytes to keep this way cheap. With n = 5000 only 64 bytes go
      // out, so pos moves by 64 here and the continue skips the pos += n below, which would lose
      // the other 4936.
      case 1:
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 64); ++i) out.put(text[pos + i]);
        pos += std::min<std::size_t>(n, 64);
        continue;
      default:
        out << std::string_view(text).substr(pos, n);
        break;
    }
    pos += n;
  }
}

std::string compressed(const Bytes& data, const plim::compress_options& options,
                       std::size_t buffer_size, std::uint64_t seed) {
  std::ostringstream sink;
  plim::compress_ostream out(sink, options, buffer_size);
  writePieces(out, data, seed);
  // Closed by hand because the string is taken before out is destroyed: left to the destructor,
  // the end of the stream would reach the sink only after sink.str() had been copied.
  out.close();
  EXPECT_TRUE(out.good());
  return sink.str();
}

// The corpus test picks a way by casting seed % 4, so there must be four enumerators with the
// values 0 to 3; a fifth would not be reached there until that modulus changes.
enum class ReadWay { read, iterator, get, copy };

// Returns whatever came out before the stream stopped, be it at the end or at a failure. Callers
// must look at the stream's state to tell the two apart, except where an exception gets through.
Bytes readAll(std::istream& in, ReadWay way, std::uint64_t seed) {
  std::string text;
  switch (way) {
    case ReadWay::read: {
      Random rng(seed);
      std::string piece(30000, '\0');
      for (;;) {
        const std::size_t n = rng.between(1, 30000);
        in.read(piece.data(), static_cast<std::streamsize>(n));
        // Appended before the state is tested: the last read usually falls short, which sets
        // failbit although it delivered bytes. With 10 bytes left and 100 asked for, gcount() is
        // 10 and the stream already tests false.
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        if (!in) break;
      }
      break;
    }
    case ReadWay::iterator:
      // These iterators talk to the stream buffer directly, so no eofbit or badbit is set on the
      // stream, and an exception thrown by the buffer reaches the caller whatever the exception
      // mask says.
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      break;
    case ReadWay::get:
      // The result stays an int until it has been compared with eof: a data byte of 0xFF comes
      // back as 255, and narrowed to a signed char first it would look like the end.
      for (int c; (c = in.get()) != std::char_traits<char>::eof();)
        text.push_back(static_cast<char>(c));
      break;
    case ReadWay::copy: {
      std::ostringstream all;
      // With empty data this inserter sets failbit on the string stream, which does no harm as
      // only its text is used afterwards.
      all << in.rdbuf();
      text = all.str();
      break;
    }
  }
  return Bytes(text.begin(), text.end());
}

TEST(Streams, CorpusThroughBuffersDownToOneByte) {
  const auto files = corpusData(5000);
  if (files.empty()) GTEST_SKIP() << "no corpus at " << sharedDir();
  std::uint64_t seed = 0;
  for (const auto& [name, data] : files) {
    for (plim::format format : kFormats) {
      // The one-call result is the reference: however the input is cut and whatever the buffer
      // size, the stream must produce exactly these bytes.
      const std::string expected = asString(plim::compress(data, {.format = format}));
      for (std::size_t buffer : {std::size_t{1}, std::size_t{3}, std::size_t{4096},
                                 plim::compress_streambuf::default_buffer_size}) {
        // One-byte buffers on the larger files only for gzip, the framing
        // that is this side's own.
        if (buffer < 4 && data.size() > 40000 && format != plim::format::gzip) continue;
        const std::string what = name + " " + formatName(format) + " " + std::to_string(buffer);
        // The seed grows only for combinations that are not skipped, and serves twice: here for
        // the cuts of the writing, then for the way of reading. Seeds 1, 2, 3 and 4 read by
        // iterator, get, copy and read.
        EXPECT_EQ(compressed(data, {.format = format}, buffer, ++seed), expected) << what;
        const auto way = static_cast<ReadWay>(seed % 4);
        std::istringstream source(expected);
        // The options name no format, so the reader has to recognise every one of kFormats from
        // the data itself.
        plim::decompress_istream in(source, {}, buffer);
        EXPECT_EQ(readAll(in, way, seed), data) << what << " way " << static_cast<int>(way);
        EXPECT_FALSE(in.bad()) << what;
        // The iterators read the buffer, past the stream's state.
        if (way == ReadWay::read || way == ReadWay::get) {
          EXPECT_TRUE(in.eof()) << what;
        }
        // Both counts must be exact at the end, with no byte of either buffer counted twice or
        // left out, even for one-byte buffers.
        EXPECT_EQ(in.rdbuf()->total_out(), data.size()) << what;
        EXPECT_EQ(in.rdbuf()->total_in(), expected.size()) << what;
      }
    }
  }
}

TEST(Streams, FilesByPath) {
  TempDir dir;
  const Bytes data = corpusSample(50000);
  const auto path = dir.file("data.gz");
  {
    // The inner scope matters: the file is complete only once the destructor has run, so it has to
    // close before readFile below.
    plim::compress_ostream out(path, {.level = 9, .name = "data", .mtime = 1600000000});
    writePieces(out, data, 1);
  }  // finished by the destructor
  EXPECT_EQ(readFile(path),
            plainBytes(plim::compress(data, {.level = 9, .name = "data", .mtime = 1600000000})));
  plim::decompress_istream in(path, {}, 1000);
  EXPECT_EQ(readAll(in, ReadWay::read, 2), data);
  EXPECT_EQ(in.header().name, "data");
  EXPECT_EQ(in.header().mtime, 1600000000u);

  try {
    plim::decompress_istream missing(dir.file("missing.gz"));
    ADD_FAILURE() << "opened a missing file";
  } catch (const plim::error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("missing.gz"), std::string::npos) << e.what();
  }
  // Here the parent directory is missing. A destination that cannot be opened is reported by the
  // constructor, not left for the first write.
  EXPECT_THROW(plim::compress_ostream(dir.file("no/such/dir.gz")), plim::error);
}

// A file that fails keeps the system's reason: a full disk is
// no_space_on_device (found at the write, the flush or the close, as the C
// library buffers), a directory read as a file is_a_directory; the text
// says which operation failed.
TEST(Streams, FileFailuresKeepTheSystemsCode) {
  const Bytes data = corpusSample(200000);
  if (std::filesystem::exists("/dev/full")) {
    // Level 0 stores without compressing, so the output is no smaller than the input and the
    // device has to take real amounts of data. The two sizes, 16 and 65536, put the failure at
    // different moments of the writing.
    for (std::size_t buffer : {std::size_t{16}, std::size_t{1} << 16}) {
      plim::compress_ostream out(std::filesystem::path("/dev/full"), {.level = 0}, buffer);
      writePieces(out, data, 3);
      try {
        // The stream's exception mask is off, so the writes above only set badbit. close() throws
        // the failure kept from them, and error() must still give the same code afterwards.
        out.close();
        ADD_FAILURE() << "closed without an error";
      } catch (const plim::error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
        EXPECT_EQ(out.error(), std::errc::no_space_on_device);
        EXPECT_NE(std::string(e.what()).find("cannot "), std::string::npos) << e.what();
      }
      EXPECT_TRUE(out.bad());
    }
  }
#ifndef _WIN32
  TempDir dir;
  std::filesystem::create_directory(dir.file("directory"));
  // Opening the directory is expected to succeed; the failure comes with the first read and shows
  // as badbit plus a kept system code, since no exceptions were asked for.
  plim::decompress_istream in(dir.file("directory"));
  readAll(in, ReadWay::read, 1);
  EXPECT_TRUE(in.bad());
  EXPECT_EQ(in.error(), std::errc::is_a_directory);
  EXPECT_NE(std::string(in.message()).find("cannot read the compressed stream"), std::string::npos)
      << in.message();
#endif
}

TEST(Streams, ConcatenatedMembersReadAsOne) {
  const Bytes a = corpusSample(30000);
  const Bytes b = Random(4).bytes(5000);
  // One string stream serves as destination for three writers in turn and then as source. Each
  // writer's destructor ends its member before the next one starts, so the members lie back to
  // back.
  std::stringstream joined;
  for (const Bytes* part : {&a, &b, &b}) {
    plim::compress_ostream out(joined, {.level = 1}, 777);
    writePieces(out, *part, part->size());
  }
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), b.begin(), b.end());
  // Five-byte buffers end steps right at a member's end, and right after
  // its last block.
  plim::decompress_istream in(joined, {}, 5);
  EXPECT_EQ(readAll(in, ReadWay::get, 0), expected);
  EXPECT_FALSE(in.bad());
}

// Reads packed, expecting the failure (code, text) in all three ways of
// meeting it: an exception from read(), badbit without exceptions, and an
// exception from a stream buffer iterator.
void expectReadFailure(const std::string& packed, plim::format format, std::error_code code,
                       const char* text, const std::string& what) {
  {
    std::istringstream source(packed);
    plim::decompress_istream in(source, {.format = format}, 16);
    // With badbit in the mask, read() rethrows the exception the buffer threw, so plim::error
    // arrives with its own code. Without the mask it would be swallowed and only the flag set.
    in.exceptions(std::ios::badbit);
    try {
      readAll(in, ReadWay::read, 1);
      ADD_FAILURE() << what << ": read to an end";
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), code) << what;
      // Only the front of the message is compared, because the code's own text can follow it, as
      // in "the stream is closed: stream error".
      EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(text)), text)
          << what << ": " << e.what();
    }
  }
  {
    std::istringstream source(packed);
    plim::decompress_istream in(source, {.format = format});
    readAll(in, ReadWay::get, 1);
    EXPECT_TRUE(in.bad()) << what;
    EXPECT_EQ(in.error(), code) << what;
    EXPECT_EQ(std::string(in.message()).substr(0, std::strlen(text)), text)
        << what << ": " << in.message();
    // Once failed, it stays failed.
    in.clear();
    // clear() resets the flags of the istream only. The failure is remembered below it, so the
    // next get() has to raise badbit again instead of going on with the data or reporting a plain
    // end.
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.bad()) << what;
  }
  {
    std::istringstream source(packed);
    plim::decompress_istream in(source, {.format = format}, 3);
    EXPECT_THROW(readAll(in, ReadWay::iterator, 1), plim::error) << what;
  }
}

TEST(Streams, DamageIsNeverACleanEnd) {
  const Bytes data = corpusSample(4000);
  const std::error_code data_error = plim::errc::data_error;
  for (plim::format format : kFormats) {
    const std::string good = asString(plim::compress(data, {.format = format}));
    const std::string name = formatName(format);
    // Cuts 0 to 40 are taken one by one, then in a long enough stream 137, 234 and so on, 97
    // apart. Zero is included, as an empty input must also count as cut short; the full length is
    // excluded, being the good stream.
    for (std::size_t n = 0; n < good.size(); n += n < 40 || good.size() - n < 40 ? 1 : 97) {
      expectReadFailure(good.substr(0, n), format, data_error, "unexpected end of data",
                        name + " cut at " + std::to_string(n));
    }
    expectReadFailure(good + '\0', format, data_error, "trailing data after the end of the stream",
                      name + " trailing");
  }
  const std::string gzip = asString(plim::compress(data));
  std::string bad = gzip;
  // A gzip member ends with eight bytes, the CRC-32 and then the length, both with the low byte
  // first. Index size - 8 is thus the first CRC byte, and flipping one bit leaves the compressed
  // data and the length intact.
  bad[bad.size() - 8] ^= 1;
  expectReadFailure(bad, plim::format::gzip, data_error, "incorrect data check", "crc");
  // Starts again from the good copy so that the length is the only damage. The last byte is the
  // length's highest, so flipping its lowest bit changes the stated length by 2^24.
  bad = gzip;
  bad[bad.size() - 1] ^= 1;
  expectReadFailure(bad, plim::format::gzip, data_error, "incorrect length check", "length");
  // The first member is complete and correct, so a reader that took its end for the end of the
  // input would report success; the 20 bytes after it must be followed up and found short.
  expectReadFailure(gzip + gzip.substr(0, 20), plim::format::automatic, data_error,
                    "unexpected end of data", "a second member cut short");
  expectReadFailure("plain text", plim::format::gzip, data_error, "not in gzip format", "text");
  // A final block of the reserved type: the engine's own text.
  expectReadFailure(std::string(1, '\x07'), plim::format::raw, data_error, "invalid block type",
                    "block type");
}

TEST(Streams, FlushesAndTheirBytes) {
  const Bytes data = corpusSample(60000);
  const std::size_t half = data.size() / 2;
  const std::string whole = asString(plim::compress(data, {.format = plim::format::wrapped}));
  // std::flush and std::endl-like flushes do not change the bytes.
  std::ostringstream sink;
  {
    plim::compress_ostream out(sink, {.format = plim::format::wrapped}, 1000);
    const std::string text = asString(data);
    for (std::size_t pos = 0; pos < text.size(); pos += 5000) {
      // A plain flush reaches the compressor without a mode. It must not end a block or add a
      // marker, or the result would differ from the one-call bytes compared below.
      out << std::string_view(text).substr(pos, 5000) << std::flush;
    }
  }
  EXPECT_EQ(sink.str(), whole);

  // flush::sync makes all written so far decodable at once.
  for (plim::flush mode : {plim::flush::sync, plim::flush::full, plim::flush::partial}) {
    std::ostringstream partial_sink;
    plim::compress_ostream out(partial_sink, {.format = plim::format::raw});
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(half));
    out.flush(mode);
    plim::decompressor d({.format = plim::format::raw});
    ByteVector room(data.size());
    const std::string so_far = partial_sink.str();
    // A fresh decompressor sees only what has reached the sink so far. It must consume all of it
    // and yield exactly the first half; room is larger than that, so the size of the output cannot
    // be what stops it.
    const auto r = d.step(plim::as_byte_span(so_far), room);
    EXPECT_EQ(r.consumed, so_far.size());
    EXPECT_EQ(plainBytes(std::span(room).first(r.produced)),
              Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(half)));
    // Finishing through flush() ends the format while the object stays open, so the stream so far
    // decodes whole. The write that follows is what fails, and close() then throws although the
    // data was already complete.
    out.flush(plim::flush::finish);
    EXPECT_EQ(plainBytes(plim::decompress(partial_sink.str(), {.format = plim::format::raw})),
              Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(half)));
    out.write("more", 4);  // after the end
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(out.error(), plim::errc::stream_error);
    EXPECT_STREQ(out.message(), "input after the end of the stream: stream error");
    EXPECT_THROW(out.close(), plim::error);
  }
}

// Every way a stream gets badbit leaves its reason in error() and
// message(), and the stream failed for good.
TEST(Streams, BadAlwaysSaysWhy) {
  std::ostringstream sink;
  plim::compress_ostream out(sink);
  out << "closed";
  out.close();
  EXPECT_TRUE(out.good());
  EXPECT_FALSE(out.error());
  EXPECT_STREQ(out.message(), "");
  // Closing leaves the stream good with an empty message; only this later write turns it bad and
  // gives it a reason. After clear() a mere flush must do the same.
  out << "after";
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(out.error(), plim::errc::stream_error);
  EXPECT_STREQ(out.message(), "the stream is closed: stream error");
  out.clear();
  out.flush();
  EXPECT_TRUE(out.bad());
  EXPECT_NO_THROW(out.close());  // closed before, and closing again does nothing

  const std::string packed = asString(plim::compress(std::string_view("ab")));
  // Each misuse runs on a stream that holds just "ab" with one-byte buffers, so the byte before
  // the current one has to be remembered apart from whatever the buffer now holds. The lambdas
  // capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* what;
    void (*misuse)(std::istream&);
    const char* message;
  };
  const Case cases[] = {
      {"unget first", [](std::istream& in) { in.unget(); }, "nothing to put back"},
      {"unget twice past the buffer",
       [](std::istream& in) {
         // Both bytes are read, then three ungets ask to go back further than the last byte read.
         // Once one of them is refused the stream is bad, and the remaining calls must not replace
         // the reason.
         in.get();
         in.get();
         in.unget();
         in.unget();
         in.unget();
       },
       "nothing to put back"},
      {"put back another byte",
       [](std::istream& in) {
         in.get();
         in.putback('x');
       },
       "cannot put back a different byte"},
      {"put back another byte beyond the buffer",
       [](std::istream& in) {
         // The peek after the get brings 'b' forward, so the 'x' has to be compared with an 'a'
         // that has already been passed.
         in.get();
         in.peek();
         in.putback('x');
       },
       "cannot put back a different byte"},
  };
  for (const Case& c : cases) {
    std::istringstream source(packed);
    plim::decompress_istream in(source, {}, 1);
    c.misuse(in);
    EXPECT_TRUE(in.bad()) << c.what;
    EXPECT_EQ(in.error(), plim::errc::stream_error) << c.what;
    EXPECT_EQ(std::string(in.message()), std::string(c.message) + ": stream error") << c.what;
    // A refused put-back is final like any other failure: clearing the flags must not let the
    // reading go on.
    in.clear();
    EXPECT_EQ(in.get(), std::char_traits<char>::eof()) << c.what;
    EXPECT_TRUE(in.bad()) << c.what;
  }
}

// The last byte read goes back and comes again, wherever the buffers
// stand: read one at a time, peeked, read in large pieces straight into
// the caller's bytes, and at the end of the data.
TEST(Streams, PutsBackTheLastByteRead) {
  const Bytes data = corpusSample(20000);
  const std::string packed = asString(plim::compress(data));
  for (std::size_t buffer : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    std::istringstream source(packed);
    plim::decompress_istream in(source, {}, buffer);
    Random rng(buffer);
    std::string piece(3000, '\0');
    // The number of bytes consumed so far: data[at] is the next byte expected and data[at - 1] the
    // one that may go back. The peek below leaves it unchanged.
    std::size_t at = 0;
    while (at < data.size()) {
      const std::string what = std::to_string(buffer) + " at " + std::to_string(at);
      switch (rng.between(0, 2)) {
        case 0:
          ASSERT_EQ(in.get(), data[at]) << what;
          ++at;
          break;
        case 1: {
          // Held to what is left, so that no read runs into the end. A short read would set
          // failbit, and the put-back that may follow expects a good stream.
          const std::size_t n = std::min<std::size_t>(rng.between(1, 3000), data.size() - at);
          in.read(piece.data(), static_cast<std::streamsize>(n));
          ASSERT_EQ(Bytes(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n)),
                    Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + n)))
              << what;
          at += n;
          break;
        }
        default:
          if (at < data.size()) {
            ASSERT_EQ(in.peek(), data[at]) << what;
          }
          break;
      }
      // Nothing can go back before the first byte is read, hence the test on at. A byte put back
      // is read again straight away, so the position is the same afterwards and at needs no
      // change.
      if (at != 0 && rng.between(0, 1) == 0) {
        if (rng.between(0, 1) == 0) {
          in.unget();
        } else {
          in.putback(static_cast<char>(data[at - 1]));
        }
        ASSERT_TRUE(in.good()) << what << ": " << in.message();
        ASSERT_EQ(in.get(), data[at - 1]) << what;
      }
    }
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    // The get() at the end set failbit as well as eofbit. unget() drops only eofbit by itself, so
    // without clear() it would do nothing and the last byte would not come back.
    in.clear();
    in.unget();
    EXPECT_EQ(in.get(), data.back()) << buffer;
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_FALSE(in.bad()) << in.message();
  }
}

TEST(Streams, AnExceptionLeavesTheStreamUnfinishedAndNothingBehind) {
  const Bytes data = corpusSample(200000);
  const std::string packed = asString(plim::compress(data));
  for (std::size_t buffer : {std::size_t{100}, plim::compress_streambuf::default_buffer_size}) {
    AuditedAllocator audited;  // checks at its end that every block came back
    // Declared outside the try block, like the allocator, so that both outlive the streams and can
    // be examined once the unwinding has destroyed them.
    std::ostringstream sink;
    try {
      std::istringstream source(packed);
      plim::decompress_istream in(source, {.hooks = auditedHooks(audited)}, buffer);
      plim::compress_ostream out(sink, {.hooks = auditedHooks(audited)}, buffer);
      std::string piece(5000, '\0');
      in.read(piece.data(), 5000);
      writePieces(out, data, 3);
      // Thrown with both streams alive. A compress_ostream destroyed in the ordinary way finishes
      // its stream; during this unwinding it must not, or the sink would hold a valid stream of
      // data whose writer gave up. The decoding below therefore expects an unexpected end.
      throw std::runtime_error("somewhere else");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(audited.live(), 0u);
    const auto r = plim::decompress(sink.str(), {}, std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::data_error);
    EXPECT_STREQ(r.message(), "unexpected end of data");
  }
}

// A destination that takes `room` bytes and then fails.
class FailingSink : public std::streambuf {
 public:
  explicit FailingSink(std::size_t room) : room_(room) {}

 protected:
  // The sink has no put area, so a single character put into it arrives here. Returning eof is how
  // a stream buffer reports failure; not_eof keeps a success from being mistaken for it.
  int_type overflow(int_type c) override {
    if (room_ == 0) return traits_type::eof();
    --room_;
    return traits_type::not_eof(c);
  }
  // Failure shows as a count smaller than n: with 5 bytes of room and 512 offered it takes 5,
  // returns 5 and has none left. The bytes themselves are dropped, only the room is tracked.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    const auto taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    room_ -= static_cast<std::size_t>(taken);
    return taken;
  }

 private:
  std::size_t room_;
};

// A source that gives `good` bytes and then fails.
class FailingSource : public std::streambuf {
 public:
  explicit FailingSource(std::string good) : good_(std::move(good)) {
    // The area points into the member, not into the moved-from parameter. It spans all the good
    // bytes, so underflow() is first called when they are used up.
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

 protected:
  // Throws instead of returning eof, so the reader cannot take the failure for an input that
  // merely ends early.
  int_type underflow() override { throw std::runtime_error("the disk is on fire"); }

 private:
  std::string good_;
};

TEST(Streams, FailingDestinationsAndSources) {
  const Bytes data = corpusSample(100000);
  // The destination fails at the first byte, inside the gzip header, which is at least ten bytes
  // long, and well into the compressed data.
  for (std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{20000}}) {
    AuditedAllocator audited;
    FailingSink failing(room);
    std::ostream sink(&failing);
    plim::compress_ostream out(sink, {.hooks = auditedHooks(audited)}, 512);
    writePieces(out, data, 4);
    EXPECT_TRUE(out.bad()) << room;
    EXPECT_EQ(out.error(), plim::errc::file_error);
    EXPECT_STREQ(out.message(), "cannot write the compressed stream: file error");
    try {
      out.close();
      ADD_FAILURE() << "closed without an error";
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::file_error);
      EXPECT_STREQ(e.what(), "cannot write the compressed stream: file error");
    }
  }
  // With the destination's own exceptions on, they come through.
  FailingSink failing(0);
  std::ostream sink(&failing);
  // Both masks are needed: the one on sink makes the destination throw, the one on out lets that
  // exception through. It must arrive as std::ios::failure, not turned into file_error, and
  // close() must throw one that matches the kept code and text.
  sink.exceptions(std::ios::badbit);
  plim::compress_ostream out(sink, {}, 16);
  out.exceptions(std::ios::badbit);
  EXPECT_THROW(writePieces(out, data, 5), std::ios::failure);
  try {
    out.close();
    ADD_FAILURE() << "closed without an error";
  } catch (const std::ios::failure& e) {
    EXPECT_EQ(out.error(), e.code());
    EXPECT_STREQ(out.message(), e.what());
  }

  const std::string packed = asString(plim::compress(data));
  FailingSource source_buffer(packed.substr(0, packed.size() / 2));
  std::istream source(&source_buffer);
  plim::decompress_istream in(source, {}, 64);
  readAll(in, ReadWay::read, 6);
  EXPECT_TRUE(in.bad());
  // Half a stream would also be data_error for ending early; the failed source has to win, and the
  // text is the library's own rather than that of the exception thrown.
  EXPECT_EQ(in.error(), plim::errc::file_error);
  EXPECT_STREQ(in.message(), "cannot read the compressed stream: file error");
}

TEST(Streams, AllocationFailureAtEveryRequest) {
  const Bytes data = corpusSample(kSanitized ? 6000 : 30000);
  const std::string packed = asString(plim::compress(data));
  // Refuses the first request, then the second, and so on. The loop ends at the first k beyond the
  // number of requests made, when nothing is refused, the work succeeds and its result is compared
  // in full.
  for (int k = 1;; ++k) {
    AuditedAllocator audited(k);
    try {
      std::ostringstream sink;
      plim::compress_ostream out(sink, {.hooks = auditedHooks(audited)}, 100);
      writePieces(out, data, 7);
      out.close();
      EXPECT_EQ(sink.str(), packed);
      break;
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
    }
  }
  for (int k = 1;; ++k) {
    AuditedAllocator audited(k);
    std::istringstream source(packed);
    try {
      plim::decompress_istream in(source, {.hooks = auditedHooks(audited)}, 100);
      // Without this mask a refusal in the middle of reading would only set badbit, and readAll
      // would return short data to the comparison instead of reaching the catch with memory_error.
      in.exceptions(std::ios::badbit);
      EXPECT_EQ(readAll(in, ReadWay::read, 8), data);
      break;
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
    }
  }
}

// The buffers a stream asks for: one for what is written to a compressing
// stream (its engine keeps its own output), one each way for a
// decompressing one.
TEST(Streams, BuffersAskedFor) {
  struct Sizes {
    std::vector<std::uint32_t> asked;
    // A hook of the C kind: the context is the Sizes object given beside it, and each request is
    // recorded as its total in bytes, so count() can pick out the stream's buffers by their odd
    // size.
    static void* allocate(void* context, std::uint32_t items, std::uint32_t size) {
      static_cast<Sizes*>(context)->asked.push_back(items * size);
      return std::calloc(items, size);
    }
    static void release(void*, void* address) { std::free(address); }
    long count(std::uint32_t size) const { return std::count(asked.begin(), asked.end(), size); }
  };
  const std::size_t buffer = 777777;  // no other request has this size
  const Bytes data = corpusSample(1000);
  const std::string packed = asString(plim::compress(data));
  Sizes writing;
  {
    std::ostringstream sink;
    plim::compress_ostream out(sink, {.hooks = {Sizes::allocate, Sizes::release, &writing}},
                               buffer);
    out << "text";
  }
  // Read after the stream is gone. Releases are not recorded, so this counts every buffer of that
  // size asked for during its whole life, including any asked for while finishing.
  EXPECT_EQ(writing.count(buffer), 1);
  Sizes reading;
  {
    std::istringstream source(packed);
    plim::decompress_istream in(source, {.hooks = {Sizes::allocate, Sizes::release, &reading}},
                                buffer);
    EXPECT_EQ(readAll(in, ReadWay::read, 8), data);
  }
  EXPECT_EQ(reading.count(buffer), 2);
}

}  // namespace

namespace {

// Streams move mid-way, with bytes still in their buffers, into new ones
// and over live ones; the moved-from ones fail, and the data is whole.
TEST(Streams, MovesCarryTheStreamOnItsWay) {
  const Bytes data = corpusSample(kSanitized ? 60000 : 200000);
  const std::string text = asString(data);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::ostringstream packed;
    std::ostringstream other;
    {
      plim::compress_ostream first(packed, {.level = 6, .threads = threads}, 1000);
      // 777 bytes fit in the 1000-byte buffer, so they are still waiting there when the stream is
      // moved; the new stream has to take them along.
      first.write(text.data(), 777);
      plim::compress_ostream second(std::move(first));
      first << "lost";  // a moved-from stream fails, the data stays whole
      EXPECT_TRUE(first.bad());
      second.write(text.data() + 777, 50000);
      plim::compress_ostream third(other, {.threads = threads});
      third << "over a live one";
      // third has its own unfinished stream in other, which must be ended before it takes over
      // second's. It then goes on at 777 + 50000 = 50777, the first byte not yet written.
      third = std::move(second);  // ends other's stream, as its destructor would
      third.write(text.data() + 50777, static_cast<std::streamsize>(text.size() - 50777));
      third.close();
      EXPECT_TRUE(third.good());
    }
    EXPECT_EQ(asString(plim::decompress(packed.str())), text);
    EXPECT_EQ(asString(plim::decompress(other.str())), "over a live one");

    std::istringstream source(packed.str());
    plim::decompress_istream a(source, {.threads = threads}, 500);
    std::string got(1234, '\0');
    // 1234 is no multiple of the 500-byte buffer, so the move is likely to happen with decoded
    // bytes still on hand; they must come out of b, not be lost with a.
    a.read(got.data(), 1234);
    plim::decompress_istream b(std::move(a));
    EXPECT_EQ(a.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(a.bad());
    std::istringstream spare(packed.str());
    plim::decompress_istream c(spare);
    EXPECT_EQ(c.get(), text[0]);
    // The byte c has read from spare goes with its old stream. From here it continues a's data at
    // offset 1234, so got ends up as the whole text.
    c = std::move(b);
    got += std::string((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, text);
  }
}

// abandon() writes no end, leaves what was handed on, gives back the
// threads and memory at once, and refuses further writes.
TEST(Streams, AbandonWritesNoEnd) {
  const Bytes data = corpusSample(kSanitized ? 300000 : 900000);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    AuditedAllocator audited;
    std::ostringstream packed;
    {
      plim::compress_ostream out(packed, {.threads = threads, .hooks = auditedHooks(audited)});
      out.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
      out.abandon();
      EXPECT_LT(audited.live(), 3u);  // the buffer and the core, no engine
      out << "more";
      EXPECT_TRUE(out.bad());
      EXPECT_EQ(out.error(), plim::errc::stream_error);
      out.abandon();  // again: nothing
    }
    EXPECT_EQ(audited.live(), 0u);
    const std::string written = packed.str();
    EXPECT_LT(written.size(), data.size());
    // What was handed on before abandon() stays in the sink, but without its end it must not
    // decode as a complete stream, even after the destructor has run.
    const auto r = plim::decompress(written, {}, std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::data_error);
  }
  const auto path = std::filesystem::temp_directory_path() / "plim_abandon_test.gz";
  {
    plim::compress_ostream out(path);
    out << "never ended";
    // The same for a stream that owns its file: neither abandon() nor the destructor may write the
    // end. So short a text may not have left the buffer at all, and an empty file is data_error
    // too.
    out.abandon();
  }
  EXPECT_EQ(plim::decompress(readFile(path), {}, std::nothrow).error(), plim::errc::data_error);
  std::filesystem::remove(path);
}

}  // namespace

namespace {

// All a stream gives, through read(), which catches the failures.
std::string drain(std::istream& in) {
  std::string all;
  char piece[4096];
  // The gcount() test keeps the last, short piece: of 5000 bytes the first read gives 4096, the
  // second 904 with failbit set, the third nothing, which ends the loop. Failures end it too, so
  // callers check error().
  while (in.read(piece, sizeof piece) || in.gcount() != 0) {
    all.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  return all;
}

// A source that gives its bytes `piece` at a time and cannot seek: bytes
// go back into it only while its small buffer still holds them.
class PieceSource : public std::streambuf {
 public:
  PieceSource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}

 protected:
  int_type underflow() override {
    // Needs piece_ to be at least 1: with 0 the window would be empty and at_ would not advance.
    // The test below builds one with 0 but reads the string stream in its place.
    if (at_ == data_.size()) return traits_type::eof();
    const std::size_t n = std::min(piece_, data_.size() - at_);
    char* p = data_.data() + at_;
    // The window starts at p, so nothing handed out earlier can be put back, and at_ already
    // stands past the window. No seeking is overridden, so the base class refuses it.
    setg(p, p, p + n);
    at_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// stop_at_end: a stream embedded between other bytes reads whole, and the
// source is left right after it, for every format, buffer and source.
TEST(Streams, StopAtTheEndLeavesTheSourcePastIt) {
  const Bytes data = corpusSample(kSanitized ? 20000 : 70000);
  const std::string text = asString(data);
  const std::string tail = "TAIL, which is not the stream's";
  for (plim::format f : kFormats) {
    std::string packed = asString(plim::compress(data, {.format = f}));
    if (f == plim::format::gzip) packed += asString(plim::compress(tail));  // a second member
    for (const std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      // 0 stands for the string stream, which can seek; 1 and 100 are the window sizes of the
      // source that cannot.
      for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
        SCOPED_TRACE(formatName(f) + " buffer " + std::to_string(buffer) + " piece " +
                     std::to_string(piece));
        const std::string all = "HEAD" + packed + tail;
        std::istringstream whole(all);
        PieceSource pieces(all, piece);
        std::istream cut(&pieces);
        std::istream& source = piece == 0 ? static_cast<std::istream&>(whole) : cut;
        char head[4];
        // Moves the source off its beginning, so the stream starts at offset 4. The reader must
        // count and give back from there, not from the start of the source.
        source.read(head, 4);
        plim::decompress_istream in(source, {.format = f, .threads = 4, .stop_at_end = true},
                                    buffer);
        const std::string got = drain(in);
        EXPECT_FALSE(in.bad()) << in.message();
        EXPECT_EQ(got, text);
        // For gzip, packed holds two members, which would normally read as one stream. Here only
        // the first may be taken, so the size of the second is subtracted, and it must turn up
        // whole in the rest.
        EXPECT_EQ(in.rdbuf()->total_in(),
                  packed.size() - (f == plim::format::gzip ? plim::compress(tail).size() : 0));
        // The iterators read the source's buffer whatever flags the source has. The extra
        // parentheses around the first one are needed, as without them this line would declare a
        // function.
        const std::string rest((std::istreambuf_iterator<char>(source)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, (f == plim::format::gzip ? asString(plim::compress(tail)) : "") + tail);
      }
    }
  }
  // Damage is not an end.
  std::string cut = asString(plim::compress(data)).substr(0, 500);
  std::istringstream short_source(cut);
  plim::decompress_istream in(short_source, {.stop_at_end = true});
  const std::string got = drain(in);
  EXPECT_TRUE(in.bad());
  EXPECT_EQ(in.error(), plim::errc::data_error);
}

// pass_through gives data that is not compressed as it is, in the one-call
// functions and the streams, and compressed data decoded.
TEST(Streams, PassThroughWhenAsked) {
  const std::string plain = "plain text, not compressed at all";
  const std::string packed = asString(plim::compress(plain));
  const std::string wrapped = asString(plim::compress(plain, {.format = plim::format::wrapped}));
  const std::string big = asString(corpusSample(kSanitized ? 1100000 : 1500000));
  struct Case {
    const char* what;
    std::string input;
    plim::format format;
    std::string output;  // empty with code: fails
    std::error_code code{};
  };
  // 0x1f is only the first of the two bytes that open a gzip member, so alone it passes as plain
  // data. With gzip named, another format counts as not compressed and comes out unchanged. Twenty
  // bytes of a real gzip stream are recognised, so they fail as damaged instead of passing
  // through.
  const Case cases[] = {
      {"plain", plain, plim::format::automatic, plain},
      {"empty", "", plim::format::automatic, ""},
      {"one byte", "x", plim::format::automatic, "x"},
      {"one magic byte", "\x1f", plim::format::automatic, "\x1f"},
      {"gzip", packed, plim::format::automatic, plain},
      {"wrapped", wrapped, plim::format::automatic, plain},
      {"wrapped when gzip is named", wrapped, plim::format::gzip, wrapped},
      {"damaged gzip", packed.substr(0, 20), plim::format::automatic, "", plim::errc::data_error},
      {"large", big, plim::format::automatic, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const unsigned threads : {1u, 4u}) {
      const plim::decompress_options o{
          .format = c.format, .threads = threads, .pass_through = true};
      const auto r = plim::decompress(c.input, o, std::nothrow);
      EXPECT_EQ(r.error(), c.code) << threads;
      if (r) {
        EXPECT_EQ(asString(*r), c.output);
      }
      for (const std::size_t buffer : {std::size_t{1}, std::size_t{65536}}) {
        std::istringstream source(c.input);
        plim::decompress_istream in(source, o, buffer);
        const std::string got = drain(in);
        EXPECT_EQ(in.error(), c.code) << threads << " " << buffer;
        // Only successful cases compare the output: a stream may already have given some bytes
        // before it met the failure.
        if (!c.code) {
          EXPECT_EQ(got, c.output) << threads << " " << buffer;
        }
      }
    }
  }
  // One byte short of the 33 the text needs. Data that is merely passed through is held to the
  // caller's room, and below to the limit, just as decoded data is.
  std::string room(plain.size() - 1, '\0');
  EXPECT_EQ(plim::decompress_into(plain, std::as_writable_bytes(std::span(room)),
                                  {.pass_through = true}, std::nothrow)
                .error(),
            plim::errc::buffer_error);
  EXPECT_EQ(plim::decompress(plain, {.limit = 5, .pass_through = true}, std::nothrow).error(),
            plim::errc::buffer_error);
  std::istringstream source(plain);
  plim::decompress_istream in(source, {.limit = 5, .pass_through = true});
  const std::string got = drain(in);
  EXPECT_EQ(in.error(), plim::errc::buffer_error);
  // Without pass_through the same text is an error, so passing data through has to be asked for.
  EXPECT_EQ(plim::decompress(plain, {}, std::nothrow).error(), plim::errc::data_error);
}

}  // namespace
