// plim::compress and plim::decompress, one call per buffer: the corpus
// round trip in every format, byte for byte what the C engine writes, the
// independent vectors, every kind of byte range, built-in arrays,
// detection, the output limit, damaged input, bad options, dictionaries,
// concatenated members, allocation failure at every request, results, and
// the error category.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "compress_harness.h"
#include "cxx_test_bytes.h"
#include "gzfile_test_support.h"
#include "gzip_member_reader.h"
#include "plim.h"
#include "plim.hpp"

namespace {

using namespace plim_test;

// The C engine's bytes for the same settings: one deflate call with
// FLUSH_FINISH, raw or wrapped.
Bytes cEngineStream(const Bytes& data, plim::format format, int level, int window_bits = 15,
                    int memory_level = 8, int strategy = STRATEGY_DEFAULT) {
  // Raw is asked of the C engine by negating the window bits, so 15 becomes -15. Any other format
  // keeps them positive, which makes a wrapped stream; gzip output must therefore be compared with
  // cFileLayerMember instead.
  CompressSettings settings{.level = level,
                            .window_bits = format == plim::format::raw ? -window_bits : window_bits,
                            .memory_level = memory_level,
                            .strategy = strategy};
  return compressOnce(data, settings);
}

// What the C file layer writes for data: gzopen, one gzwrite, gzclose.
Bytes cFileLayerMember(const Bytes& data, const TempDir& dir) {
  // Each call writes the same file name in the caller's directory, replacing the member of the
  // call before. Empty data skips gzwrite, so opening and closing alone must produce a complete
  // member. The file is read only after gzclose, which writes what is still buffered and the
  // trailer.
  const auto path = dir.file("member.gz");
  CompressedFile* file = gzopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  if (!data.empty()) {
    EXPECT_EQ(gzwrite(file, data.data(), static_cast<std::uint32_t>(data.size())),
              static_cast<int>(data.size()));
  }
  EXPECT_EQ(gzclose(file), STATUS_OK);
  return readFile(path);
}

// Packs each corpus file with default options, compares the bytes with a reference, then decodes
// twice: once with the format detected and once with it named. Both ways have to give the file
// back.
TEST(OneCall, CorpusRoundTripsInEveryFormat) {
  const auto files = corpusData(40000);
  if (files.empty()) GTEST_SKIP() << "no corpus at " << sharedDir();
  TempDir dir;
  for (const auto& [name, data] : files) {
    for (plim::format format : kFormats) {
      const std::string what = name + " " + formatName(format);
      const ByteVector packed = plim::compress(data, {.format = format});
      if (format == plim::format::gzip) {
        // Both the C file layer's member and an independent reader agree.
        EXPECT_EQ(plainBytes(packed), cFileLayerMember(data, dir)) << what;
        EXPECT_EQ(readGzipMember(plainBytes(packed), what), data) << what;
      } else {
        // The options above leave the level unset while the C engine is told 6, so this also pins
        // the default level to the output of level 6, and the default window and memory level to
        // 15 and 8.
        EXPECT_EQ(plainBytes(packed), cEngineStream(data, format, 6)) << what;
      }
      const ByteVector back = plim::decompress(packed);
      EXPECT_EQ(plainBytes(back), data) << what;
      EXPECT_EQ(plainBytes(plim::decompress(packed, {.format = format})), data) << what;
      // However generous the guess, the vectors keep little spare room.
      EXPECT_LE(packed.capacity(), packed.size() + packed.size() / 2) << what;
      // For 40000 bytes of output the vector may hold room for at most 60000. The half is rounded
      // down, so a one-byte result may have no spare room at all.
      EXPECT_LE(back.capacity(), back.size() + back.size() / 2) << what;
    }
  }
}

// Compares settings in two sweeps: each level at the default window, then each strategy with all
// window sizes and the smallest and largest memory level. Only raw and wrapped take part, the two
// formats cEngineStream can make.
TEST(OneCall, EverySettingMakesTheCEngineBytes) {
  const Bytes data = corpusSample(kSanitized ? 12000 : 50000);
  // Level -1 is accepted as well as 0 to 9; BadOptionsAreStreamErrors covers the values just
  // outside, -2 and 10.
  for (int level = -1; level <= 9; ++level) {
    const auto packed = plim::compress(data, {.format = plim::format::wrapped, .level = level});
    EXPECT_EQ(plainBytes(packed), cEngineStream(data, plim::format::wrapped, level)) << level;
  }
  const plim::strategy strategies[] = {plim::strategy::standard, plim::strategy::filtered,
                                       plim::strategy::huffman_only};
  for (plim::strategy how : strategies) {
    for (int bits = 8; bits <= 15; ++bits) {
      for (int memory : {1, 9}) {
        for (plim::format format : {plim::format::raw, plim::format::wrapped}) {
          const plim::compress_options options{.format = format,
                                               .level = 5,
                                               .strategy = how,
                                               .window_bits = bits,
                                               .memory_level = memory};
          const auto packed = plim::compress(data, options);
          // The strategy is cast straight to the C engine's integer, so the enumerators of
          // plim::strategy must keep the same numbers as the C constants.
          EXPECT_EQ(plainBytes(packed),
                    cEngineStream(data, format, 5, bits, memory, static_cast<int>(how)))
              << bits << " " << memory;
          // The decoder is allowed just the window the encoder was given, 2^8 = 256 bytes at the
          // smallest, so a stream that needed more than its setting would show up here.
          const auto back = plim::decompress(packed, {.format = format, .window_bits = bits});
          EXPECT_EQ(plainBytes(back), data);
        }
      }
    }
  }
}

// The file's suffix gives its format and the rest of its name gives the data it must decode to.
// Files with another suffix are passed over and not counted.
TEST(OneCall, DecodesTheIndependentVectors) {
  const auto dir = sharedDir() / "vectors";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no vectors at " << dir;
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Left unset on purpose of the branches below: each one that carries on assigns it, and the
    // last one continues the loop before it is read.
    plim::format format;
    if (name.ends_with(".rfc1951")) {
      format = plim::format::raw;
    } else if (name.ends_with(".rfc1950")) {
      format = plim::format::wrapped;
    } else if (name.ends_with(".gz")) {
      format = plim::format::gzip;
    } else {
      continue;
    }
    Bytes expected;
    // This stream holds two corpus files one after the other, so the expected bytes are
    // alice29.txt followed by sum, in that order.
    if (name.starts_with("alice29+sum.")) {
      expected = readFile(sharedDir() / "corpus" / "alice29.txt");
      const Bytes sum = readFile(sharedDir() / "corpus" / "sum");
      expected.insert(expected.end(), sum.begin(), sum.end());
    } else {
      // The original's name is what stands before the first ".L", or before ".7z" when there is no
      // ".L": a vector named x.txt.L9.gz would be checked against x.txt. An original whose own
      // name contained ".L" would be cut too early.
      const std::size_t level = name.find(".L");
      const std::string original =
          name.substr(0, level != std::string::npos ? level : name.find(".7z"));
      auto source = dir / "inputs" / original;
      // The inputs directory beside the vectors is tried first, and the shared corpus serves the
      // names that are not there.
      if (!std::filesystem::exists(source)) source = sharedDir() / "corpus" / original;
      expected = readFile(source);
    }
    const Bytes stream = readFile(entry.path());
    EXPECT_EQ(plainBytes(plim::decompress(stream, {.format = format})), expected) << name;
    // Raw streams may start like wrapped ones; the others are detected.
    if (format != plim::format::raw) {
      EXPECT_EQ(plim::detect(stream), format) << name;
      EXPECT_EQ(plainBytes(plim::decompress(stream)), expected) << name;
    }
    ++checked;
  }
  // A floor on the count, so that a directory that exists but is nearly empty, or files with
  // changed suffixes, cannot let the test pass without decoding much.
  EXPECT_GE(checked, 60);
}

