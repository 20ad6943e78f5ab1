// An installed-plim consumer in C++: a streaming round trip.
#include <plim.h>

#include <cstdio>
#include <string>
#include <vector>

// Deflates a repetitive text in one call, inflates the result in another, and exits 0 only if the
// bytes match; a failed step exits 1.
int main() {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "streaming through plim " + std::to_string(i % 17) + "\n";
  std::vector<unsigned char> packed(text.size() + 64), back(text.size());

  StreamRecord c{};
  if (deflateInit(&c, 9) != STATUS_OK) return 1;
  c.in_next = reinterpret_cast<const unsigned char*>(text.data());
  c.in_left = static_cast<uint32_t>(text.size());
  c.out_next = packed.data();
  c.out_left = static_cast<uint32_t>(packed.size());
  // The whole input is already supplied, so this one call must finish the stream within packed;
  // any other status is a failure.
  if (deflate(&c, FLUSH_FINISH) != STATUS_STREAM_END) return 1;
  const uint32_t packed_size = c.out_total;
  deflateEnd(&c);

  StreamRecord d{};
  if (inflateInit(&d) != STATUS_OK) return 1;
  d.in_next = packed.data();
  d.in_left = packed_size;
  d.out_next = back.data();
  d.out_left = static_cast<uint32_t>(back.size());
  // The status is kept so that inflateEnd runs before the check, on failure too.
  const int status = inflate(&d, FLUSH_NONE);
  inflateEnd(&d);
  if (status != STATUS_STREAM_END || std::string(back.begin(), back.end()) != text) {
    std::fprintf(stderr, "consumer.cpp: round trip failed (%d)\n", status);
    return 1;
  }
  std::printf("consumer.cpp: plim %s, %zu bytes -> %u\n", plimVersion(), text.size(), packed_size);
  return 0;
}
