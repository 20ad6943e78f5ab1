// Writes the starting inputs of every fuzz target into OUT/<target>/, from
// the shared test data (SHARED/vectors and SHARED/corpus) and from streams
// and files this library makes of the corpus.  Run before each campaign, so
// that no seed is kept in the tree.
//
//   fuzz_seeds SHARED OUT
//
// The first bytes of each seed are the target's settings, laid out as the
// target reads them (see the fuzz_*.cpp files).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plim.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Longer seeds are cut to this: the campaigns run with a length limit of
// this order, and a cut stream is a good start for an unfinished one.
constexpr std::size_t SEED_MAX = 8192;

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Writer {
 public:
  explicit Writer(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  void add(const Bytes& settings, const Bytes& data) {
    Bytes seed = settings;
    seed.insert(seed.end(), data.begin(),
                data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), SEED_MAX)));
    char name[32];
    std::snprintf(name, sizeof name, "seed-%05d", count_++);
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()),
               static_cast<std::streamsize>(seed.size()));
  }
  int count() const { return count_; }

 private:
  fs::path dir_;
  int count_ = 0;
};

// A stream of data from the library: raw or wrapped, with a full flush
// every flush_every bytes (0: none), so that seeds have sync points.
Bytes compress(const Bytes& data, int level, int window_bits, std::size_t flush_every = 0) {
  StreamRecord z{};
  deflateInit2(&z, level, METHOD_DEFLATED, window_bits, 8, STRATEGY_DEFAULT);
  Bytes out(data.size() * 2 + 1024);
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  std::size_t at = 0;
  do {
    const std::size_t n =
        flush_every == 0 ? data.size() - at : std::min(flush_every, data.size() - at);
    z.in_next = data.data() + at;
    z.in_left = static_cast<std::uint32_t>(n);
    at += n;
    deflate(&z, at == data.size() ? FLUSH_FINISH : FLUSH_FULL);
  } while (at < data.size());
  out.resize(z.out_total);
  deflateEnd(&z);
  return out;
}

// A gzip file of data, written through the library's own file layer.
Bytes gzipFile(const Bytes& data, const char* mode) {
  char path[] = "/tmp/plim-seed-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  CompressedFile* f = gzopen(path, mode);
  if (f == nullptr) return {};
  gzwrite(f, data.data(), static_cast<std::uint32_t>(data.size()));
  gzclose(f);
  Bytes file = readAll(path);
  fs::remove(path);
  return file;
}