// The same text goes in through many types and must give one and the same stream, so the element
// type and the constness of a range may not affect the result.
TEST(OneCall, TakesEveryKindOfByteRange) {
  const std::string text = "any contiguous range of bytes, any contiguous range of bytes";
  const ByteVector expected = plim::compress(std::string_view(text));
  const std::vector<char> chars(text.begin(), text.end());
  const std::vector<unsigned char> octets(text.begin(), text.end());
  const std::vector<signed char> signed_chars(text.begin(), text.end());
  const ByteVector bytes = byteVector(Bytes(text.begin(), text.end()));
  // The text is 29 + 2 + 29 = 60 characters, so the array holds it exactly. If the text changes,
  // both 60s must change too, or the array would hold padding or a cut copy and its stream would
  // differ.
  std::array<unsigned char, 60> array{};
  std::copy_n(text.begin(), 60, array.begin());
  ByteVector mutable_bytes = bytes;

  EXPECT_EQ(plim::compress(text), expected);
  // The literal must stay identical to text. As an array it has 61 elements, and the expected
  // stream covers only 60 of them.
  EXPECT_EQ(plim::compress("any contiguous range of bytes, any contiguous range of bytes"),
            expected);  // a literal, without its terminating zero
  EXPECT_EQ(plim::compress(chars), expected);
  EXPECT_EQ(plim::compress(octets), expected);
  EXPECT_EQ(plim::compress(signed_chars), expected);
  EXPECT_EQ(plim::compress(bytes), expected);
  EXPECT_EQ(plim::compress(array), expected);
  EXPECT_EQ(plim::compress(std::span<const std::byte>(bytes)), expected);
  EXPECT_EQ(plim::compress(std::span<std::byte>(mutable_bytes)), expected);
  EXPECT_EQ(plim::compress(text, {}, std::nothrow).value(), expected);

  const std::string packed(reinterpret_cast<const char*>(expected.data()), expected.size());
  EXPECT_EQ(plim::decompress(packed), bytes);
  EXPECT_EQ(plim::decompress(std::vector<unsigned char>(packed.begin(), packed.end())), bytes);
  EXPECT_EQ(plim::decompress(expected, {}, std::nothrow).value(), bytes);
  EXPECT_EQ(plim::crc32(text), crc32(0, octets.data(), static_cast<std::uint32_t>(text.size())));
  // The unqualified calls are the C functions, which take the starting value first: 0 for CRC-32
  // but 1 for Adler-32. The C++ calls leave it out and must default to the same values.
  EXPECT_EQ(plim::adler32(bytes),
            adler32(1, octets.data(), static_cast<std::uint32_t>(text.size())));
  // Running checksums: the pieces give the checksum of the whole.
  EXPECT_EQ(plim::crc32(std::string_view(text).substr(7), plim::crc32(text.substr(0, 7))),
            plim::crc32(text));
  EXPECT_EQ(plim::version(), std::string_view(plimVersion()));
}

