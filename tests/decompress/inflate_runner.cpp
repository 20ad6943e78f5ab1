/*
 * Feeds a complete compressed buffer through inflate in pieces of chosen sizes, gathering the
 * output, totals and last status, and makes compressed inputs with a single deflate call. Each
 * pass of the decoding loop offers the next unconsumed bytes and an empty output area, calls
 * inflate once, then advances by what in_left and out_left show was used. Bytes one call leaves
 * over are offered again in the next, because position moves only by what was consumed. A failed
 * init returns at once; later exits go through inflateEnd first.
 */
#include "inflate_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "guarded_pages.h"

namespace plim_test {

InflateResult inflateAll(const Bytes& stream, const InflateOptions& options) {
  InflateResult result;
  StreamRecord z{};
  if (options.allocator != nullptr) options.allocator->install(z);
  int status = inflateInit2(&z, options.window_bits);
  if (status != STATUS_OK) {
    result.status = status;
    return result;
  }

  Random random(options.seed);
  // A limit of 0 means no limit. With limit 13 and 5 bytes left, fixed sizes give 5; with a seed,
  // a draw from 1 to 13 is cut to 5.
  auto chunk = [&](std::size_t limit, std::size_t all) -> std::size_t {
    if (limit == 0) return all;
    const std::size_t n =
        options.seed != 0 ? random.between(1, static_cast<std::uint32_t>(limit)) : limit;
    return std::min(n, all);
  };
  constexpr std::size_t OUT_DEFAULT = std::size_t{1} << 16;
  // The largest output piece a call can get, so one guarded mapping of this size serves the whole
  // loop.
  const std::size_t out_most = options.out_chunk ? options.out_chunk : OUT_DEFAULT;
  std::unique_ptr<GuardedPages> in_pages, out_pages;
  if (options.guarded) {
    in_pages = std::make_unique<GuardedPages>(stream.size());
    out_pages = std::make_unique<GuardedPages>(out_most);
    if (!in_pages->ok() || !out_pages->ok()) {
      ADD_FAILURE() << "no guarded pages";
      inflateEnd(&z);
      return result;
    }
  }

  std::size_t position = 0;
  for (;;) {
    const std::size_t in_size = chunk(options.in_chunk, stream.size() - position);
    // Exactly the bytes handed over: a read before or past them faults.
    std::unique_ptr<unsigned char[]> in_block, out_block;
    const std::size_t out_size =
        options.out_chunk ? chunk(options.out_chunk, SIZE_MAX) : OUT_DEFAULT;
    unsigned char* in;
    unsigned char* out;
    if (options.guarded) {
      in = in_pages->end() - in_size;
      out = out_pages->end() - out_size;
    } else {
      in_block.reset(new unsigned char[std::max<std::size_t>(in_size, 1)]);
      out_block.reset(new unsigned char[out_size]);
      in = in_block.get();
      out = out_block.get();
    }
    if (in_size > 0) std::memcpy(in, stream.data() + position, in_size);
    z.in_next = in;
    z.in_left = static_cast<std::uint32_t>(in_size);
    z.out_next = out;
    z.out_left = static_cast<std::uint32_t>(out_size);

    status = inflate(&z, FLUSH_NONE);
    ++result.calls;

    // Tested before the subtraction below, which is unsigned and would wrap if in_left had grown.
    if (z.in_left > in_size || z.in_next < in || z.in_next > in + in_size) {
      ADD_FAILURE() << "inflate moved in_next outside the input it was given";
      break;
    }
    const std::size_t consumed = in_size - z.in_left;
    const std::size_t produced = out_size - z.out_left;
    position += consumed;
    result.output.insert(result.output.end(), out, out + produced);

    if (status == STATUS_NEED_DICTIONARY && options.dictionary != nullptr) {
      status = inflateSetDictionary(&z, options.dictionary->data(),
                                    static_cast<std::uint32_t>(options.dictionary->size()));
      if (status != STATUS_OK) break;
      // The call that asked for the dictionary may have moved no bytes, so the no-progress test is
      // skipped.
      continue;
    }
    // A buffer error does not end decoding: the next pass brings new buffers, and the progress
    // test decides when to stop.
    if (status != STATUS_OK && status != STATUS_BUFFER_ERROR) break;
    if (consumed == 0 && produced == 0) {
      // Nothing moved: fine only when the input is used up (a truncated
      // stream); with input left, the decoder would be stuck.
      if (position < stream.size()) ADD_FAILURE() << "inflate made no progress with input left";
      break;
    }
  }

  result.status = status;
  result.message = z.message != nullptr ? z.message : "";
  result.checksum = z.checksum;
  result.in_total = z.in_total;
  result.out_total = z.out_total;
  result.consumed = position;
  inflateEnd(&z);
  return result;
}

Bytes compressedStream(const Bytes& data, int level, int window_bits) {
  StreamRecord z{};
  EXPECT_EQ(deflateInit2(&z, level, METHOD_DEFLATED, window_bits, 8, STRATEGY_DEFAULT), STATUS_OK);
  // Leaves room for data that does not shrink, since the one FLUSH_FINISH call must reach the end:
  // 800 bytes get 800 + 100 + 1024 = 1924.
  Bytes out(data.size() + data.size() / 8 + 1024);
  z.in_next = data.data();
  z.in_left = static_cast<std::uint32_t>(data.size());
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(deflate(&z, FLUSH_FINISH), STATUS_STREAM_END);
  out.resize(z.out_total);
  EXPECT_EQ(deflateEnd(&z), STATUS_OK);
  return out;
}

}  // namespace plim_test
