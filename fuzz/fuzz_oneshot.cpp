// The one-shot calls with destination capacities from the input's first
// bytes: exactly the size needed, one byte short, anything in between, or
// more.
//
// Checks: a destination large enough gives STATUS_OK, the exact size and
// the same bytes as a large one; a smaller one gives STATUS_BUFFER_ERROR
// and leaves the length alone; decompressing arbitrary data gives the
// status the streaming decoder's outcome implies, never STATUS_OK for
// less than a whole stream.
#include "fuzz_support.h"
#include "plim.h"

namespace {

using plim_fuzz::Bytes;

constexpr std::uint32_t OUTPUT_CAP = 1 << 16;
constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;

// A capacity near needed: exactly, one short, one over, or any up to twice.
std::uint32_t capacityFor(std::uint32_t needed, std::uint32_t choice, std::uint32_t random) {
  switch (choice % 4) {
    case 0:
      return needed;
    case 1:
      return needed == 0 ? 0 : needed - 1;
    case 2:
      return needed + 1;
    default:
      return random % (2 * needed + 2);
  }
}

// A destination of exactly capacity bytes (never null), so that the
// sanitizers catch a write past it.
struct Destination {
  explicit Destination(std::uint32_t capacity) : bytes(capacity == 0 ? 1 : capacity) {}
  Bytes bytes;
};

int uncompressInto(Bytes& out, std::uint32_t capacity, const Bytes& source, std::uint32_t* length) {
  Destination d(capacity);
  *length = capacity;
  // An empty source still needs an address: null input is a bad argument.
  static const unsigned char nothing = 0;
  const int status =
      ravo_uncompress(d.bytes.data(), length, source.empty() ? &nothing : source.data(),
                      static_cast<std::uint32_t>(source.size()));
  if (status == STATUS_OK) out.assign(d.bytes.begin(), d.bytes.begin() + *length);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  plim_fuzz::Input input(bytes, size);
  const bool compress = input.flag();
  const std::uint32_t choice = input.byte(), random = input.byte() | input.byte() << 8;
  const Bytes data = input.rest();
  const auto n = static_cast<std::uint32_t>(data.size());

  if (compress) {
    Bytes big(n + n / 8 + 64);
    std::uint32_t needed = static_cast<std::uint32_t>(big.size());
    FUZZ_CHECK(ravo_compress(big.data(), &needed, data.data(), n) == STATUS_OK);
    big.resize(needed);
    const std::uint32_t capacity = capacityFor(needed, choice, random);
    Destination d(capacity);
    std::uint32_t length = capacity;
    const int status = ravo_compress(d.bytes.data(), &length, data.data(), n);
    if (capacity >= needed) {
      FUZZ_CHECK(status == STATUS_OK && length == needed);
      FUZZ_CHECK(std::equal(big.begin(), big.end(), d.bytes.begin()));
    } else {
      FUZZ_CHECK(status == STATUS_BUFFER_ERROR && length == capacity);
    }
    // And back, into destinations near the input's size.
    Bytes back;
    const std::uint32_t back_capacity = capacityFor(n, choice >> 2, random >> 3);
    const int back_status = uncompressInto(back, back_capacity, big, &length);
    if (back_capacity >= n) {
      FUZZ_CHECK(back_status == STATUS_OK && length == n && back == data);
    } else {
      FUZZ_CHECK(back_status == STATUS_BUFFER_ERROR && length == back_capacity);
    }
    return 0;
  }

  // Arbitrary data as a stream: what does the streaming decoder make of it?
  StreamRecord z{};
  FUZZ_CHECK(inflateInit(&z) == STATUS_OK);
  plim_fuzz::Space space(OUTPUT_CAP);
  unsigned char* to = space.place(OUTPUT_CAP);
  z.in_next = data.empty() ? to : data.data();
  z.in_left = n;
  z.out_next = to;
  z.out_left = OUTPUT_CAP;
  const int streamed = inflate(&z, FLUSH_FINISH);
  const std::uint32_t produced = z.out_total;
  FUZZ_CHECK(inflateEnd(&z) == STATUS_OK);
  if (produced >= OUTPUT_CAP) return 0;
  const Bytes whole(to, to + produced);

  const std::uint32_t capacity = capacityFor(produced, choice, random);
  Bytes out;
  std::uint32_t length = UNTOUCHED;
  const int status = uncompressInto(out, capacity, data, &length);
  if (status != STATUS_OK) FUZZ_CHECK(length == capacity);
  if (streamed == STATUS_STREAM_END) {
    if (capacity >= produced) {
      FUZZ_CHECK(status == STATUS_OK && length == produced && out == whole);
    } else {
      FUZZ_CHECK(status == STATUS_BUFFER_ERROR);
    }
  } else if (streamed == STATUS_DATA_ERROR || streamed == STATUS_NEED_DICTIONARY) {
    // The output may fill up before the error is reached.
    FUZZ_CHECK(status == streamed || (status == STATUS_BUFFER_ERROR && capacity <= produced));
  } else {
    // Less than a whole stream.
    FUZZ_CHECK(status == STATUS_BUFFER_ERROR);
  }
  return 0;
}
