// The index file (its layout is in plim_index.hpp): written from an
// index, and read back with every field checked, so that bytes that are
// not an index of this version, or were damaged, are refused with the
// fault named, and never reach a decoder.
//
// The window data are compressed as one stream, not window by window:
// the trimmed windows are short runs of text that the windows before
// them, within the reach of a match, often share.
#include <cstring>
#include <new>
#include <string>

#include "checksum/checksum.h"
#include "cxx/index_core.h"

namespace plim {

namespace {

inline constexpr unsigned char MAGIC[8] = {'P', 'L', 'I', 'M', 'I', 'D', 'X', 0x1A};
inline constexpr std::uint16_t VERSION = 1;
inline constexpr std::size_t FIXED = 60;
inline constexpr std::size_t POINT_SIZE = 20;
// Level 6: the windows of an index of 1 GiB compress in a tenth of a
// second; level 9 saves under 2 % of an index for four times that.
inline constexpr int WINDOW_LEVEL = 6;
// The most runs a window of 32 KiB can hold (apart, at least one byte
// between), and the most bytes its description takes: the count and two
// numbers of three bytes each per run.
inline constexpr std::size_t RUNS_MAX = INDEX_WINDOW / 2;
inline constexpr std::size_t WINDOW_DATA_MAX = 3 + RUNS_MAX * 6 + INDEX_WINDOW;

// The most DEFLATE data expands (a 258-byte match in two bits): more
// window data than that is a damaged size, refused before any memory is
// taken for it.
inline constexpr std::uint64_t DEFLATE_EXPANSION_MAX = 1032;

inline constexpr const char* TEXT_NOT_INDEX = "not a plim index";
inline constexpr const char* TEXT_INDEX_CHECK = "the index is damaged: its checksum does not match";
inline constexpr const char* TEXT_INDEX_VERSION =
    "the index is of a version this library does not read";
inline constexpr const char* TEXT_INDEX_FLAGS = "the index has flags this library does not know";
inline constexpr const char* TEXT_INDEX_SIZES = "the index is damaged: its sizes do not add up";
inline constexpr const char* TEXT_INDEX_POINTS =
    "the index is damaged: a point is out of order or place";
inline constexpr const char* TEXT_INDEX_WINDOWS = "the index is damaged: its windows do not decode";

void put16(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(std::vector<unsigned char>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void putNumber(std::vector<unsigned char>& out, std::uint32_t v) {
  while (v >= 128) {
    out.push_back(static_cast<unsigned char>(v | 128));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

std::uint64_t load(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads the window data's numbers and runs, checking each.
struct NumberReader {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;

  std::uint32_t next(std::uint32_t most) {
    std::uint32_t v = 0;
    for (int shift = 0; shift < 21; shift += 7) {
      if (p == end) break;
      const unsigned char b = *p++;
      v |= std::uint32_t{b & 127u} << shift;
      if ((b & 128) == 0) {
        if (v > most) ok = false;
        return v;
      }
    }
    ok = false;
    return 0;
  }
};

Outcome refusal(const char* text) {
  return outcomeOf(errc::data_error, text);
}

}  // namespace

std::vector<unsigned char> indexSerialize(const detail::gzip_index_core& index) {
  if (!index.complete) outcomeThrow(outcomeOf(errc::stream_error, "the index is not complete"));
  std::vector<unsigned char> windows;
  for (const IndexPoint& p : index.points) {
    putNumber(windows, p.runs);
    std::uint32_t end = 0;
    for (std::uint32_t i = 0; i < p.runs; ++i) {
      const IndexRun& r = index.runs[p.first_run + i];
      putNumber(windows, r.start - end);
      putNumber(windows, r.length);
      end = r.start + r.length;
    }
  }
  windows.insert(windows.end(), index.bytes.begin(), index.bytes.end());
  const std::vector<std::byte> packed =
      compress(std::as_bytes(std::span(windows)), {.format = format::raw, .level = WINDOW_LEVEL});

  std::vector<unsigned char> out(MAGIC, MAGIC + 8);
  out.reserve(FIXED + POINT_SIZE * index.points.size() + packed.size() + 4);
  put16(out, VERSION);
  put16(out, 0);
  put64(out, index.identity.file_size);
  put32(out, index.identity.head_crc);
  out.insert(out.end(), index.identity.tail, index.identity.tail + INDEX_TAIL);
  put64(out, index.total_out);
  put64(out, index.spacing);
  put32(out, static_cast<std::uint32_t>(index.points.size()));
  put32(out, static_cast<std::uint32_t>(windows.size()));
  put32(out, static_cast<std::uint32_t>(packed.size()));
  for (const IndexPoint& p : index.points) {
    put64(out, p.out);
    put64(out, p.bit << 1 | (p.member ? 1 : 0));
    put32(out, p.history);
  }
  const auto* packed_bytes = reinterpret_cast<const unsigned char*>(packed.data());
  out.insert(out.end(), packed_bytes, packed_bytes + packed.size());
  put32(out, crc32Update(0, out.data(), out.size()));
  return out;
}

Outcome indexParse(detail::gzip_index_core& index, const unsigned char* in, std::size_t size) {
  if (size < FIXED + 4 || std::memcmp(in, MAGIC, 8) != 0) return refusal(TEXT_NOT_INDEX);
  if (crc32Update(0, in, size - 4) != load(in + size - 4, 4)) return refusal(TEXT_INDEX_CHECK);
  if (load(in + 8, 2) != VERSION) return refusal(TEXT_INDEX_VERSION);
  if (load(in + 10, 2) != 0) return refusal(TEXT_INDEX_FLAGS);
  IndexIdentity id;
  id.file_size = load(in + 12, 8);
  id.head_crc = static_cast<std::uint32_t>(load(in + 20, 4));
  std::memcpy(id.tail, in + 24, INDEX_TAIL);
  const std::uint64_t total_out = load(in + 32, 8);
  const std::uint64_t spacing = load(in + 40, 8);
  const std::uint64_t n = load(in + 48, 4);
  const std::uint64_t d = load(in + 52, 4);
  const std::uint64_t c = load(in + 56, 4);
  if (n == 0 || n > (size - FIXED - 4) / POINT_SIZE || FIXED + POINT_SIZE * n + c + 4 != size ||
      d > n * WINDOW_DATA_MAX || d > c * DEFLATE_EXPANSION_MAX + 64 || spacing == 0 ||
      id.file_size == 0) {
    return refusal(TEXT_INDEX_SIZES);
  }

  std::vector<IndexPoint> points(static_cast<std::size_t>(n));
  const unsigned char* at = in + FIXED;
  for (IndexPoint& p : points) {
    p.out = load(at, 8);
    const std::uint64_t bit = load(at + 8, 8);
    p.bit = bit >> 1;
    p.member = (bit & 1) != 0;
    const std::uint64_t history = load(at + 16, 4);
    at += POINT_SIZE;
    const IndexPoint* before = &p == points.data() ? nullptr : &p - 1;
    const bool ordered = before == nullptr ? p.out == 0 && p.bit == 0 && p.member
                                           : p.out > before->out && p.bit > before->bit;
    if (!ordered || p.out > total_out || p.bit >= id.file_size * 8 || history > INDEX_WINDOW ||
        history > p.out || (p.member && (history != 0 || p.bit % 8 != 0))) {
      return refusal(TEXT_INDEX_POINTS);
    }
    p.history = static_cast<std::uint32_t>(history);
  }

  std::vector<unsigned char> windows(static_cast<std::size_t>(d));
  if (d != 0 || c != 0) {
    const result<std::size_t> got = decompress_into(
        std::as_bytes(std::span(at, static_cast<std::size_t>(c))),
        std::as_writable_bytes(std::span(windows)), {.format = format::raw}, std::nothrow);
    if (!got) {
      if (got.error() == make_error_code(errc::memory_error)) throw std::bad_alloc();
      return refusal(TEXT_INDEX_WINDOWS);
    }
    if (*got != d) return refusal(TEXT_INDEX_WINDOWS);
  }
  std::vector<IndexRun> runs;
  NumberReader numbers{windows.data(), windows.data() + windows.size()};
  std::uint64_t bytes_total = 0;
  for (IndexPoint& p : points) {
    p.runs = numbers.next(static_cast<std::uint32_t>(RUNS_MAX));
    p.first_run = static_cast<std::uint32_t>(runs.size());
    p.first_byte = bytes_total;
    std::uint32_t end = 0;
    for (std::uint32_t i = 0; i < p.runs && numbers.ok; ++i) {
      const std::uint32_t gap = numbers.next(INDEX_WINDOW);
      const std::uint32_t length = numbers.next(INDEX_WINDOW);
      if ((gap == 0 && i != 0) || length == 0 || gap + length > p.history - end) {
        numbers.ok = false;
        break;
      }
      runs.push_back({end + gap, length});
      end += gap + length;
      bytes_total += length;
    }
    if (!numbers.ok) return refusal(TEXT_INDEX_WINDOWS);
  }
  if (static_cast<std::uint64_t>(numbers.end - numbers.p) != bytes_total) {
    return refusal(TEXT_INDEX_WINDOWS);
  }
  index.spacing = spacing;
  index.complete = true;
  index.identity = id;
  index.total_out = total_out;
  index.points = std::move(points);
  index.runs = std::move(runs);
  index.bytes.assign(numbers.p, numbers.end);
  return OUTCOME_OK;
}

}  // namespace plim
