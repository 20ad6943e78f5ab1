// The fast path changes nothing a caller can see compared with the plain
// algorithm it implements.  The same streams are decoded with the same
// sequence of input and output chunks twice, once with the word-at-a-time
// fast path and once with a reference written plainly here (single-byte
// pulls to 20 and 15 bits, byte-by-byte copies, the same distance check
// and give-back rule), and every call's status, counters, checksum and
// delivered bytes must agree: the fast path stops at exactly the symbols
// where the plain one does and leaves the same state.  Each build of the
// fast path (portable, and BMI2 where the processor has it) is compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crafted_streams.h"
#include "decompress/code_decoder.h"
#include "plim.h"
#include "test_support.h"

namespace {

using plim::DecodeEntry;
using plim_test::Bytes;

int referenceFastDecode(std::uint32_t literal_bits, std::uint32_t distance_bits,
                        const DecodeEntry* literal_table, const DecodeEntry* distance_table,
                        plim::BlockDecoder& b, StreamRecord& z) noexcept {
  const unsigned char* in = z.in_next;
  std::uint32_t in_left = z.in_left;
  std::uint64_t buffer = b.bit_buffer;
  std::uint32_t count = b.bit_count;
  unsigned char* out = b.write_pos;
  std::uint32_t span = plim::blocksSpan(b, out);
  const auto window_size = static_cast<std::uint32_t>(b.window_end - b.window);
  std::uint32_t history = b.history;
  // The decoder offers a symbol to the fast path also when only the
  // caller's output has room for it: this plain one always uses the window.
  if (span < plim::MIN_FAST_OUTPUT) return STATUS_OK;
  auto pull = [&](std::uint32_t n) {
    while (count < n) {
      buffer |= std::uint64_t{*in++} << count;
      count += 8;
      --in_left;
    }
  };
  auto drop = [&](std::uint32_t n) {
    buffer >>= n;
    count -= n;
  };
  auto bitsOf = [&](std::uint32_t n) {
    return static_cast<std::uint32_t>(buffer) & plim::bitMasks[n];
  };
  auto put = [&](unsigned char byte) {
    *out++ = byte;
    --span;
    history = std::min(window_size, history + 1);
  };
  int result = STATUS_OK;
  for (;;) {
    pull(20);
    // The final entry of the code at the front, its links' bits dropped.
    auto lookup = [&](const DecodeEntry* root, std::uint32_t width) {
      const DecodeEntry* table = root;
      for (;;) {
        const std::uint32_t slot = bitsOf(width);
        const std::uint32_t e = table[slot].packed;
        if (!plim::entryIsLink(e)) return e;
        drop(plim::entryUsedBits(e));
        table = plim::tablesLinked(root, table, width, slot);
        width = plim::entryLinkWidth(e);
      }
    };
    std::uint32_t e = lookup(literal_table, literal_bits);
    drop(plim::entryUsedBits(e));
    if (e & plim::PACKED_SPECIAL) {
      if (e & plim::PACKED_END) {
        result = STATUS_STREAM_END;
      } else {
        z.message = "invalid literal/length code";
        result = STATUS_DATA_ERROR;
      }
      break;
    }
    if (e & plim::PACKED_LITERAL) {
      put(static_cast<unsigned char>(plim::entrySymbol(e)));
    } else {
      std::uint32_t length = plim::entryBase(e) + bitsOf(plim::entryExtraBits(e));
      drop(plim::entryExtraBits(e));
      pull(15);
      e = lookup(distance_table, distance_bits);
      drop(plim::entryUsedBits(e));
      if (e & plim::PACKED_SPECIAL) {
        z.message = "invalid distance code";
        result = STATUS_DATA_ERROR;
        break;
      }
      const std::uint32_t extra = plim::entryExtraBits(e);
      pull(extra);
      const std::uint32_t distance = plim::entryBase(e) + bitsOf(extra);
      drop(extra);
      if (distance > history) {
        z.message = "invalid distance too far back";
        result = STATUS_DATA_ERROR;
        break;
      }
      const auto behind = static_cast<std::uint32_t>(out - b.window);
      const unsigned char* from =
          behind >= distance ? out - distance : b.window_end - (distance - behind);
      while (length-- > 0) {
        put(*from++);
        if (from == b.window_end) from = b.window;
      }
    }
    if (span < plim::MIN_FAST_OUTPUT || in_left < plim::MIN_FAST_INPUT) break;
  }
  const std::uint32_t back = count >> 3;
  in -= back;
  in_left += back;
  count -= back * 8;
  buffer &= (std::uint64_t{1} << count) - 1;
  b.bit_buffer = static_cast<std::uint32_t>(buffer);
  b.bit_count = count;
  z.in_total += static_cast<std::uint32_t>(in - z.in_next);
  z.in_next = in;
  z.in_left = in_left;
  b.write_pos = out;
  b.history = history;
  return result;
}

struct Call {
  int status;
  std::uint32_t in_left, in_total, out_left, out_total, checksum;
  Bytes out;
  bool operator==(const Call&) const = default;
};

std::vector<Call> trace(const Bytes& stream, int window_bits, std::uint64_t seed,
                        std::uint32_t in_max, std::uint32_t out_max) {
  plim_test::Random random(seed);
  std::vector<Call> calls;
  StreamRecord z{};
  EXPECT_EQ(inflateInit2(&z, window_bits), STATUS_OK);
  std::size_t position = 0;
  for (int n = 0; n < 200000; ++n) {
    const std::uint32_t in_size = std::min<std::uint32_t>(
        random.between(0, in_max), static_cast<std::uint32_t>(stream.size() - position));
    Bytes out(random.between(0, out_max) + 1);
    z.in_next = stream.data() + position;
    z.in_left = in_size;
    z.out_next = out.data();
    z.out_left = static_cast<std::uint32_t>(out.size() - 1);
    const int status = inflate(&z, FLUSH_NONE);
    position += in_size - z.in_left;
    out.resize(out.size() - 1 - z.out_left);
    calls.push_back({status, z.in_left, z.in_total, z.out_left, z.out_total, z.checksum, out});
    if (status != STATUS_OK && status != STATUS_BUFFER_ERROR) break;
    // Stuck with all input given and output space offered: truncated.
    if (status == STATUS_BUFFER_ERROR && position == stream.size() && calls.back().out_left > 0) {
      break;
    }
  }
  inflateEnd(&z);
  return calls;
}

// Every build of the fast path this processor can run, called directly,
// and the entry point that chooses among them.
std::vector<std::pair<std::string, plim::FastDecodeFunction>> variants() {
  std::vector<std::pair<std::string, plim::FastDecodeFunction>> list = {
      {"chosen", plim::codesFastDecode}, {"portable", plim::codesFastDecodePortable}};
#if PLIM_X86_DISPATCH
  if (plim::cpuHas(plim::CPU_BMI2)) list.push_back({"bmi2", plim::codesFastDecodeBmi2});
#endif
  return list;
}

TEST(FastPath, CallersSeeTheSameAsWithThePlainAlgorithm) {
  const std::uint64_t seed = 0xFA57u;
  plim_test::Random random(seed);
  std::vector<std::pair<Bytes, int>> streams;
  for (int i = 0; i < 6; ++i) {
    const int window_bits = static_cast<int>(random.between(8, 15));
    const auto tokens =
        plim_test::randomTokens(random, random.between(1000, 80000), 0, 1u << window_bits);
    // Many short blocks: the end of a block near the end of an input chunk,
    // with output still pending, shows where the fast path stopped.
    const Bytes raw = plim_test::randomBlocks(random, tokens, {}, i % 2 ? 3000 : 40);
    streams.push_back(
        {plim_test::wrapStream(raw, plim_test::expand(tokens), window_bits - 8), window_bits});
  }
  for (const char* name : {"alice29.txt.L6.rfc1950", "ptt5.L12.rfc1951"}) {
    const Bytes b = plim_test::readFile(plim_test::sharedDir() / "vectors" / name);
    streams.push_back({b, std::string(name).find("1950") != std::string::npos ? 15 : -15});
  }
  // Chunk limits around the fast path's margins (10 input bytes, 258 of
  // window space), and larger; ample input with little output fills the
  // window up to the undelivered bytes, which the fast path then decodes
  // against.  Output pieces beyond twice the window are decoded straight
  // into them, leaving as the input runs out (with matches reaching back
  // into the window on the next call) or as the output does.
  const std::pair<std::uint32_t, std::uint32_t> limits[] = {
      {12, 300},   {24, 700},      {400, 270},      {3000, 4000},        {40, 100000},
      {5000, 600}, {2000, 150000}, {100000, 70000}, {1u << 20, 1u << 22}};
  int compared = 0;
  for (std::size_t s = 0; s < streams.size(); ++s) {
    for (const auto& [in_max, out_max] : limits) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " stream " + std::to_string(s) + " in " +
                   std::to_string(in_max) + " out " + std::to_string(out_max));
      plim::codesFastPath = referenceFastDecode;
      const auto slow = trace(streams[s].first, streams[s].second, seed + s, in_max, out_max);
      ASSERT_EQ(slow.back().status, STATUS_STREAM_END);
      for (const auto& [name, variant] : variants()) {
        SCOPED_TRACE(name);
        plim::codesFastPath = variant;
        const auto fast = trace(streams[s].first, streams[s].second, seed + s, in_max, out_max);
        plim::codesFastPath = plim::codesFastDecode;
        for (std::size_t c = 0; c < std::min(slow.size(), fast.size()); ++c) {
          ASSERT_TRUE(fast[c] == slow[c])
              << "call " << c << ": status " << fast[c].status << " vs " << slow[c].status
              << ", in_total " << fast[c].in_total << " vs " << slow[c].in_total << ", out_total "
              << fast[c].out_total << " vs " << slow[c].out_total << ", in_left " << fast[c].in_left
              << " vs " << slow[c].in_left;
        }
        ASSERT_EQ(fast.size(), slow.size());
        compared += static_cast<int>(slow.size());
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