// A built-in array is all its bytes, zeros included, never a C string
// (which stops at the first zero, or runs past the end of an array that
// has none); only an array of const char, as a literal is, leaves out a
// final zero.
TEST(OneCall, ArraysAreAllTheirBytes) {
  char buffer[16];  // as fread() fills it: zeros inside, no terminator
  // Zeros land at indexes 2, 7 and 12, and the last byte, at index 15, is 'p'. Reading this as a C
  // string would give two bytes instead of 16.
  for (std::size_t i = 0; i < sizeof buffer; ++i) {
    buffer[i] = i % 5 == 2 ? '\0' : static_cast<char>('a' + i);
  }
  const char b8[8] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'};
  // This array and the next have the same contents but differ in const, which alone decides
  // whether the final zero counts: four bytes here, three there. The zero at index 1 stays in
  // both.
  char ends_in_zero[4] = {'a', 0, 'b', 0};
  const char const_ends_in_zero[4] = {'a', 0, 'b', 0};
  const unsigned char octets[3] = {1, 0, 0};
  const std::byte bytes[2] = {};
  struct Case {
    // Each case compares this span with the array's own address and expected size. The address
    // check shows that the span refers to the array itself and not to a copy.
    std::span<const std::byte> taken;
    const void* data;
    std::size_t size;
    const char* what;
  };
  const Case cases[] = {
      {plim::as_byte_span(buffer), buffer, 16, "char[16]"},
      {plim::as_byte_span(b8), b8, 8, "const char[8], no final zero"},
      {plim::as_byte_span(ends_in_zero), ends_in_zero, 4, "char[4], a final zero"},
      {plim::as_byte_span(const_ends_in_zero), const_ends_in_zero, 3, "const char[4]"},
      {plim::as_byte_span("a\0b"), nullptr, 3, "a literal"},
      {plim::as_byte_span(u8"text"), nullptr, 4, "a u8 literal"},
      {plim::as_byte_span(octets), octets, 3, "const unsigned char[3]"},
      {plim::as_byte_span(bytes), bytes, 2, "const std::byte[2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.taken.size(), c.size) << c.what;
    // Literals have no name to take an address from a second time, so their cases carry a null
    // pointer and only the size is compared.
    if (c.data != nullptr) {
      EXPECT_EQ(static_cast<const void*>(c.taken.data()), c.data) << c.what;
    }
  }

  // Every call that takes a byte_range takes the same bytes.
  const Bytes all(buffer, buffer + sizeof buffer);
  // From here on the arrays go through the real calls, since a call could take its argument
  // another way than as_byte_span does. The round trip must return all 16 bytes, zeros included.
  EXPECT_EQ(plainBytes(plim::decompress(plim::compress(buffer))), all);
  EXPECT_EQ(plainBytes(plim::decompress(plim::compress(buffer, {}, std::nothrow).value())), all);
  EXPECT_EQ(plainBytes(plim::decompress(plim::compress(b8))), Bytes(b8, b8 + 8));
  ByteVector room(64);
  const std::size_t n = plim::compress_into(b8, room);
  EXPECT_EQ(plim::decompress_into(std::span(room).first(n), room), 8u);
  EXPECT_EQ(plim::crc32(buffer), crc32(0, all.data(), 16));
  EXPECT_EQ(plim::adler32(b8), plim::adler32(std::string_view(b8, 8)));
}

// Checks each format at the edge: a buffer of exactly the right size works, in both directions,
// and one byte less is a buffer_error with a message of its own.
TEST(OneCall, IntoTheCallersBuffer) {
  const Bytes data = corpusSample(40000);
  for (plim::format format : kFormats) {
    const ByteVector packed = plim::compress(data, {.format = format});
    // Exactly the room needed, and one byte less.
    ByteVector room(packed.size());
    EXPECT_EQ(plim::compress_into(data, room, {.format = format}), packed.size());
    EXPECT_EQ(room, packed);
    auto r = plim::compress_into(data, std::span(room).first(packed.size() - 1), {.format = format},
                                 std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::buffer_error);
    EXPECT_STREQ(r.message(), "the output does not fit");

    ByteVector back(data.size());
    EXPECT_EQ(plim::decompress_into(packed, back), data.size());
    EXPECT_EQ(plainBytes(back), data);
    r = plim::decompress_into(packed, std::span(back).first(data.size() - 1), {}, std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::buffer_error);
    EXPECT_STREQ(r.message(), "the output does not fit");
    // With 100 bytes to spare the call must return the size of the data, not the size of the
    // buffer.
    ByteVector roomy(data.size() + 100);
    EXPECT_EQ(plim::decompress_into(packed, roomy, {.format = format}), data.size());
    // The last byte of input is missing while the output has plenty of room, so only the
    // incomplete stream can be the cause of this error.
    EXPECT_THROW(plim::decompress_into(std::span(packed).first(packed.size() - 1), roomy),
                 plim::error);
  }
}

// The bound holds where output is largest: incompressible data (uniform
// bytes, and bytes that all take 9-bit fixed codes) at level 0, a greedy
// and a lazy level, over every window and memory level (which set the
// block sizes), at the sizes around block limits; and over the corpus at
// every level.  A buffer of exactly the bound always takes the stream.
TEST(OneCall, CompressBoundIsABound) {
  Random random(41);
  const std::size_t n = kSanitized ? 30000 : 100000;
  Bytes high = random.bytes(n);
  // The remainder is 0 to 111, so each byte ends up between 144 and 255. For example 200 becomes
  // 144 + 88 = 232, and 255 becomes 144 + 31 = 175.
  for (auto& b : high) b = static_cast<std::uint8_t>(144 + b % 112);
  const Bytes inputs[] = {random.bytes(n), high};
  for (const Bytes& data : inputs) {
    for (int level : {0, 1, 6}) {
      for (int window_bits = 8; window_bits <= 15; ++window_bits) {
        // With two inputs, three levels, eight windows and nine memory levels this makes 432
        // compressions, which is why the inputs are smaller in sanitized builds.
        for (int memory_level = 1; memory_level <= 9; ++memory_level) {
          const plim::compress_options o{.format = plim::format::raw,
                                         .level = level,
                                         .window_bits = window_bits,
                                         .memory_level = memory_level};
          const std::size_t packed = plim::compress(data, o).size();
          EXPECT_LE(packed, plim::compress_bound(data.size(), o))
              << level << " " << window_bits << " " << memory_level;
        }
      }
    }
  }
  const Bytes random_data = random.bytes(3 * 65536 + 1);
  // The largest size is exactly the length of random_data, so first(size) stays in range. A larger
  // size added here needs a longer random_data as well.
  for (std::size_t size : {0u, 1u, 2u, 250u, 505u, 65535u, 65536u, 3u * 65536u + 1u}) {
    const auto input = std::span(random_data).first(size);
    for (plim::format format : kFormats) {
      for (int level : {0, 1, 9}) {
        for (int memory_level : {1, 9}) {
          plim::compress_options o{.format = format, .level = level, .memory_level = memory_level};
          // The name and the dictionary make the header longer, and the bound has to count that.
          // Each is set only for its own format; a dictionary with any other format would be
          // refused as a bad option, and the check below would fail for the wrong reason.
          if (format == plim::format::gzip) o.name = "a name";
          const ByteVector dictionary(40, std::byte{7});
          if (format == plim::format::wrapped) o.dictionary = dictionary;
          // The room is exactly the bound, so a bound even one byte short of the stream makes
          // compress_into fail.
          ByteVector room(plim::compress_bound(size, o));
          EXPECT_TRUE(plim::compress_into(input, room, o, std::nothrow).ok())
              << size << " " << formatName(format) << " " << level << " " << memory_level;
        }
      }
    }
  }
  for (const auto& [name, data] : corpusData(40000)) {
    for (int level : {0, 1, 4, 9}) {
      const plim::compress_options o{.level = level};
      EXPECT_LE(plim::compress(data, o).size(), plim::compress_bound(data.size(), o)) << name;
    }
  }
  // Threads write the same bytes, so the same bound serves them.
  const Bytes big = random.bytes(kSanitized ? 600000 : 2 << 20);
  // The bound is computed from the same options, thread count included, that the compression then
  // uses.
  const plim::compress_options threaded{.level = 9, .threads = 4};
  ByteVector room(plim::compress_bound(big.size(), threaded));
  EXPECT_TRUE(plim::compress_into(big, room, threaded, std::nothrow).ok());
  // Not so loose as to be of no use: stored blocks of 32 KiB at the
  // defaults; and options out of range bound like their neighbours.
  EXPECT_LE(plim::compress_bound(1 << 20, {.level = 0}), (1u << 20) + 34 * 6 + 26);
  // compress_bound does not report bad options; a window of 99 bits is treated as the largest
  // valid one, 15.
  EXPECT_EQ(plim::compress_bound(1000, {.window_bits = 99}),
            plim::compress_bound(1000, {.window_bits = 15}));
  // Any overhead added to SIZE_MAX would wrap round to a small number, and a caller would then
  // reserve far too little. The sum has to stop at SIZE_MAX instead.
  EXPECT_EQ(plim::compress_bound(SIZE_MAX), SIZE_MAX);
}

// An allocator that refuses its k-th request (1-based; 0 never), counting
// the blocks it has out, for containers whose growth fails.
template <class T>
struct RefusingAllocator {
  using value_type = T;
  // Kept outside the allocator because containers copy and rebind their allocators. All copies
  // point to one account, so the numbering of requests and the count of live blocks cover them
  // together. The account must outlive each container that uses it.
  struct Account {
    int fail_at = 0;
    int requests = 0;
    int live = 0;
  };
  Account* account;
  explicit RefusingAllocator(Account* a) noexcept : account(a) {}
  // Lets a container turn the allocator into one for another element type while still charging the
  // same account.
  template <class U>
  RefusingAllocator(const RefusingAllocator<U>& other) noexcept : account(other.account) {}
  T* allocate(std::size_t n) {
    // The request is counted before the comparison, so the first one is number 1 and a fail_at of
    // 0 never matches. A refused request throws before live goes up, so it needs no matching
    // deallocate.
    if (++account->requests == account->fail_at) throw std::bad_alloc();
    ++account->live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    --account->live;
    std::allocator<T>().deallocate(p, n);
  }
  // Equal allocators can free each other's blocks. That holds here for a shared account, since the
  // memory itself comes from std::allocator; the account only keeps the counts right.
  bool operator==(const RefusingAllocator& other) const noexcept {
    return account == other.account;
  }
};

// Every kind of container, every way to fill it (one thread, threads at
// level 0 and 9, decoding on threads), its old contents and room replaced,
// with the vector's bytes and little spare room; emptied by a failure.
template <class C>
void fillsTheContainer(const char* type) {
  // The checks below are shared by several container types, so the trace adds the type's name to
  // each failure message.
  SCOPED_TRACE(type);
  const Bytes small = corpusSample(3000);
  const Bytes big = corpusSample(kSanitized ? 1200000 : 3000000);
  struct Case {
    const Bytes* data;
    plim::compress_options compress;
    plim::decompress_options decompress;
  };
  // The pairs must agree: a raw stream is decoded as raw because its format is not detected
  // reliably, while the other cases leave the format to detection. The big inputs go with the
  // cases that ask for threads.
  const Case cases[] = {
      {&small, {}, {}},
      {&small, {.format = plim::format::raw, .level = 1}, {.format = plim::format::raw}},
      {&big, {.level = 0, .threads = 3}, {}},
      {&big, {.format = plim::format::wrapped, .level = 9, .threads = 3}, {.threads = 3}},
      {&big, {}, {.threads = 3}},
  };
  for (const Case& c : cases) {
    const ByteVector expected = plim::compress(*c.data, c.compress);
    // Starts out full and large, so that leftover 'j' bytes or the old room would be noticed. The
    // container for decoding starts with only seven bytes and has to grow instead.
    C out(100000, 'j');
    EXPECT_EQ(plim::compress(*c.data, out, c.compress), expected.size());
    EXPECT_EQ(plainBytes(std::as_bytes(std::span(out))), plainBytes(expected));
    // For 1000 bytes of output the limit is 1000 + 500 + 16 = 1516, so the 100000 bytes the
    // container came with cannot be kept. The extra 16 allows for the room a std::string has even
    // when it is short.
    EXPECT_LE(out.capacity(), out.size() + out.size() / 2 + 16);
    C back(7, 'j');
    const auto r = plim::decompress(out, back, c.decompress, std::nothrow);
    // The value is read just below, so a failure has to stop here. ASSERT returns from this helper
    // only; the caller goes on with the next container type.
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.data->size());
    EXPECT_EQ(plainBytes(std::as_bytes(std::span(back))), *c.data);
    EXPECT_LE(back.capacity(), back.size() + back.size() / 2 + 16);
  }
  const C as = plim::compress_as<C>(small);
  EXPECT_EQ(plainBytes(std::as_bytes(std::span(as))), plainBytes(plim::compress(small)));
  EXPECT_EQ(plim::decompress_as<C>(plim::compress(small)).size(), small.size());

  C out(50, 'j');
  const auto r = plim::decompress(std::string_view("not compressed"), out, {}, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::data_error);
  EXPECT_TRUE(out.empty());
  // The failure above left the container empty, so it is filled again; otherwise the second
  // emptiness check would prove nothing about the throwing overload.
  out.assign(50, 'j');
  EXPECT_THROW(plim::decompress(std::string_view("not compressed"), out), plim::error);
  EXPECT_TRUE(out.empty());
}

