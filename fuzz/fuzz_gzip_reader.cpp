// The gzip file reader, and the writer feeding it, with settings from the
// input's first bytes.
//
// Read mode: the data is the file.  It is read through gzdopen and gzread
// at varying sizes, then gzerror and gzclose; the bytes, the last result
// (0 at the end, -1 after an error) and the close status must be those of
// reads of one size large enough for everything, and they must agree with
// each other: an end means a clean close, an error an error status.
//
// Write mode: the data is written with gzwrite in pieces, with gzflush of
// a chosen kind between them, at a chosen level; the close must succeed
// and the file must read back to the data exactly, at any read size.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "plim.h"

namespace {

using plim_fuzz::Bytes;

constexpr std::size_t OUTPUT_CAP = 1 << 18;

struct Read {
  Bytes out;
  int last = 0;
  int close_status = 0;
  bool capped = false;  // stopped at the cap, not at the end or an error
};

// Reads the file to its end, an error, or a cap: OUTPUT_CAP bytes, less
// for small reads (256 of the largest size, at least 4096), in reads of
// sizes drawn from seed up to max (max 0: reads of OUTPUT_CAP).
Read readFile(const Bytes& file, std::uint32_t seed, std::uint32_t max) {
  const std::size_t cap =
      max == 0 ? OUTPUT_CAP : std::clamp<std::size_t>(256 * std::size_t{max}, 4096, OUTPUT_CAP);
  Read r;
  const int fd = plim_fuzz::memoryFile(file);
  FUZZ_CHECK(fd >= 0);
  CompressedFile* f = gzdopen(fd, "rb");
  FUZZ_CHECK(f != nullptr);
  plim_fuzz::Pieces pieces(seed, max);
  while (r.out.size() < cap) {
    const std::uint32_t n = max == 0 ? static_cast<std::uint32_t>(OUTPUT_CAP) : pieces.next();
    Bytes buffer(n);
    r.last = gzread(f, buffer.data(), n);
    FUZZ_CHECK(r.last >= -1 && r.last <= static_cast<int>(n));
    if (r.last <= 0) break;
    r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + r.last);
  }
  r.capped = r.last > 0;
  int status = 99;
  const std::string text = gzerror(f, &status);
  const std::string name = "<fd:" + std::to_string(fd) + ">";
  if (r.last < 0) {
    // An error says what it was, and stays.
    FUZZ_CHECK(status < 0 && status != STATUS_BUFFER_ERROR);
    FUZZ_CHECK(text.size() > name.size() + 2 && text.compare(0, name.size(), name) == 0);
    unsigned char byte;
    FUZZ_CHECK(gzread(f, &byte, 1) == -1);
  } else if (r.last == 0) {
    FUZZ_CHECK(status == STATUS_OK || status == STATUS_STREAM_END);
  }
  r.close_status = gzclose(f);
  if (r.last == 0) FUZZ_CHECK(r.close_status == STATUS_OK);
  if (r.last < 0) FUZZ_CHECK(r.close_status == status);
  return r;
}

bool isPrefix(const Bytes& a, const Bytes& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void readMode(plim_fuzz::Input& input) {
  const std::uint32_t seed = input.byte(), max = input.piece();
  const Bytes file = input.rest();
  const Read pieced = readFile(file, seed, max);
  const Read whole = readFile(file, 0, 0);
  if (pieced.capped || whole.capped) {
    FUZZ_CHECK(isPrefix(pieced.out, whole.out) || isPrefix(whole.out, pieced.out));
    return;
  }
  if (plim_fuzz::RAW_END_EXACT) {
    FUZZ_CHECK(pieced.out == whole.out);
    FUZZ_CHECK(pieced.last == whole.last && pieced.close_status == whole.close_status);
  } else {
    // A member's end read one byte late can turn a clean end into a data
    // error after the same bytes, never change the bytes before it.
    FUZZ_CHECK(isPrefix(pieced.out, whole.out) || isPrefix(whole.out, pieced.out));
    if (pieced.last == whole.last) FUZZ_CHECK(pieced.out == whole.out);
  }
}

void writeMode(plim_fuzz::Input& input) {
  const std::uint32_t level = input.range(0, 10);  // 10: the default
  const std::uint32_t piece_seed = input.byte(), piece_max = input.piece();
  const std::uint32_t flush_seed = input.byte();
  const std::uint32_t read_seed = input.byte(), read_max = input.piece();
  const Bytes data = input.rest();

  const int fd = plim_fuzz::memoryFile({});
  FUZZ_CHECK(fd >= 0);
  const int keep = dup(fd);  // gzclose closes fd
  std::string mode = "wb";
  if (level < 10) mode += static_cast<char>('0' + level);
  CompressedFile* f = gzdopen(fd, mode.c_str());
  FUZZ_CHECK(f != nullptr);
  plim_fuzz::Pieces pieces(piece_seed, piece_max), flushes(flush_seed, 12);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, pieces.next());
    FUZZ_CHECK(gzwrite(f, data.data() + at, static_cast<std::uint32_t>(n)) == static_cast<int>(n));
    at += n;
    // Mostly none; sometimes a partial, sync or full flush.
    const std::uint32_t kind = flushes.next();
    if (kind <= FLUSH_FULL) {
      const int status = gzflush(f, static_cast<int>(kind));
      FUZZ_CHECK(status == STATUS_OK || status == STATUS_BUFFER_ERROR);
    }
  }
  FUZZ_CHECK(gzclose(f) == STATUS_OK);

  Bytes file;
  lseek(keep, 0, SEEK_SET);
  unsigned char buffer[4096];
  ssize_t n;
  while ((n = read(keep, buffer, sizeof buffer)) > 0) file.insert(file.end(), buffer, buffer + n);
  close(keep);

  const Read whole = readFile(file, 0, 0);
  FUZZ_CHECK(whole.last == 0 && whole.out == data);
  const Read pieced = readFile(file, read_seed, read_max);
  if (plim_fuzz::RAW_END_EXACT && !pieced.capped) {
    FUZZ_CHECK(pieced.last == 0 && pieced.out == data);
  } else {
    FUZZ_CHECK(isPrefix(pieced.out, data));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  plim_fuzz::Input input(bytes, size);
  if (input.flag()) {
    writeMode(input);
  } else {
    readMode(input);
  }
  return 0;
}
