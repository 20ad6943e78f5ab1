// Compression round trips with settings from the input's first bytes:
// level, strategy, window bits (raw or wrapped), memory level, a flush kind
// for every input piece, output space of 1 to N bytes per call, a
// deflateParams change midway, a deflateCopy midway (both go on with the
// same input and must write the same bytes; the copy's are kept), and a
// preset dictionary.
//
// Checks: every call's status is one the caller can act on; the result
// decodes, by the library and by the tests' own reader (which also holds
// every distance to the window), to exactly the input; a wrapped stream's
// checksum and trailer are the Adler-32 of the input.
#include <cstring>

#include "deflate_reader.h"
#include "fuzz_support.h"
#include "plim.h"

namespace {

using plim_fuzz::Bytes;
using plim_fuzz::Pieces;

struct Feed {
  Pieces in, out, flushes;
};

int flushFor(Pieces& flushes) {
  // Mostly none; sometimes partial, sync or full.
  const std::uint32_t k = flushes.next();
  return k <= FLUSH_FULL ? static_cast<int>(k) : FLUSH_NONE;
}

// Compresses data[from, to) in pieces into out; at the end, finishes.
void compressRange(StreamRecord& z, const Bytes& data, std::size_t from, std::size_t to,
                   bool finish, Feed& feed, Bytes& out) {
  plim_fuzz::Space in_space(plim_fuzz::Input::PIECE_MAX), out_space(plim_fuzz::Input::PIECE_MAX);
  std::size_t at = from;
  for (bool last = false; !last;) {
    const std::size_t n = std::min<std::size_t>(to - at, feed.in.next());
    last = at + n == to;
    const int flush = last && finish ? FLUSH_FINISH : flushFor(feed.flushes);
    z.in_next = in_space.hold(data.data() + at, n);
    z.in_left = static_cast<std::uint32_t>(n);
    for (int calls = 0;; ++calls) {
      FUZZ_CHECK(calls < (1 << 22));
      const std::uint32_t space = feed.out.next();
      unsigned char* to_space = out_space.place(space);
      z.out_next = to_space;
      z.out_left = space;
      const std::uint32_t in_before = z.in_left;
      const int status = deflate(&z, flush);
      const std::size_t made = space - z.out_left;
      out.insert(out.end(), to_space, to_space + made);
      if (status == STATUS_STREAM_END) {
        FUZZ_CHECK(flush == FLUSH_FINISH && z.in_left == 0);
        break;
      }
      FUZZ_CHECK(status == STATUS_OK || status == STATUS_BUFFER_ERROR);
      if (status == STATUS_BUFFER_ERROR) FUZZ_CHECK(made == 0 && in_before == z.in_left);
      // Output space left over: the stream has nothing more for now.
      if (flush != FLUSH_FINISH && z.in_left == 0 && z.out_left != 0) break;
    }
    at += n;
  }
}

void changeParams(StreamRecord& z, int level, int strategy, Feed& feed, Bytes& out) {
  plim_fuzz::Space out_space(plim_fuzz::Input::PIECE_MAX);
  for (int calls = 0;; ++calls) {
    FUZZ_CHECK(calls < (1 << 20));
    const std::uint32_t space = feed.out.next();
    unsigned char* to_space = out_space.place(space);
    z.in_left = 0;
    z.out_next = to_space;
    z.out_left = space;
    const int status = deflateParams(&z, level, strategy);
    out.insert(out.end(), to_space, to_space + (space - z.out_left));
    FUZZ_CHECK(status == STATUS_OK || status == STATUS_BUFFER_ERROR);
    // Out of space before the flush was complete: drain and call again.
    if (status == STATUS_OK || z.out_left != 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  plim_fuzz::Input input(bytes, size);
  const int level = static_cast<int>(input.range(0, 10));
  const int strategy = static_cast<int>(input.range(0, 2));
  const std::uint32_t form = input.byte();
  const int bits = static_cast<int>(8 + (form & 7));
  const bool raw = (form & 8) != 0;
  bool with_dictionary = !raw && (form & 16) != 0;
  const bool with_params = (form & 32) != 0;
  const bool with_copy = (form & 64) != 0;
  const int memory_level = static_cast<int>(input.range(1, 9));
  Feed feed{Pieces(input.byte(), input.piece()), Pieces(input.byte(), input.piece()),
            Pieces(input.byte(), 16)};
  const int new_level = static_cast<int>(input.range(0, 10));
  const int new_strategy = static_cast<int>(input.range(0, 2));
  const std::uint32_t midway = input.byte();
  const Bytes dictionary = with_dictionary ? input.take(input.byte() + 1) : Bytes{};
  with_dictionary = !dictionary.empty();
  const Bytes data = input.rest();
  const auto levelOf = [](int l) { return l == 10 ? LEVEL_DEFAULT : l; };

  StreamRecord z{};
  FUZZ_CHECK(deflateInit2(&z, levelOf(level), METHOD_DEFLATED, raw ? -bits : bits, memory_level,
                          strategy) == STATUS_OK);
  if (with_dictionary) {
    FUZZ_CHECK(deflateSetDictionary(&z, dictionary.data(),
                                    static_cast<std::uint32_t>(dictionary.size())) == STATUS_OK);
    FUZZ_CHECK(z.checksum == adler32(adler32(0, nullptr, 0), dictionary.data(),
                                     static_cast<std::uint32_t>(dictionary.size())));
  }
  Bytes compressed;
  const std::size_t half = midway * data.size() / 256;
  const bool split = with_params || with_copy;
  if (split) {
    compressRange(z, data, 0, half, false, feed, compressed);
    if (with_params) changeParams(z, levelOf(new_level), new_strategy, feed, compressed);
  }
  if (with_copy) {
    StreamRecord copy{};
    FUZZ_CHECK(deflateCopy(&copy, &z) == STATUS_OK);
    Feed copy_feed = feed;
    Bytes original_rest, copy_rest;
    compressRange(z, data, half, data.size(), true, feed, original_rest);
    compressRange(copy, data, half, data.size(), true, copy_feed, copy_rest);
    FUZZ_CHECK(original_rest == copy_rest);
    FUZZ_CHECK(copy.in_total == z.in_total && copy.out_total == z.out_total);
    FUZZ_CHECK(deflateEnd(&z) == STATUS_OK);
    z = copy;
    compressed.insert(compressed.end(), copy_rest.begin(), copy_rest.end());
  } else {
    compressRange(z, data, split ? half : 0, data.size(), true, feed, compressed);
  }
  FUZZ_CHECK(z.in_total == data.size() && z.out_total == compressed.size());
  const std::uint32_t adler = plim_test::referenceAdler32(data.data(), data.size(), 1);
  if (!raw) {
    FUZZ_CHECK(z.checksum == adler);
    FUZZ_CHECK(compressed.size() >= 6);
    const unsigned char* t = compressed.data() + compressed.size() - 4;
    FUZZ_CHECK((std::uint32_t{t[0]} << 24 | std::uint32_t{t[1]} << 16 | std::uint32_t{t[2]} << 8 |
                t[3]) == adler);
  }
  FUZZ_CHECK(deflateEnd(&z) == STATUS_OK);

  // The library decodes it back.
  StreamRecord d{};
  FUZZ_CHECK(inflateInit2(&d, raw ? -bits : bits) == STATUS_OK);
  Bytes back(data.size() + 1);
  d.in_next = compressed.data();
  d.in_left = static_cast<std::uint32_t>(compressed.size());
  d.out_next = back.data();
  d.out_left = static_cast<std::uint32_t>(back.size());
  int status = inflate(&d, FLUSH_NONE);
  if (with_dictionary && status == STATUS_NEED_DICTIONARY) {
    FUZZ_CHECK(dictionary.size() >= 3);
    FUZZ_CHECK(inflateSetDictionary(&d, dictionary.data(),
                                    static_cast<std::uint32_t>(dictionary.size())) == STATUS_OK);
    status = inflate(&d, FLUSH_NONE);
  }
  FUZZ_CHECK(status == STATUS_STREAM_END);
  FUZZ_CHECK(d.out_total == data.size() && d.in_total == compressed.size());
  back.resize(d.out_total);
  FUZZ_CHECK(back == data);
  FUZZ_CHECK(inflateEnd(&d) == STATUS_OK);

  // And so does the tests' reader, distances within the window included.
  plim_test::ReaderOptions options;
  options.record_symbols = false;
  options.window_bits = static_cast<unsigned>(bits);
  options.dictionary = dictionary;
  const plim_test::ReadResult r = raw ? plim_test::readRawDeflate(compressed, options)
                                      : plim_test::readWrappedStream(compressed, options);
  FUZZ_CHECK(r.ok);
  FUZZ_CHECK(r.data == data);
  FUZZ_CHECK(r.consumed == compressed.size());
  return 0;
}
