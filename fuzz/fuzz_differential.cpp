// The library's decoder against the tests' own DEFLATE reader, which
// shares no code with it, over raw data with window bits 8 to 15 and input
// and output pieces from the input's first bytes.
//
// Both must accept with the same bytes and the same input used, or both
// reject, the library delivering at least the bytes the reader decoded
// before the fault.  It may deliver more: stored bytes arrive as the input
// does, and some damage it meets later than the reader (a block without an
// end-of-block code decodes until it fails; the missing code of a
// code-length code of one 1-bit code reads as the code it has), but it
// never ends such a stream.

#include <algorithm>
#include <string>

#include "deflate_reader.h"
#include "fuzz_support.h"
#include "plim.h"

namespace {

using plim_fuzz::Bytes;

constexpr std::size_t OUTPUT_CAP = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  plim_fuzz::Input input(bytes, size);
  const int bits = static_cast<int>(input.range(8, 15));
  // Pieces of at least 64 bytes: the inflate target covers the smallest.
  plim_fuzz::Pieces in_pieces(input.byte(), std::max<std::uint32_t>(64, input.piece()));
  plim_fuzz::Pieces out_pieces(input.byte(), std::max<std::uint32_t>(64, input.piece()));
  const Bytes data = input.rest();

  plim_test::ReaderOptions options;
  options.lone_codes = true;
  options.record_symbols = false;
  options.window_bits = static_cast<unsigned>(bits);
  const plim_test::ReadResult expected = plim_test::readRawDeflate(data, options);

  StreamRecord z{};
  FUZZ_CHECK(inflateInit2(&z, -bits) == STATUS_OK);
  Bytes got;
  std::size_t pos = 0;
  int status = STATUS_OK;
  plim_fuzz::Space in_space(plim_fuzz::Input::PIECE_MAX), out_space(plim_fuzz::Input::PIECE_MAX);
  for (int idle = 0; idle < 3 && got.size() < OUTPUT_CAP;) {
    const std::size_t in_n = std::min<std::size_t>(data.size() - pos, in_pieces.next());
    const std::size_t out_n = std::min<std::size_t>(OUTPUT_CAP - got.size(), out_pieces.next());
    z.in_next = in_space.hold(data.data() + pos, in_n);
    z.in_left = static_cast<std::uint32_t>(in_n);
    unsigned char* out = out_space.place(out_n);
    z.out_next = out;
    z.out_left = static_cast<std::uint32_t>(out_n);
    status = inflate(&z, FLUSH_NONE);
    const std::size_t used = in_n - z.in_left, made = out_n - z.out_left;
    pos += used;
    got.insert(got.end(), out, out + made);
    if (status == STATUS_STREAM_END || status == STATUS_DATA_ERROR) break;
    FUZZ_CHECK(status == STATUS_OK || status == STATUS_BUFFER_ERROR);
    idle = used == 0 && made == 0 ? idle + 1 : 0;
  }
  FUZZ_CHECK(inflateEnd(&z) == STATUS_OK);

  if (got.size() >= OUTPUT_CAP || expected.data.size() >= OUTPUT_CAP) {
    const std::size_t n = std::min(got.size(), expected.data.size());
    FUZZ_CHECK(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                          expected.data.begin()));
    return 0;
  }
  if (expected.ok) {
    FUZZ_CHECK(status == STATUS_STREAM_END);
    FUZZ_CHECK(got == expected.data);
    FUZZ_CHECK(pos == expected.consumed ||
               (!plim_fuzz::RAW_END_EXACT && pos == expected.consumed + 1));
  } else {
    FUZZ_CHECK(status != STATUS_STREAM_END);
    FUZZ_CHECK(got.size() >= expected.data.size() &&
               std::equal(expected.data.begin(), expected.data.end(), got.begin()));
  }
  return 0;
}