TEST(OneCall, IntoTheCallersContainer) {
  fillsTheContainer<std::string>("std::string");
  fillsTheContainer<std::vector<char>>("std::vector<char>");
  fillsTheContainer<std::vector<unsigned char>>("std::vector<unsigned char>");
}

// The container's own allocation failing at every request is memory_error,
// with nothing left behind, on one thread and on several.
TEST(OneCall, TheContainersAllocationFailureAtEveryRequest) {
  const Bytes data = corpusSample(kSanitized ? 1100000 : 1500000);
  const ByteVector packed = plim::compress(data);
  using Account = RefusingAllocator<char>::Account;
  for (unsigned threads : {1u, 3u}) {
    for (bool compressing : {true, false}) {
      // Each round refuses a later request, until a call succeeds. If a call needs three blocks, k
      // = 1, 2 and 3 fail and k = 4 gets through and ends the loop. Each round has its own
      // account, so the numbering starts again at 1.
      for (int k = 1;; ++k) {
        Account account{.fail_at = k};
        bool failed;
        {
          // The inner scope destroys the container before live is checked. An empty container may
          // still own a block, so out.empty() alone would not show that the memory was returned.
          std::vector<char, RefusingAllocator<char>> out{RefusingAllocator<char>(&account)};
          const auto r = compressing
                             ? plim::compress(data, out, {.threads = threads}, std::nothrow)
                             : plim::decompress(packed, out, {.threads = threads}, std::nothrow);
          failed = !r;
          if (failed) {
            EXPECT_EQ(r.error(), plim::errc::memory_error) << k;
            EXPECT_TRUE(out.empty());
          } else {
            // packed was made with the default options, so this also requires compression on one
            // thread and on three to give the same size.
            EXPECT_EQ(out.size(), compressing ? packed.size() : data.size());
          }
        }
        EXPECT_EQ(account.live, 0) << k;
        if (!failed) break;
      }
    }
  }
}

