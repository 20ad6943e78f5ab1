// The parallel decoder against one thread, over any input: raw, wrapped,
// gzip or told apart, on 2 to 5 workers, with chunks of 64 bytes to 4 KiB
// (so that a few KiB cross many chunk boundaries, guesses among them),
// written in pieces or whole, under an output limit.
//
// Both must give the same bytes (those before a failure included) and
// end the same way: both complete, or both fail with the same code and
// the same text.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "parallel/parallel_inflate.h"
#include "plim.hpp"

namespace {

using plim_fuzz::Bytes;

constexpr std::uint64_t OUTPUT_LIMIT = 1 << 20;

struct Decoded {
  Bytes bytes;
  bool ok = false;
  int code = 0;
  std::string message;
};

// One decompressor over the whole input, as the one-call functions judge
// the end; the failing step's bytes count (its total keeps them).
Decoded oneThread(const Bytes& input, plim::format f) {
  Decoded d;
  plim::decompressor engine({.format = f, .limit = OUTPUT_LIMIT});
  std::size_t at = 0;
  std::byte out[4096];
  const auto* in = reinterpret_cast<const std::byte*>(input.data());
  for (;;) {
    auto r = engine.step(std::span(in + at, input.size() - at), std::span(out), std::nothrow);
    const auto gave = static_cast<std::size_t>(engine.total_out() - d.bytes.size());
    const auto* made = reinterpret_cast<const unsigned char*>(out);
    d.bytes.insert(d.bytes.end(), made, made + gave);
    if (!r) {
      d.code = r.error().value();
      d.message = r.message();
      return d;
    }
    at += r->consumed;
    if (r->ended) {
      if (at != input.size()) {
        d.code = static_cast<int>(plim::errc::data_error);
        d.message = "trailing data after the end of the stream";
        return d;
      }
      d.ok = true;
      return d;
    }
    if (r->produced == 0 && at == input.size()) {
      d.code = static_cast<int>(plim::errc::data_error);
      d.message = "unexpected end of data";
      return d;
    }
  }
}

void collect(void* context, const unsigned char* bytes, std::size_t size) {
  auto& out = *static_cast<Bytes*>(context);
  out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  plim_fuzz::Input input(bytes, size);
  static constexpr plim::format formats[] = {plim::format::raw, plim::format::wrapped,
                                             plim::format::gzip, plim::format::automatic};
  const plim::format f = formats[input.byte() % 4];
  plim::InflateSettings s;
  s.format = f;
  s.threads = input.range(2, 5);
  s.chunk = std::size_t{64} << input.range(0, 6);
  s.limit = OUTPUT_LIMIT;
  const std::uint32_t piece = input.piece();
  const bool whole = input.flag();
  const Bytes data = input.rest();

  const Decoded want = oneThread(data, f);
  Decoded got;
  plim::ParallelInflate* engine = nullptr;
  try {
    engine = plim::inflateCreate(s, {collect, &got.bytes});
    if (whole) {
      plim::inflateWhole(*engine, data.data(), data.size());
    } else {
      for (std::size_t at = 0; at < data.size(); at += piece) {
        plim::inflateWrite(*engine, data.data() + at,
                           std::min<std::size_t>(piece, data.size() - at));
      }
      plim::inflateFinish(*engine);
    }
    got.ok = true;
  } catch (const plim::InflateFailure& x) {
    got.code = static_cast<int>(x.outcome.code);
    got.message = x.outcome.message;
  }
  plim::inflateDestroy(engine);

  FUZZ_CHECK(got.ok == want.ok);
  FUZZ_CHECK(got.code == want.code);
  FUZZ_CHECK(got.message == want.message);
  FUZZ_CHECK(got.bytes == want.bytes);
  return 0;
}
