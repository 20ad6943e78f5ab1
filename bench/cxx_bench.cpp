// The C++ interface beside the C calls that do the same work, over the
// whole corpus, so that its overhead shows as the ratio of two figures of
// one run:
//
//   c/compress/L<k>      deflateInit2, one deflate FLUSH_FINISH into a buffer
//                        allocated once, deflateEnd: per file, wrapped
//   cxx/compress/L<k>    plim::compress(file, {.format = wrapped}), a new vector
//   c/decompress         inflateInit, one inflate into a buffer allocated
//                        once, inflateEnd: per stream (the size is known)
//   cxx/decompress_into  plim::decompress_into(stream, that buffer)
//   c/decompress/grown   the size not known: inflate into malloc(4n), and
//                        realloc by half again whenever it is full
//   cxx/decompress       plim::decompress(stream), a new vector each
//   c/gzwrite/L<k>       gzopen("/dev/null"), gzwrite of 64 KiB pieces, gzclose
//   cxx/ostream/L<k>     plim::compress_ostream("/dev/null"), the same writes
//   c/gzread             gzopen of a gzip file, gzread of 64 KiB pieces
//   cxx/istream          plim::decompress_istream of it, the same reads
//
// bytes/s counts the uncompressed data throughout; cxx_report.py turns a
// run into the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "plim.h"
#include "plim.hpp"