TEST(OneCall, DetectsTheFormatFromTwoBytes) {
  struct Case {
    std::vector<unsigned char> prefix;
    plim::format expected;
  };
  // Two bytes are a wrapped header when, read as one big-endian number, they divide by 31, the low
  // half of the first is 8 and its high half plus 8 is at most 15. So 0x789c = 31 * 996 passes and
  // 0x789d does not; 0x8898 = 31 * 1128 divides but asks for 16 window bits. Fewer than two bytes
  // leave the answer open.
  const Case cases[] = {
      {{}, plim::format::automatic},         {{0x1f}, plim::format::automatic},
      {{0x1f, 0x8b}, plim::format::gzip},    {{0x1f, 0x8c}, plim::format::raw},
      {{0x78, 0x9c}, plim::format::wrapped}, {{0x78, 0x01}, plim::format::wrapped},
      {{0x08, 0x1d}, plim::format::wrapped},  // a 256-byte window
      {{0x78, 0x9d}, plim::format::raw},      // the header check fails
      {{0x88, 0x98}, plim::format::raw},      // a window too large: 2^16
      {{0x79, 0x9c}, plim::format::raw},      // not method 8
      {{0x03, 0x00}, plim::format::raw},      // the empty fixed block
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plim::detect(c.prefix), c.expected) << c.prefix.size();
  }
}

// Decodes highly compressible data under limits at and below its true size. The limit is
// inclusive: the exact size passes and one byte less fails.
TEST(OneCall, TheLimitStopsExpansion) {
  const Bytes zeros(kSanitized ? 1 << 20 : 8 << 20, 0);
  for (plim::format format : kFormats) {
    const ByteVector packed = plim::compress(zeros, {.format = format, .level = 1});
    // Makes sure the data really expands more than a hundredfold, so the limits are tested on a
    // small input with a very large output. Without that the rest would say little, hence ASSERT.
    ASSERT_LT(packed.size(), zeros.size() / 100);
    EXPECT_EQ(plim::decompress(packed, {.limit = zeros.size()}).size(), zeros.size());
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65536},
                                std::uint64_t{zeros.size() - 1}}) {
      const auto r = plim::decompress(packed, {.limit = limit}, std::nothrow);
      ASSERT_FALSE(r) << formatName(format) << " limit " << limit;
      EXPECT_EQ(r.error(), plim::errc::buffer_error);
      // Running into the limit and running out of the caller's buffer share the code buffer_error;
      // only the message tells them apart.
      EXPECT_STREQ(r.message(), "output exceeds the limit");
    }
  }
  // A gzip trailer that claims 4 GiB does not make the call reserve them.
  ByteVector lying = plim::compress(std::string_view("small"));
  // The last four bytes of a gzip member hold the data's length. Setting them all to 0xFF claims
  // 4294967295 bytes but leaves the CRC before them intact, so the error must be about the length
  // and not the data.
  for (std::size_t i = lying.size() - 4; i < lying.size(); ++i) lying[i] = std::byte{0xFF};
  const auto r = plim::decompress(lying, {}, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::data_error);
  EXPECT_STREQ(r.message(), "incorrect length check");
  // Empty data within a zero limit is fine.
  EXPECT_TRUE(plim::decompress(plim::compress(Bytes{}), {.limit = 0}).empty());
}

