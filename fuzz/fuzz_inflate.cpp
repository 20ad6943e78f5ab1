// Streaming decompression, settings from the input's first bytes: raw or
// wrapped, window bits 8 to 15, input and output piece sizes, a dictionary
// for a stream that asks for one, inflateSync after errors, inflateReset
// midway.
//
// Checks: whatever the pieces, the bytes delivered, the final status and
// message, the checksum and (at the end of the stream) the input used are
// those of one call over the whole input, also when decoding resumes at
// the full-flush points that inflateSync finds after damage (so no piece
// size may change where the damage is seen or where the search starts);
// after a reset the rest decodes as it would in a new stream; the totals
// always match what was consumed and delivered.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "plim.h"

namespace {

using plim_fuzz::Bytes;

// Output beyond this is not decoded: it bounds the time of an input that
// expands a thousandfold, and of small output pieces (a cap of 128 pieces
// of the largest size, at least OUTPUT_MIN bytes).
constexpr std::size_t OUTPUT_CAP = 1 << 16;
constexpr std::size_t OUTPUT_MIN = 512;

struct Settings {
  int window_bits = 15;
  bool whole = false;  // one call with all the input and all the space
  std::uint32_t in_seed = 0, in_max = 1, out_seed = 0, out_max = 1;
  Bytes dictionary;
  bool sync = false;
  std::size_t reset_at = 0;  // 0: no reset
  std::size_t cap = OUTPUT_CAP;
};

enum Kind { END, DATA_ERROR, UNFINISHED, NO_DICTIONARY, CAPPED };

struct Outcome {
  Bytes out;  // everything delivered
  Kind kind = UNFINISHED;
  std::string message;
  std::uint32_t checksum = 0;
  std::uint32_t in_total = 0;
  std::size_t reset_pos = 0;  // where the reset happened, if it did
  std::size_t out_at_reset = 0;
};

Outcome decode(const Bytes& data, std::size_t from, const Settings& s) {
  Outcome o;
  StreamRecord z{};
  FUZZ_CHECK(inflateInit2(&z, s.window_bits) == STATUS_OK);
  plim_fuzz::Pieces in_pieces(s.in_seed, s.in_max), out_pieces(s.out_seed, s.out_max);
  std::size_t pos = from;
  std::size_t consumed_since_reset = 0;
  bool reset_done = s.reset_at == 0;
  plim_fuzz::Space in_space(s.whole ? data.size() : s.in_max);
  plim_fuzz::Space out_space(s.whole ? s.cap : s.out_max);
  int stalled = 0;
  for (int idle = 0; idle < 3;) {
    if (o.out.size() >= s.cap) {
      o.kind = CAPPED;
      break;
    }
    if (!reset_done && pos >= s.reset_at) {
      FUZZ_CHECK(inflateReset(&z) == STATUS_OK);
      FUZZ_CHECK(z.in_total == 0 && z.out_total == 0 && z.message == nullptr);
      reset_done = true;
      o.reset_pos = pos;
      o.out_at_reset = o.out.size();
      consumed_since_reset = 0;
    }
    std::size_t in_n = data.size() - pos;
    std::size_t out_n = s.cap - o.out.size();
    if (!s.whole) {
      in_n = std::min<std::size_t>(in_n, in_pieces.next());
      out_n = std::min<std::size_t>(out_n, out_pieces.next());
    }
    const unsigned char* in = in_space.hold(data.data() + pos, in_n);
    unsigned char* out = out_space.place(out_n);
    z.in_next = in;
    z.in_left = static_cast<std::uint32_t>(in_n);
    z.out_next = out;
    z.out_left = static_cast<std::uint32_t>(out_n);
    int status = inflate(&z, FLUSH_NONE);
    const std::size_t used = in_n - z.in_left, made = out_n - z.out_left;
    FUZZ_CHECK(z.in_next == in + used);
    pos += used;
    consumed_since_reset += used;
    o.out.insert(o.out.end(), out, out + made);
    FUZZ_CHECK(z.in_total == consumed_since_reset);
    if (status == STATUS_NEED_DICTIONARY) {
      FUZZ_CHECK(s.window_bits > 0 && used > 0);
      if (s.dictionary.empty() ||
          inflateSetDictionary(&z, s.dictionary.data(),
                               static_cast<std::uint32_t>(s.dictionary.size())) != STATUS_OK) {
        o.kind = NO_DICTIONARY;
        break;
      }
      continue;
    }
    if (status == STATUS_DATA_ERROR && s.sync) {
      // Look for the next full-flush point in what is left, in pieces.
      int found = STATUS_DATA_ERROR;
      while (pos < data.size() && found != STATUS_OK) {
        const std::size_t n =
            std::min<std::size_t>(data.size() - pos, s.whole ? data.size() : in_pieces.next());
        z.in_next = in_space.hold(data.data() + pos, n);
        z.in_left = static_cast<std::uint32_t>(n);
        found = inflateSync(&z);
        pos += n - z.in_left;
        consumed_since_reset += n - z.in_left;
        if (found != STATUS_OK && found != STATUS_DATA_ERROR) break;
        // A marker in the header or trailer cannot be skipped to.
        if (found == STATUS_DATA_ERROR && z.in_left != 0) break;
      }
      FUZZ_CHECK(z.in_total == consumed_since_reset);
      if (found == STATUS_OK) continue;
    }
    if (status == STATUS_STREAM_END) {
      o.kind = END;
      break;
    }
    if (status == STATUS_DATA_ERROR) {
      o.kind = DATA_ERROR;
      // The error stays.
      z.in_next = in_space.place(0);
      z.in_left = 0;
      FUZZ_CHECK(inflate(&z, FLUSH_NONE) == STATUS_DATA_ERROR);
      break;
    }
    FUZZ_CHECK(status == STATUS_OK || status == STATUS_BUFFER_ERROR);
    FUZZ_CHECK(status == STATUS_OK || (used == 0 && made == 0));
    if (used != 0 || made != 0) {
      idle = stalled = 0;
    } else if (pos == data.size()) {
      ++idle;
    } else {
      // Input and output space, and nothing happens: a decoder stuck.
      FUZZ_CHECK(++stalled < 64);
    }
  }
  o.message = z.message != nullptr ? z.message : "";
  o.checksum = z.checksum;
  o.in_total = z.in_total;
  FUZZ_CHECK(s.reset_at != 0 || z.out_total == o.out.size());
  FUZZ_CHECK(inflateEnd(&z) == STATUS_OK);
  return o;
}

bool same(const Outcome& a, const Outcome& b, bool raw) {
  if (a.kind == CAPPED || b.kind == CAPPED) {
    const std::size_t n = std::min(a.out.size(), b.out.size());
    return std::equal(a.out.begin(), a.out.begin() + static_cast<std::ptrdiff_t>(n), b.out.begin());
  }
  if (a.out != b.out || a.kind != b.kind || a.checksum != b.checksum) return false;
  if (a.kind == DATA_ERROR && a.message != b.message) return false;
  if (a.kind == END && (!raw || plim_fuzz::RAW_END_EXACT) && a.in_total != b.in_total) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  plim_fuzz::Input input(bytes, size);
  Settings s;
  const std::uint32_t form = input.byte();
  s.window_bits = static_cast<int>(8 + (form & 7));
  const bool raw = (form & 8) != 0;
  if (raw) s.window_bits = -s.window_bits;
  s.sync = (form & 16) != 0;
  const bool reset = (form & 32) != 0;
  const bool with_dictionary = (form & 64) != 0;
  s.in_seed = input.byte();
  s.in_max = input.piece();
  s.out_seed = input.byte();
  s.out_max = input.piece();
  s.cap = std::clamp<std::size_t>(128 * std::size_t{s.out_max}, OUTPUT_MIN, OUTPUT_CAP);
  const std::uint32_t reset_fraction = input.byte();
  if (with_dictionary) s.dictionary = input.take(input.byte() + 1);
  const Bytes data = input.rest();
  if (reset && !data.empty()) s.reset_at = 1 + reset_fraction * data.size() / 256;

  const Outcome pieced = decode(data, 0, s);
  Settings whole = s;
  whole.whole = true;
  whole.reset_at = 0;
  if (s.reset_at == 0) {
    FUZZ_CHECK(same(pieced, decode(data, 0, whole), raw));
  } else if (pieced.reset_pos != 0) {
    // After the reset: as a new stream over the rest of the input.
    Outcome after = pieced;
    after.out.erase(after.out.begin(),
                    after.out.begin() + static_cast<std::ptrdiff_t>(pieced.out_at_reset));
    FUZZ_CHECK(same(after, decode(data, pieced.reset_pos, whole), raw));
  }
  return 0;
}