namespace plim_bench {
namespace {

using Bytes = std::vector<unsigned char>;

// Both sides of each streaming pair move data in pieces of this size, so they make comparable
// calls. The last piece of a file may be shorter: 150,000 bytes are written as 65,536, 65,536 and
// 18,928.
constexpr std::size_t kPiece = 64 * 1024;

// Filled once by registerCxx and only read by the benchmarks. files points into the corpus, which
// must outlive the run, and wrapped holds its streams in the same order as files.
struct Sets {
  std::vector<const CorpusFile*> files;
  std::vector<Bytes> wrapped;  // each file at level 6
  // Sum of the sizes in files, so without "(all)"; each benchmark here handles this many
  // uncompressed bytes per iteration.
  std::size_t original = 0;
  // Sizes the output buffers that are allocated once and reused for every file.
  std::size_t largest = 0;
  std::string gzip_path;  // the whole corpus as one gzip file
};

// Call it after the timing loop, when the iteration count is final; bytes is what one iteration
// handled, here one pass over all files.
void finish(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

// The buffer is allocated outside the timed loop with room for the largest file, so every file
// fits in a single deflate call.
void benchCCompress(benchmark::State& state, const Sets* sets, int level) {
  Bytes out(deflateRoom(sets->largest));
  for (auto _ : state) {
    for (const CorpusFile* f : sets->files) {
      StreamRecord s{};
      deflateInit2(&s, level, METHOD_DEFLATED, 15, 8, STRATEGY_DEFAULT);
      s.in_next = f->data.data();
      s.in_left = static_cast<std::uint32_t>(f->data.size());
      s.out_next = out.data();
      s.out_left = static_cast<std::uint32_t>(out.size());
      // With all the input and enough room given, FLUSH_FINISH has to end the stream in this call;
      // even STATUS_OK would mean that output is still pending.
      if (deflate(&s, FLUSH_FINISH) != STATUS_STREAM_END) state.SkipWithError("deflate failed");
      deflateEnd(&s);
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state, sets->original);
}

void benchCxxCompress(benchmark::State& state, const Sets* sets, int level) {
  for (auto _ : state) {
    for (const CorpusFile* f : sets->files) {
      // The vector is created and freed inside the loop, so its allocation counts towards the
      // time, unlike the buffer reused in benchCCompress.
      std::vector<std::byte> out =
          plim::compress(f->data, {.format = plim::format::wrapped, .level = level});
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state, sets->original);
}

void benchCDecompress(benchmark::State& state, const Sets* sets) {
  // The extra byte keeps the buffer non-empty even if every file is empty, and leaves a byte spare
  // on the largest one.
  Bytes out(sets->largest + 1);
  for (auto _ : state) {
    for (const Bytes& stream : sets->wrapped) {
      StreamRecord s{};
      inflateInit(&s);
      s.in_next = stream.data();
      s.in_left = static_cast<std::uint32_t>(stream.size());
      s.out_next = out.data();
      s.out_left = static_cast<std::uint32_t>(out.size());
      if (inflate(&s, FLUSH_NONE) != STATUS_STREAM_END) state.SkipWithError("inflate failed");
      inflateEnd(&s);
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state, sets->original);
}

// Same buffer size as benchCDecompress and also allocated before timing, so the pair differs in
// the interface and not in memory handling.
void benchCxxDecompressInto(benchmark::State& state, const Sets* sets) {
  std::vector<std::byte> out(sets->largest + 1);
  for (auto _ : state) {
    for (const Bytes& stream : sets->wrapped) {
      benchmark::DoNotOptimize(plim::decompress_into(stream, out));
    }
  }
  finish(state, sets->original);
}

// What a C program does that does not know the size.
void benchCDecompressGrown(benchmark::State& state, const Sets* sets) {
  for (auto _ : state) {
    for (const Bytes& stream : sets->wrapped) {
      // The first guess is four times the compressed size, and 64 more so that a tiny stream still
      // gets some room. A stream of 1,000 bytes starts at 4,064 and grows to 6,096, then 9,144.
      std::size_t capacity = 4 * stream.size() + 64;
      auto* out = static_cast<unsigned char*>(std::malloc(capacity));
      StreamRecord s{};
      inflateInit(&s);
      s.in_next = stream.data();
      s.in_left = static_cast<std::uint32_t>(stream.size());
      int status;
      for (;;) {
        // The write position is worked out afresh each round, because realloc may have moved the
        // block. out_total runs on across calls, so output continues where the last call stopped.
        s.out_next = out + s.out_total;
        s.out_left = static_cast<std::uint32_t>(capacity - s.out_total);
        status = inflate(&s, FLUSH_NONE);
        // Growing helps only if inflate was content but filled the buffer. With room left over it
        // has used up the input, and a larger buffer would change nothing.
        if (status != STATUS_OK || s.out_left != 0) break;
        capacity += capacity / 2;
        out = static_cast<unsigned char*>(std::realloc(out, capacity));
      }
      // The loop can also leave with STATUS_OK, when the input ran out before the stream ended;
      // that counts as a failure too.
      if (status != STATUS_STREAM_END) state.SkipWithError("inflate failed");
      inflateEnd(&s);
      benchmark::DoNotOptimize(out);
      std::free(out);
    }
  }
  finish(state, sets->original);
}

// The counterpart of benchCDecompressGrown: the size is not passed in, and each result is a vector
// allocated and freed within the timing.
void benchCxxDecompress(benchmark::State& state, const Sets* sets) {
  for (auto _ : state) {
    for (const Bytes& stream : sets->wrapped) {
      std::vector<std::byte> out = plim::decompress(stream);
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state, sets->original);
}

void benchCGzwrite(benchmark::State& state, const Sets* sets, int level) {
  // The level is appended as a digit to the open mode, so level 6 gives "wb6".
  const std::string mode = "wb" + std::to_string(level);
  for (auto _ : state) {
    ::CompressedFile* file = gzopen("/dev/null", mode.c_str());
    for (const CorpusFile* f : sets->files) {
      for (std::size_t pos = 0; pos < f->data.size(); pos += kPiece) {
        const std::size_t n = std::min(kPiece, f->data.size() - pos);
        gzwrite(file, f->data.data() + pos, static_cast<std::uint32_t>(n));
      }
    }
    // Closing is timed along with the writes, as out.close() is in benchCxxOstream.
    if (gzclose(file) != STATUS_OK) state.SkipWithError("gzclose failed");
  }
  finish(state, sets->original);
}

void benchCxxOstream(benchmark::State& state, const Sets* sets, int level) {
  for (auto _ : state) {
    // Built anew in each iteration, as benchCGzwrite calls gzopen in each, so both figures include
    // the set-up of a stream.
    plim::compress_ostream out(std::filesystem::path("/dev/null"), {.level = level});
    for (const CorpusFile* f : sets->files) {
      const auto* bytes = reinterpret_cast<const char*>(f->data.data());
      for (std::size_t pos = 0; pos < f->data.size(); pos += kPiece) {
        const std::size_t n = std::min(kPiece, f->data.size() - pos);
        out.write(bytes + pos, static_cast<std::streamsize>(n));
      }
    }
    out.close();
  }
  finish(state, sets->original);
}

void benchCGzread(benchmark::State& state, const Sets* sets) {
  Bytes buffer(kPiece);
  for (auto _ : state) {
    ::CompressedFile* file = gzopen(sets->gzip_path.c_str(), "rb");
    std::size_t total = 0;
    // Zero and negative results both end the loop; the total compared below tells a complete read
    // from one that stopped early.
    for (int n; (n = gzread(file, buffer.data(), kPiece)) > 0;)
      total += static_cast<std::size_t>(n);
    gzclose(file);
    if (total != sets->original) state.SkipWithError("gzread came short");
  }
  finish(state, sets->original);
}

void benchCxxIstream(benchmark::State& state, const Sets* sets) {
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    plim::decompress_istream in(std::filesystem::path(sets->gzip_path));
    std::size_t total = 0;
    // A read that gets less than a full piece fails the stream but still delivers bytes, which
    // gcount keeps in the total. For 150,000 bytes two reads succeed, a third fails with 18,928
    // counted, and a fourth gets nothing and ends the loop.
    while (in.read(buffer.data(), kPiece) || in.gcount() > 0) {
      total += static_cast<std::size_t>(in.gcount());
    }
    if (total != sets->original || in.bad()) state.SkipWithError("the istream came short");
  }
  finish(state, sets->original);
}

void registerCxx(const Corpus& corpus) {
  // Static, because the benchmarks keep its address and run after this function has returned. A
  // second call would append every file again.
  static Sets sets;
  for (const CorpusFile& f : corpus) {
    // "(all)" repeats the other files end to end; keeping it would double the totals.
    if (f.name == "(all)") continue;
    sets.files.push_back(&f);
    sets.original += f.data.size();
    sets.largest = std::max(sets.largest, f.data.size());
    Bytes stream(deflateRoom(f.data.size()));
    // deflateOnce needs the full room beforehand and returns the size used, to which the vector is
    // then cut.
    stream.resize(deflateOnce(f.data, 6, stream));
    sets.wrapped.push_back(std::move(stream));
  }
  sets.gzip_path = (std::filesystem::temp_directory_path() / "plim_cxx_bench.gz").string();
  {
    // All files go into one stream, so reading it back must give exactly sets.original bytes. It
    // is closed here, before any benchmark opens the file.
    plim::compress_ostream out(std::filesystem::path(sets.gzip_path));
    for (const CorpusFile* f : sets.files) {
      out.write(reinterpret_cast<const char*>(f->data.data()),
                static_cast<std::streamsize>(f->data.size()));
    }
    out.close();
  }
  // sets was constructed before this handler was registered, so at exit the handler runs first and
  // the path is still there to use.
  std::atexit([] { std::filesystem::remove(sets.gzip_path); });

  for (int level : {1, 6}) {
    const std::string l = "/L" + std::to_string(level);
    benchmark::RegisterBenchmark(("c/compress" + l).c_str(), benchCCompress, &sets, level);
    benchmark::RegisterBenchmark(("cxx/compress" + l).c_str(), benchCxxCompress, &sets, level);
  }
  benchmark::RegisterBenchmark("c/decompress", benchCDecompress, &sets);
  benchmark::RegisterBenchmark("cxx/decompress_into", benchCxxDecompressInto, &sets);
  benchmark::RegisterBenchmark("c/decompress/grown", benchCDecompressGrown, &sets);
  benchmark::RegisterBenchmark("cxx/decompress", benchCxxDecompress, &sets);
  for (int level : {1, 6}) {
    const std::string l = "/L" + std::to_string(level);
    benchmark::RegisterBenchmark(("c/gzwrite" + l).c_str(), benchCGzwrite, &sets, level);
    benchmark::RegisterBenchmark(("cxx/ostream" + l).c_str(), benchCxxOstream, &sets, level);
  }
  benchmark::RegisterBenchmark("c/gzread", benchCGzread, &sets);
  benchmark::RegisterBenchmark("cxx/istream", benchCxxIstream, &sets);
}

// Constructing this at program start only records registerCxx; the preparation in it runs when
// main goes through the registrations.
const Registrar registrar(registerCxx);

}  // namespace
}  // namespace plim_bench