// Covers three kinds of damage: streams cut at each possible length, a byte too many at the end,
// and single changes that each have to produce their own message.
TEST(OneCall, DamagedDataIsAnError) {
  const Bytes data = corpusSample(3000);
  for (plim::format format : kFormats) {
    const Bytes packed = plainBytes(plim::compress(data, {.format = format}));
    // Every cut short of the whole: nothing decodes as a complete stream.
    for (std::size_t n = 0; n < packed.size(); ++n) {
      const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n));
      const auto r = plim::decompress(cut, {.format = format}, std::nothrow);
      ASSERT_FALSE(r) << formatName(format) << " cut at " << n;
      EXPECT_EQ(r.error(), plim::errc::data_error) << n << ": " << r.message();
    }
    Bytes longer = packed;
    // Even gzip, where another member may follow, must refuse a lone zero byte after the end.
    longer.push_back(0);
    const auto r = plim::decompress(longer, {.format = format}, std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::data_error);
    EXPECT_STREQ(r.message(), "trailing data after the end of the stream");
  }

  struct Case {
    plim::format format;
    std::ptrdiff_t offset;  // from the end when negative
    unsigned char mask;     // flipped, or set for the block type
    const char* message;
  };
  // The gzip trailer is four bytes of CRC and then four of length, so -8 changes the CRC and -1
  // the length. Offsets 0, 2 and 3 are the magic number, the method and the flags. For raw, 0x06
  // covers the two block type bits of the first byte.
  const Case cases[] = {
      {plim::format::wrapped, -1, 0x01, "incorrect data check"},
      {plim::format::wrapped, 1, 0x01, "incorrect header check"},
      {plim::format::gzip, -8, 0x01, "incorrect data check"},
      {plim::format::gzip, -1, 0x01, "incorrect length check"},
      {plim::format::gzip, 0, 0x01, "not in gzip format"},
      {plim::format::gzip, 2, 0x01, "unknown compression method"},
      {plim::format::gzip, 3, 0x20, "unknown header flags set"},
      {plim::format::raw, 0, 0x06, "invalid block type"},
  };
  for (const Case& c : cases) {
    Bytes bad = plainBytes(plim::compress(data, {.format = c.format}));
    // A negative offset counts from the end, so -1 in a 500-byte stream is index 499.
    unsigned char& byte = bad[static_cast<std::size_t>(
        c.offset < 0 ? static_cast<std::ptrdiff_t>(bad.size()) + c.offset : c.offset)];
    // Flipping always changes the byte, but flipping both type bits could turn type 2 into type 1,
    // which is valid. Setting them gives type 3, which is invalid, whatever was there before.
    byte = c.format == plim::format::raw ? byte | c.mask : byte ^ c.mask;
    try {
      plim::decompress(bad, {.format = c.format});
      ADD_FAILURE() << c.message << ": no error";
    } catch (const plim::error& e) {
      EXPECT_EQ(e.code(), plim::errc::data_error) << c.message;
      // what() adds ": " and the code's text after the message, so only the leading part, as long
      // as the expected message, is compared.
      EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.message)), c.message) << e.what();
    }
  }
}

// First joins members, then decodes a hand-made header with the optional fields, and finally
// damages that header's checksum.
TEST(OneCall, GzipMembersConcatenateAndHeaderFieldsAreRead) {
  const Bytes a = corpusSample(5000);
  const Bytes b = Random(3).bytes(700);
  Bytes joined = plainBytes(plim::compress(a));
  // The empty member comes between the two with data, so a decoder that stopped at a member
  // without output would lose b. It adds nothing to the expected bytes.
  for (const Bytes& part : {Bytes{}, b}) {
    const Bytes member = plainBytes(plim::compress(part, {.name = "part", .mtime = 99}));
    joined.insert(joined.end(), member.begin(), member.end());
  }
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(plainBytes(plim::decompress(joined)), expected);

  // A header with every optional field, its CRC included.
  Bytes header = {0x1f, 0x8b, 8, 0x02 | 0x04 | 0x08 | 0x10, 1, 2, 3, 4, 0, 3, 5, 0};
  // The fields have a fixed order: extra, name, comment, then the CRC. The header's last two
  // bytes, 5 and 0, are the length of "extra", low byte first; the name and the comment each end
  // in a zero instead.
  for (unsigned char c : std::string_view("extra")) header.push_back(c);
  for (unsigned char c : std::string_view("name")) header.push_back(c);
  header.push_back(0);
  for (unsigned char c : std::string_view("a comment")) header.push_back(c);
  header.push_back(0);
  // Covers all the header bytes so far, so it has to be computed after the last field and before
  // its own bytes are added. Only the low 16 bits are stored, low byte first.
  const std::uint32_t crc = crc32(0, header.data(), static_cast<std::uint32_t>(header.size()));
  header.push_back(static_cast<unsigned char>(crc));
  header.push_back(static_cast<unsigned char>(crc >> 8));
  EXPECT_EQ(plainBytes(plim::decompress(gzipMember(b, header))), b);
  // Changes one bit of the stored checksum and nothing else, so only a decoder that really
  // compares it will notice.
  header.back() ^= 1;
  const auto r = plim::decompress(gzipMember(b, header), {}, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::data_error);
  EXPECT_STREQ(r.message(), "incorrect header check");
}

