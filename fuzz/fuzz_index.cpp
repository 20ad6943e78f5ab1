// The index reader (plim_index.hpp) over any bytes: an index file is
// refused, with data_error, or taken; one taken reads back the same after
// another round through the file, and is harmless to use: on a small gzip
// file of several members it is either refused as another file's or, when
// it claims to be that file's, the decoder on threads that starts its
// chunks at its points still gives exactly the file's bytes, and reads
// and seeks at any offset through it end, right or with a failure, never
// out of bounds.
//
// The first byte chooses how the rest is read: bit 0 clear, the rest is
// the index file; set, the rest edits the fixture file's own index, three
// bytes an edit (a position, least significant byte first, and a byte to
// XOR there), and with bit 1 the checksum is made right again, so that
// the checks behind it are reached.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cxx/index_core.h"
#include "parallel/parallel_inflate.h"
#include "plim_index.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

struct Fixture {
  Bytes data;
  Bytes file;
  std::vector<std::byte> index;
};

// About 40 KiB of words in four members, with short blocks (memory level
// 1) for many boundaries, one member stored.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    std::uint32_t state = 12345;
    const char* words[] = {"index ", "point ", "window ", "member ", "block ", "bit ", "\n"};
    while (x.data.size() < 40000) {
      state = state * 1103515245 + 12345;
      const char* w = words[(state >> 16) % 7];
      x.data.insert(x.data.end(), w, w + std::strlen(w));
    }
    const int levels[] = {1, 6, 0, 9};
    for (int i = 0; i < 4; ++i) {
      const std::size_t from = x.data.size() * static_cast<std::size_t>(i) / 4;
      const std::size_t to = x.data.size() * static_cast<std::size_t>(i + 1) / 4;
      const auto packed = plim::compress(std::as_bytes(std::span(x.data)).subspan(from, to - from),
                                         {.level = levels[i], .memory_level = 1});
      const auto* p = reinterpret_cast<const unsigned char*>(packed.data());
      x.file.insert(x.file.end(), p, p + packed.size());
    }
    x.index =
        plim::gzip_index::build(std::as_bytes(std::span(x.file)), {.spacing = 1500}).serialize();
    return x;
  }();
  return f;
}

void collect(void* context, const unsigned char* bytes, std::size_t size) {
  auto& out = *static_cast<Bytes*>(context);
  out.insert(out.end(), bytes, bytes + size);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_index: %s\n", what);
  std::abort();
}

void use(const plim::gzip_index& index, const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  const auto file = std::as_bytes(std::span(f.file));
  if (!index.matches(file)) {
    try {
      plim::gzip_reader reader(file, index);
      fail("a reader took another file's index");
    } catch (const plim::error& e) {
      if (e.code() != plim::errc::data_error)
        fail("another file's index refused with another code");
    }
    return;
  }
  // The decoder on threads: every point is checked before its chunk's
  // bytes count, so the bytes are the file's whatever the points say.
  plim::InflateSettings s;
  s.format = plim::format::gzip;
  s.threads = 2;
  s.chunk = 256;
  s.index = plim::detail::index_access::core(index);
  Bytes out;
  plim::ParallelInflate* engine = plim::inflateCreate(s, {collect, &out});
  try {
    plim::inflateWhole(*engine, f.file.data(), f.file.size());
  } catch (const plim::error&) {
    plim::inflateDestroy(engine);
    fail("the file failed to decode with the index");
  }
  plim::inflateDestroy(engine);
  if (out != f.data) fail("the file decoded to other bytes with the index");

  // Reads and seeks through it: they end, whatever they give; through
  // the fixture's own index (the same points and windows), they give the
  // data.
  static const plim::gzip_index own = plim::gzip_index::parse(f.index);
  const bool exact = index == own;
  plim::gzip_reader reader(file, index);
  std::vector<std::byte> piece(3000);
  std::istringstream source(std::string(f.file.begin(), f.file.end()));
  plim::decompress_istream in(source, {.index = &index});
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t offset =
        i < index.size() ? index.at(i * index.size() / 4).offset + (i < size ? data[i] : 0)
                         : (i < size ? data[i] * 211u : 0u);
    const auto got = reader.read_at(offset, piece, std::nothrow);
    if (got && *got > piece.size()) fail("a read gave more than asked");
    if (exact) {
      const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, f.data.size()));
      const std::size_t n = std::min(piece.size(), f.data.size() - from);
      const bool right =
          offset > f.data.size()
              ? !got
              : got && *got == n && std::memcmp(piece.data(), f.data.data() + from, n) == 0;
      if (!right) fail("a read through the file's own index gave other bytes");
    }
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(piece.data()), 100);
    if (exact && offset + 100 <= f.data.size() &&
        (in.gcount() != 100 || std::memcmp(piece.data(), f.data.data() + offset, 100) != 0)) {
      fail("a seek through the file's own index read other bytes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  ++data;
  --size;
  std::vector<std::byte> bytes;
  if ((mode & 1) == 0) {
    bytes.assign(reinterpret_cast<const std::byte*>(data),
                 reinterpret_cast<const std::byte*>(data) + size);
  } else {
    bytes = fixture().index;
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
      const std::size_t at = (data[i] | std::size_t{data[i + 1]} << 8) % bytes.size();
      bytes[at] ^= std::byte{data[i + 2]};
    }
    if ((mode & 2) != 0 && bytes.size() >= 4) {
      const std::uint32_t crc =
          plim::crc32(std::span<const std::byte>(bytes).first(bytes.size() - 4));
      for (int k = 0; k < 4; ++k)
        bytes[bytes.size() - 4 + static_cast<std::size_t>(k)] = std::byte(crc >> (8 * k));
    }
  }
  auto parsed = plim::gzip_index::parse(bytes, std::nothrow);
  if (!parsed) {
    if (parsed.error() != plim::errc::data_error && parsed.error() != plim::errc::memory_error) {
      fail("an index refused with another code");
    }
    return 0;
  }
  const plim::gzip_index& index = *parsed;
  if (!index.complete() || index.size() == 0) fail("an index taken is not complete");
  const auto again = plim::gzip_index::parse(index.serialize(), std::nothrow);
  if (!again || !(*again == index)) fail("an index read back differs");
  use(index, data, size);
  return 0;
}