Bytes slice(const Bytes& data, std::size_t n) {
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size())));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds SHARED OUT\n");
    return 2;
  }
  const fs::path shared = argv[1], out = argv[2];
  Writer inflate(out / "inflate"), gzip(out / "gzip_reader"), roundtrip(out / "roundtrip"),
      differential(out / "differential"), oneshot(out / "oneshot"), parallel(out / "parallel"),
      index(out / "index");

  std::vector<fs::path> vectors, corpus;
  if (fs::exists(shared / "vectors")) {
    for (const auto& e : fs::directory_iterator(shared / "vectors")) {
      if (e.is_regular_file()) vectors.push_back(e.path());
    }
  }
  if (fs::exists(shared / "corpus")) {
    for (const auto& e : fs::directory_iterator(shared / "corpus")) {
      if (e.is_regular_file() && e.path().filename() != "README.md") corpus.push_back(e.path());
    }
  }
  std::sort(vectors.begin(), vectors.end());
  std::sort(corpus.begin(), corpus.end());

  // Settings bytes: inflate {form, in seed, in max, out seed, out max,
  // reset}, form = window - 8 | 8 raw | 16 sync | 32 reset; differential
  // {window, in seed, in max, out seed, out max}; gzip reader {0, seed,
  // max}; one-shot {mode, choice, random, random}.  Piece bytes below 64
  // are 1 to 16 bytes; 0xA8 is 4096, 0xAA 65536.
  for (const auto& v : vectors) {
    const std::string name = v.filename().string();
    const Bytes b = readAll(v);
    if (name.ends_with(".rfc1951")) {
      inflate.add({0x0F, 1, 0xAA, 2, 0xAA, 0}, b);
      inflate.add({0x0F, 3, 0x03, 4, 0x00, 0}, b);
      inflate.add({0x3F, 5, 0xA8, 6, 0x06, 0x80}, b);
      differential.add({7, 1, 0xAA, 2, 0xAA}, b);
      differential.add({7, 3, 0x0C, 4, 0x02}, b);
    } else if (name.ends_with(".rfc1950")) {
      inflate.add({0x07, 1, 0xAA, 2, 0xAA, 0}, b);
      inflate.add({0x17, 7, 0x01, 8, 0xA8, 0}, b);
      oneshot.add({0, 0, 0, 0}, b);
      oneshot.add({0, 1, 0, 0}, b);
    } else if (name.ends_with(".gz")) {
      gzip.add({0, 1, 0xAA}, b);
      gzip.add({0, 2, 0x00}, b);
      gzip.add({0, 3, 0xA8}, b);
    }
  }

  for (const auto& c : corpus) {
    const Bytes whole = readAll(c);
    for (const std::size_t n : {std::size_t{300}, std::size_t{4000}}) {
      const Bytes data = slice(whole, n);
      for (const int level : {1, 6, 9}) {
        const Bytes raw = compress(data, level, -15), wrapped = compress(data, level, 15);
        inflate.add({0x0F, 9, 0x02, 10, 0x01, 0}, raw);
        inflate.add({0x07, 11, 0xA8, 12, 0x0F, 0}, wrapped);
        differential.add({7, 13, 0x07, 14, 0x03}, raw);
        oneshot.add({0, static_cast<unsigned char>(level), 0x55, 0}, wrapped);
      }
      // Full-flush points every 700 bytes, for the resynchronisation.
      inflate.add({0x1F, 15, 0x05, 16, 0x0A, 0}, compress(data, 6, -15, 700));
      inflate.add({0x17, 17, 0xA8, 18, 0xA8, 0}, compress(data, 6, 15, 700));
      // Small windows.
      inflate.add({0x08, 19, 0xAA, 20, 0xAA, 0}, compress(data, 9, -8));
      differential.add({0, 21, 0xAA, 22, 0xAA}, compress(data, 9, -8));
      differential.add({2, 23, 0xAA, 24, 0xAA}, compress(data, 9, -10));
      gzip.add({0, 25, 0x04}, gzipFile(data, "wb"));
      gzip.add({0, 26, 0xA8}, gzipFile(data, "wb1"));
      // Write mode {1, level, piece seed, piece max, flush seed, read seed,
      // read max}.
      gzip.add({1, 6, 27, 0xA6, 28, 29, 0x08}, data);
      gzip.add({1, 9, 30, 0x0F, 31, 32, 0xAA}, data);
      // Round trip {level, strategy, form, memory level, in seed, in max,
      // out seed, out max, flush seed, new level, new strategy, midway},
      // form = window - 8 | 8 raw | 16 dictionary | 32 params | 64 copy.
      roundtrip.add({6, 0, 0x07, 8, 1, 0xA8, 2, 0xA8, 3, 6, 0, 0}, data);
      roundtrip.add({1, 0, 0x2F, 8, 4, 0x0F, 5, 0x00, 6, 9, 1, 0x80}, data);
      roundtrip.add({9, 1, 0x40, 2, 7, 0xA6, 8, 0x03, 9, 0, 0, 0x40}, data);
      roundtrip.add({4, 2, 0x6A, 9, 10, 0x05, 11, 0x0A, 12, 3, 0, 0xC0}, data);
      Bytes with_dictionary = {0x20};  // dictionary length - 1, then the dictionary
      with_dictionary.insert(
          with_dictionary.end(), data.begin(),
          data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(33, data.size())));
      with_dictionary.insert(with_dictionary.end(), data.begin(), data.end());
      roundtrip.add({6, 0, 0x17, 8, 13, 0xA8, 14, 0xA8, 15, 6, 0, 0}, with_dictionary);
      // Parallel {format, workers, chunk, piece, whole}: format 0 raw, 1
      // wrapped, 2 gzip, 3 told apart; chunk 64 << n.
      parallel.add({0, 1, 0, 0xA8, 0}, compress(data, 6, -15));
      parallel.add({1, 2, 1, 0x10, 1}, compress(data, 9, 15));
      parallel.add({3, 0, 2, 0xAA, 1}, compress(data, 1, -15, 700));
      parallel.add({2, 3, 0, 0xA6, 0}, gzipFile(data, "wb"));
      oneshot.add({1, 0, 0, 0}, data);
      oneshot.add({1, 1, 0, 0}, data);
      oneshot.add({1, 3, 0x77, 0x01}, data);
    }
  }
  // Index {mode}: 1 edits the target's own index (none: the index as it
  // is), 3 edits it and makes its checksum right; 0 takes the bytes as
  // they are (here a gzip file, refused).
  index.add({1}, {});
  index.add({3}, {12, 0, 0x01});
  index.add({3}, {64, 0, 0x80, 100, 0, 0x02});
  if (!corpus.empty()) index.add({0}, gzipFile(slice(readAll(corpus[0]), 2000), "wb"));
  std::printf(
      "seeds: inflate %d, gzip_reader %d, roundtrip %d, differential %d, oneshot %d, parallel %d, "
      "index %d\n",
      inflate.count(), gzip.count(), roundtrip.count(), differential.count(), oneshot.count(),
      parallel.count(), index.count());
  return 0;
}