// The stream must decode with the right dictionary, match the C engine's bytes, and fail in two
// different ways when the dictionary is missing or wrong.
TEST(OneCall, PresetDictionaries) {
  const std::string dictionary = "the quick brown fox jumps over the lazy dog";
  std::string text;
  for (int i = 0; i < 50; ++i) text += "the lazy dog and the quick fox " + std::to_string(i);
  const auto dict = plim::as_byte_span(dictionary);
  const ByteVector packed =
      plim::compress(text, {.format = plim::format::wrapped, .dictionary = dict});
  // The format is left to detection here, so a dictionary may be given before the stream is known
  // to be wrapped.
  EXPECT_EQ(plim::decompress(packed, {.dictionary = dict}),
            byteVector(Bytes(text.begin(), text.end())));
  // The C engine reads it too.
  EXPECT_EQ(plainBytes(packed),
            compressOnce(Bytes(text.begin(), text.end()),
                         {.dictionary = Bytes(dictionary.begin(), dictionary.end())}));

  auto r = plim::decompress(packed, {}, std::nothrow);
  // A missing dictionary has its own code, so a caller can tell it from damage and try again with
  // one.
  EXPECT_EQ(r.error(), plim::errc::need_dictionary);
  EXPECT_STREQ(r.message(), "need dictionary");
  // A wrapped stream made with a dictionary carries that dictionary's checksum, so a wrong one is
  // recognised by comparing, before it can produce wrong output.
  r = plim::decompress(packed, {.dictionary = plim::as_byte_span("another one")}, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::data_error);
  EXPECT_STREQ(r.message(), "dictionary does not match");
}

TEST(OneCall, BadOptionsAreStreamErrors) {
  const std::byte one[1] = {};
  struct CompressCase {
    plim::compress_options options;
    const char* message;
  };
  // Given without a release function, which is the fault being tested. The expected code is
  // stream_error and not memory_error, so the options must be refused before this hook's null
  // result matters.
  auto fail_allocate = [](void*, std::uint32_t, std::uint32_t) -> void* { return nullptr; };
  // Numeric options are tried just outside each end of their range: -1 to 9 for the level, 8 to 15
  // for the window bits, 1 to 9 for the memory level. The first dictionary case names no format
  // and is still refused, because the default is gzip.
  const CompressCase compress_cases[] = {
      {{.format = plim::format::automatic}, "automatic detection is for decompression"},
      {{.format = static_cast<plim::format>(9)}, "invalid format"},
      {{.level = 10}, "invalid level"},
      {{.level = -2}, "invalid level"},
      {{.strategy = static_cast<plim::strategy>(3)}, "invalid strategy"},
      {{.window_bits = 7}, "invalid window bits"},
      {{.window_bits = 16}, "invalid window bits"},
      {{.memory_level = 0}, "invalid memory level"},
      {{.memory_level = 10}, "invalid memory level"},
      {{.dictionary = one}, "a preset dictionary needs the wrapped format"},
      {{.format = plim::format::raw, .dictionary = one},
       "a preset dictionary needs the wrapped format"},
      {{.name = std::string_view("a\0b", 3)}, "a gzip name cannot hold a zero byte"},
      {{.hooks = {.allocate = fail_allocate}}, "hooks need both functions"},
  };
  for (const CompressCase& c : compress_cases) {
    const auto r = plim::compress(std::string_view("x"), c.options, std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::stream_error) << c.message;
    EXPECT_STREQ(r.message(), c.message);
    // The engine's constructor has to reject the same options itself, before any data is given to
    // it.
    EXPECT_THROW(plim::compressor{c.options}, plim::error) << c.message;
  }
  struct DecompressCase {
    plim::decompress_options options;
    const char* message;
  };
  const DecompressCase decompress_cases[] = {
      {{.format = static_cast<plim::format>(4)}, "invalid format"},
      {{.window_bits = 7}, "invalid window bits"},
      {{.window_bits = 16}, "invalid window bits"},
      {{.format = plim::format::gzip, .dictionary = one},
       "a preset dictionary needs the wrapped format"},
      {{.format = plim::format::raw, .dictionary = one},
       "a preset dictionary needs the wrapped format"},
      {{.hooks = {.release = [](void*, void*) {}}}, "hooks need both functions"},
  };
  // The stream is valid, so each error below comes from the options and not from the data.
  const ByteVector packed = plim::compress(std::string_view("x"));
  for (const DecompressCase& c : decompress_cases) {
    const auto r = plim::decompress(packed, c.options, std::nothrow);
    EXPECT_EQ(r.error(), plim::errc::stream_error) << c.message;
    EXPECT_STREQ(r.message(), c.message);
    EXPECT_THROW(plim::decompress(packed, c.options), plim::error) << c.message;
    EXPECT_THROW(plim::decompressor{c.options}, plim::error) << c.message;
  }
  // With automatic, data that turns out gzip or raw is decoded without it.
  for (plim::format format : {plim::format::gzip, plim::format::raw}) {
    const ByteVector x = plim::compress(std::string_view("x"), {.format = format});
    // Naming gzip or raw together with a dictionary is refused above, but under detection the same
    // dictionary is ignored when the data turns out not to need it.
    EXPECT_EQ(plim::decompress(x, {.dictionary = one}), plim::decompress(x)) << formatName(format);
  }
  // A wrapped stream whose window is larger than the one allowed.
  const ByteVector wide = plim::compress(std::string_view("x"), {.format = plim::format::wrapped});
  // The default window is 2^15 = 32768 bytes and the stream's header says so, even for one byte of
  // data. A limit of 9 bits allows 512, so the header alone is enough to refuse the stream.
  const auto r = plim::decompress(wide, {.window_bits = 9}, std::nothrow);
  EXPECT_EQ(r.error(), plim::errc::data_error);
  EXPECT_STREQ(r.message(), "invalid window size");
}

// Refuses the library's own allocations, made through the hooks, one by one.
// TheContainersAllocationFailureAtEveryRequest does the same for memory that the output container
// asks for.
TEST(OneCall, AllocationFailureAtEveryRequest) {
  const Bytes data = corpusSample(20000);
  for (plim::format format : kFormats) {
    const ByteVector packed = plim::compress(data, {.format = format});
    for (bool compressing : {true, false}) {
      for (int k = 1;; ++k) {
        // A new allocator for each round starts the count again and is checked when the round
        // ends. It is declared before the hooks made from it and outlives the calls that use them.
        AuditedAllocator audited(k);
        const plim::hooks hooks = auditedHooks(audited);
        bool failed;
        if (compressing) {
          const auto r = plim::compress(data, {.format = format, .hooks = hooks}, std::nothrow);
          failed = !r;
          if (failed) {
            // Compressing checks the nothrow overload against the portable std::errc condition;
            // decompressing checks the throwing overload against the library's own code.
            EXPECT_EQ(r.error(), std::errc::not_enough_memory) << k;
          }
        } else {
          try {
            // When the call throws, the comparison is not made and the next line is skipped, so
            // failed is set to false only after a real success.
            EXPECT_EQ(plim::decompress(packed, {.hooks = hooks}), byteVector(data));
            failed = false;
          } catch (const plim::error& e) {
            EXPECT_EQ(e.code(), plim::errc::memory_error) << k;
            failed = true;
          }
        }
        // ~AuditedAllocator fails the test for any block left behind.
        if (!failed) {
          // Success at k = 1 would mean that no request ever reached the hooks, and the loop would
          // have tested nothing.
          EXPECT_GT(k, 1);
          break;
        }
      }
    }
  }
}

// A result reads like a std::optional of its value, const or not; the
// fallback of value_or() is taken only on failure, and an rvalue result
// gives its value up rather than a copy.
TEST(Errors, ResultsReadLikeOptionals) {
  const ByteVector packed = plim::compress(std::string_view("results"));
  const auto good = plim::compress(std::string_view("results"), {}, std::nothrow);
  const auto bad = plim::decompress(std::string_view("not compressed"), {}, std::nothrow);
  ASSERT_TRUE(good.has_value());
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(*good, packed);
  EXPECT_EQ((*good).size(), good->size());
  const ByteVector fallback(3);
  EXPECT_EQ(good.value_or(fallback), packed);
  EXPECT_EQ(bad.value_or(fallback), fallback);
  // The output span is empty and the data is the seven bytes of "results", so the call fails and
  // gives the fallback 99 instead of a size.
  EXPECT_EQ(plim::decompress_into(packed, {}, {}, std::nothrow).value_or(99u), 99u);

  // Not const, unlike good above, since a const result could only be copied from.
  auto moving = plim::compress(std::string_view("results"), {}, std::nothrow);
  const std::byte* const storage = moving->data();
  const ByteVector taken = std::move(moving).value_or(fallback);
  // The address was noted before the move. Finding it again in the new vector shows that the
  // storage itself was handed over, as a copy would have its own.
  EXPECT_EQ(taken.data(), storage);
}

TEST(Errors, CategoryCodesAndConditions) {
  const std::error_category& category = plim::category();
  EXPECT_STREQ(category.name(), "plim");
  struct Case {
    plim::errc code;
    int value;
    const char* message;
  };
  // Each enumerator is paired with the C constant it must equal, because code.value() is compared
  // with that number below.
  const Case cases[] = {
      {plim::errc::need_dictionary, STATUS_NEED_DICTIONARY, "need dictionary"},
      {plim::errc::file_error, STATUS_FILE_ERROR, "file error"},
      {plim::errc::stream_error, STATUS_STREAM_ERROR, "stream error"},
      {plim::errc::data_error, STATUS_DATA_ERROR, "data error"},
      {plim::errc::memory_error, STATUS_MEMORY_ERROR, "insufficient memory"},
      {plim::errc::buffer_error, STATUS_BUFFER_ERROR, "buffer error"},
      {plim::errc::version_error, STATUS_VERSION_ERROR, "incompatible version"},
  };
  for (const Case& c : cases) {
    // Relies on the implicit conversion from plim::errc to std::error_code, which takes the value
    // and the category together.
    const std::error_code code = c.code;
    EXPECT_EQ(code.value(), c.value);
    // Error categories are compared by address, so the codes have to refer to the one object that
    // plim::category() returns.
    EXPECT_EQ(&code.category(), &category);
    EXPECT_EQ(code.message(), c.message);
    EXPECT_EQ(code, c.code);
  }
  EXPECT_EQ(std::error_code(plim::errc::memory_error), std::errc::not_enough_memory);
  EXPECT_EQ(std::error_code(plim::errc::stream_error), std::errc::invalid_argument);
  EXPECT_EQ(std::error_code(plim::errc::file_error), std::errc::io_error);
  // Shows that the mapping to portable conditions is specific: damaged data matches bad_message
  // and must not match io_error as well.
  EXPECT_NE(std::error_code(plim::errc::data_error), std::errc::io_error);
  EXPECT_EQ(std::error_code(plim::errc::data_error), std::errc::bad_message);

  try {
    // The bytes 0x03 0x00 are a complete, empty raw stream, so the four letters after it are
    // trailing data. The length 6 is given because the zero byte would otherwise end the string
    // after one character.
    plim::decompress(std::string_view("\x03\x00junk", 6), {.format = plim::format::raw});
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // The error is caught as its standard base class, and the cast confirms that the object thrown
    // is still a plim::error.
    EXPECT_NE(dynamic_cast<const plim::error*>(&e), nullptr);
    EXPECT_EQ(e.code(), plim::errc::data_error);
    EXPECT_STREQ(e.what(), "trailing data after the end of the stream: data error");
  }
}

}  // namespace
