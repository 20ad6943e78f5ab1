// The peers, timed beside plim on the same data: libdeflate (checksums,
// whole-buffer compression and decompression) and ISA-L (CRC-32 and its
// streaming decompressor).  Built only with PLIM_BENCH_PEERS, which
// tools/bench.sh turns on; the library and its tests never link them.
//
// Names mirror plim's own benchmarks with the peer in front
// ("libdeflate/inflate/whole/(all)" beside "inflate/whole/(all)"), so that
// bench/bench_report.py can put each pair side by side.
#include <benchmark/benchmark.h>
#include <isa-l.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_corpus.h"

namespace plim_bench {
namespace {

using Bytes = std::vector<unsigned char>;

// Iterations are final only after the timed loop, so callers call this last. The callers that
// decode pass the uncompressed size, which keeps compression and decompression rates on one scale.
void setBytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

// Each iteration is an independent checksum from the CRC's starting value 0. DoNotOptimize keeps
// the otherwise unused result from being dropped.
void libdeflateCrc32(benchmark::State& state, const CorpusFile* file) {
  for (auto _ : state)
    benchmark::DoNotOptimize(libdeflate_crc32(0, file->data.data(), file->data.size()));
  setBytes(state, file->data.size());
}

// Adler-32 starts from 1, not 0 as the CRCs do, since 1 is its value for empty input.
void libdeflateAdler32(benchmark::State& state, const CorpusFile* file) {
  for (auto _ : state)
    benchmark::DoNotOptimize(libdeflate_adler32(1, file->data.data(), file->data.size()));
  setBytes(state, file->data.size());
}

// ISA-L's variant for the gzip polynomial in reflected bit order, so it computes the same CRC-32
// as libdeflate_crc32 from the same seed 0.
void isalCrc32(benchmark::State& state, const CorpusFile* file) {
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32_gzip_refl(0, file->data.data(), file->data.size()));
  setBytes(state, file->data.size());
}

// The same over each corpus file in a call of its own, as "(files)".
template <typename Checksum>
void peerChecksumFiles(benchmark::State& state, const Corpus* corpus, Checksum checksum) {
  // The list is built before the loop, so choosing the files is not timed. One iteration covers
  // the whole list, and the byte count is for the list too.
  const auto files = checksumFiles(*corpus);
  for (auto _ : state) {
    for (const CorpusFile* f : files) benchmark::DoNotOptimize(checksum(f->data));
  }
  setBytes(state, checksumFilesBytes(files));
}

// Times raw DEFLATE, without header or trailer. The compressor and the output buffer are made once
// outside the loop, so allocation does not count.
void libdeflateCompress(benchmark::State& state, const CorpusFile* file, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) {
    state.SkipWithError("no compressor");
    return;
  }
  // The bound is the worst case for this compressor and input size, so the call in the loop cannot
  // run out of room.
  Bytes out(libdeflate_deflate_compress_bound(c, file->data.size()));
  // Lives outside the loop so that the last iteration's size is still there for the ratio.
  std::size_t size = 0;
  for (auto _ : state) {
    size = libdeflate_deflate_compress(c, file->data.data(), file->data.size(), out.data(),
                                       out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  setBytes(state, file->data.size());
  // Compressed over original size, so smaller is better: 1000 bytes packed into 400 give 0.4. An
  // empty file divides by 1 instead of 0.
  state.counters["ratio"] =
      static_cast<double>(size) / static_cast<double>(file->data.empty() ? 1 : file->data.size());
}

// The scaling benchmarks' large input at one level, on one thread: the
// library has no multi-threaded mode.  (ISA-L's levels stop short of 6 and
// 9, so it has no figure here.)
void libdeflateScaling(benchmark::State& state, const Corpus* corpus, int level) {
  // scalingInput builds its buffer on the first call and returns the same one afterwards. Fetching
  // it here keeps that work out of the timing.
  const std::vector<unsigned char>& input = scalingInput(*corpus);
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) {
    state.SkipWithError("no compressor");
    return;
  }
  Bytes out(libdeflate_deflate_compress_bound(c, input.size()));
  std::size_t size = 0;
  for (auto _ : state) {
    size = libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(input.size());
  state.counters["threads"] = 1;
  // The cores the process may run on, not the cores used; this benchmark runs on one thread
  // whatever the figure.
  state.counters["cores"] = scalingCores();
}

void libdeflateInflate(benchmark::State& state, const DecodeSet* set) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Room for the largest file, reused for every stream. The extra byte keeps the buffer from being
  // empty, and lets a stream that decodes one byte too long show up as a wrong n.
  Bytes out(set->largest + 1);
  for (auto _ : state) {
    for (const auto& c : set->files) {
      std::size_t n = 0;
      // The streams are raw DEFLATE, as decodeSets makes them with window bits -15. Because &n is
      // passed, libdeflate accepts output shorter than the buffer, so n must be compared with the
      // original size as well.
      if (libdeflate_deflate_decompress(d, c.stream.data(), c.stream.size(), out.data(), out.size(),
                                        &n) != LIBDEFLATE_SUCCESS ||
          n != c.original_size) {
        state.SkipWithError(("decoding failed: " + c.name).c_str());
        libdeflate_free_decompressor(d);
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  libdeflate_free_decompressor(d);
  setBytes(state, set->original_size);
}

// chunk 0: the whole stream and all the output room in one call.
bool isalDecodeOnce(inflate_state& z, const CompressedFile& c, Bytes& out, std::size_t chunk) {
  // Init clears what the previous stream left, so one state serves many streams. It also resets
  // crc_flag, so the raw format has to be set after it.
  isal_inflate_init(&z);
  z.crc_flag = ISAL_DEFLATE;
  // With chunk 16384, a 40000-byte stream is offered as 16384, 16384 and 7232 bytes, if each piece
  // is used up. With chunk 0 the step is all 40000.
  const std::size_t step = chunk == 0 ? c.stream.size() : chunk;
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  // The decoder's state ends the loop, not the end of the input: it can have taken every input
  // byte and still have output to deliver.
  while (z.block_state != ISAL_BLOCK_FINISH) {
    const std::size_t in_n = std::min(step, c.stream.size() - in_pos);
    const std::size_t out_n =
        chunk == 0 ? out.size() - out_pos : std::min(chunk, out.size() - out_pos);
    z.next_in = const_cast<unsigned char*>(c.stream.data() + in_pos);
    z.avail_in = static_cast<std::uint32_t>(in_n);
    z.next_out = out.data() + out_pos;
    z.avail_out = static_cast<std::uint32_t>(out_n);
    if (isal_inflate(&z) != ISAL_DECOMP_OK) return false;
    // The avail fields now hold what is left, so the differences are what this call used and made.
    // Unused input is offered again on the next turn.
    const std::size_t used = in_n - z.avail_in;
    const std::size_t made = out_n - z.avail_out;
    // A truncated stream ends up offering no input and making no output, which would loop for
    // ever. A call that only reaches the finished state is not a failure, hence the last test.
    if (used == 0 && made == 0 && z.block_state != ISAL_BLOCK_FINISH) return false;
    in_pos += used;
    out_pos += made;
  }
  return out_pos == c.original_size;
}

// The state and buffer are shared by all streams and iterations. Both free themselves, so the
// early return needs no cleanup.
void isalInflate(benchmark::State& state, const DecodeSet* set, std::size_t chunk) {
  inflate_state z{};
  Bytes out(set->largest + 1);
  for (auto _ : state) {
    for (const auto& c : set->files) {
      if (!isalDecodeOnce(z, c, out, chunk)) {
        state.SkipWithError(("decoding failed: " + c.name).c_str());
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  setBytes(state, set->original_size);
}

// The decode-scaling files the peers write: one gzip member of the whole
// input at a level.
std::vector<unsigned char> libdeflateWriter(const std::vector<unsigned char>& input, int level) {
  // An empty result reports that the writer failed. The gzip bound used below includes the header
  // and trailer, and the buffer is then cut to the size written.
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) return {};
  Bytes out(libdeflate_gzip_compress_bound(c, input.size()));
  const std::size_t n =
      libdeflate_gzip_compress(c, input.data(), input.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

std::vector<unsigned char> isalWriter(const std::vector<unsigned char>& input, int level) {
  isal_zstream z;
  isal_deflate_init(&z);
  // ISA-L's levels above 0 work in memory the caller supplies, sized by level. It must stay alive
  // until the last isal_deflate call.
  Bytes level_buffer(level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
  z.level = static_cast<std::uint32_t>(level);
  z.level_buf = level_buffer.data();
  z.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
  z.gzip_flag = IGZIP_GZIP;
  z.end_of_stream = 1;
  z.flush = NO_FLUSH;
  // A first guess, not a bound: 8000 input bytes give 8000 + 1000 + 1024 = 10024. The loop doubles
  // the buffer when it fills.
  Bytes out(input.size() + input.size() / 8 + 1024);
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  for (;;) {
    // The avail fields are 32 bits wide, so input and output are offered in pieces of at most 1
    // GiB.
    const std::size_t in_n = std::min<std::size_t>(input.size() - in_pos, 1u << 30);
    const std::size_t out_n = std::min<std::size_t>(out.size() - out_pos, 1u << 30);
    z.next_in = const_cast<unsigned char*>(input.data() + in_pos);
    z.avail_in = static_cast<std::uint32_t>(in_n);
    // Set only when this piece reaches the end of the input. For 2.5 GiB taken in full pieces,
    // that is the third piece, of 0.5 GiB.
    z.end_of_stream = in_pos + in_n == input.size() ? 1 : 0;
    // Computed afresh on each turn, because the resize below may move the buffer.
    z.next_out = out.data() + out_pos;
    z.avail_out = static_cast<std::uint32_t>(out_n);
    if (isal_deflate(&z) != COMP_OK) return {};
    in_pos += in_n - z.avail_in;
    out_pos += out_n - z.avail_out;
    // Used-up input is not enough to stop: compressed data or the gzip trailer may still wait for
    // output room.
    if (z.internal_state.state == ZSTATE_END) break;
    if (out_pos == out.size()) out.resize(out.size() * 2);
  }
  out.resize(out_pos);
  return out;
}

// These constructors run before main, so they come before registerPeers walks scalingWriters().
const WriterRegistrar libdeflate6("libdeflate -6", libdeflateWriter, 6);
const WriterRegistrar libdeflate12("libdeflate -12", libdeflateWriter, 12);
const WriterRegistrar isal1("ISA-L -1", isalWriter, 1);
const WriterRegistrar isal3("ISA-L -3", isalWriter, 3);

// The peers' decoders of those files, on one thread: libdeflate's whole
// buffer, ISA-L's streaming one given it all at once.
void libdeflateDecodeScaling(benchmark::State& state, const Corpus* corpus, std::size_t writer) {
  const std::vector<unsigned char>& input = decodeScalingInput(*corpus);
  const std::vector<unsigned char>& file = decodeScalingFile(*corpus, writer);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Exactly the expected size: a longer result fails for lack of room, and a shorter one is caught
  // by comparing n.
  Bytes out(input.size());
  for (auto _ : state) {
    std::size_t n = 0;
    if (libdeflate_gzip_decompress(d, file.data(), file.size(), out.data(), out.size(), &n) !=
            LIBDEFLATE_SUCCESS ||
        n != input.size()) {
      state.SkipWithError("decoding failed");
      // Leaves the loop rather than the function, so that the decompressor is still freed below.
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  setBytes(state, input.size());
  state.counters["threads"] = 1;
  state.counters["cores"] = scalingCores();
}

void isalDecodeScaling(benchmark::State& state, const Corpus* corpus, std::size_t writer) {
  const std::vector<unsigned char>& input = decodeScalingInput(*corpus);
  const std::vector<unsigned char>& file = decodeScalingFile(*corpus, writer);
  // The spare byte keeps output room above zero once the whole input has come out, while the
  // decoder still has the gzip trailer to read.
  Bytes out(input.size() + 1);
  inflate_state z{};
  for (auto _ : state) {
    isal_inflate_init(&z);
    // Makes the decoder read the gzip header and trailer around the data. It follows init, which
    // resets the flag.
    z.crc_flag = ISAL_GZIP;
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    while (z.block_state != ISAL_BLOCK_FINISH) {
      const std::size_t in_n = std::min<std::size_t>(file.size() - in_pos, 1u << 30);
      const std::size_t out_n = std::min<std::size_t>(out.size() - out_pos, 1u << 30);
      z.next_in = const_cast<unsigned char*>(file.data() + in_pos);
      z.avail_in = static_cast<std::uint32_t>(in_n);
      z.next_out = out.data() + out_pos;
      z.avail_out = static_cast<std::uint32_t>(out_n);
      if (isal_inflate(&z) != ISAL_DECOMP_OK) break;
      const std::size_t used = in_n - z.avail_in;
      const std::size_t made = out_n - z.avail_out;
      // No progress means the file cannot be finished. The finished state needs no exception here,
      // since the loop would end on it anyway.
      if (used == 0 && made == 0) break;
      in_pos += used;
      out_pos += made;
    }
    if (out_pos != input.size()) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, input.size());
  state.counters["threads"] = 1;
  state.counters["cores"] = scalingCores();
}

// Called from main before the benchmarks run. They keep pointers into the corpus, so it must
// outlive them; main holds it in a static.
void registerPeers(const Corpus& corpus) {
  for (std::size_t w = 0; w < scalingWriters().size(); ++w) {
    // The index w, not the key, selects the file to decode; the key only goes into the benchmark's
    // name. Both peers decode each writer's file.
    const std::string key = writerKey(scalingWriters()[w].name);
    benchmark::RegisterBenchmark(("libdeflate/decode-scaling/" + key + "/threads:1").c_str(),
                                 libdeflateDecodeScaling, &corpus, w)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("isal/decode-scaling/" + key + "/threads:1").c_str(),
                                 isalDecodeScaling, &corpus, w)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  // loadCorpus appends the concatenation "(all)" after sorting, so it is the last entry. back()
  // needs a corpus that is not empty, which main checks first.
  const CorpusFile* all = &corpus.back();
  benchmark::RegisterBenchmark("libdeflate/crc32/(all)", libdeflateCrc32, all);
  benchmark::RegisterBenchmark("isal/crc32/(all)", isalCrc32, all);
  benchmark::RegisterBenchmark("libdeflate/adler32/(all)", libdeflateAdler32, all);
  benchmark::RegisterBenchmark("libdeflate/crc32/(files)", [&corpus](benchmark::State& state) {
    peerChecksumFiles(state, &corpus,
                      [](const Bytes& d) { return libdeflate_crc32(0, d.data(), d.size()); });
  });
  benchmark::RegisterBenchmark("isal/crc32/(files)", [&corpus](benchmark::State& state) {
    peerChecksumFiles(state, &corpus,
                      [](const Bytes& d) { return crc32_gzip_refl(0, d.data(), d.size()); });
  });
  benchmark::RegisterBenchmark("libdeflate/adler32/(files)", [&corpus](benchmark::State& state) {
    peerChecksumFiles(state, &corpus,
                      [](const Bytes& d) { return libdeflate_adler32(1, d.data(), d.size()); });
  });
  // The levels that scaling_bench.cpp uses, with the same name endings, so each row has a partner
  // at one thread.
  for (int level : {6, 9}) {
    benchmark::RegisterBenchmark(
        ("libdeflate/scaling/L" + std::to_string(level) + "/threads:1").c_str(), libdeflateScaling,
        &corpus, level)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  for (int level : {1, 6, 9}) {
    // By reference, because &file is kept until the benchmark runs. The corpus includes "(all)",
    // so that gets a row as well.
    for (const CorpusFile& file : corpus) {
      const std::string name = "libdeflate/deflate/L" + std::to_string(level) + "/" + file.name;
      benchmark::RegisterBenchmark(name.c_str(), libdeflateCompress, &file, level)
          ->Unit(benchmark::kMillisecond);
    }
  }
  // decodeSets returns a function-local static, so &set stays valid after this function returns.
  for (const auto& set : decodeSets(corpus)) {
    benchmark::RegisterBenchmark(("libdeflate/inflate/whole/" + set.name).c_str(),
                                 libdeflateInflate, &set);
    benchmark::RegisterBenchmark(("isal/inflate/whole/" + set.name).c_str(), isalInflate, &set,
                                 std::size_t{0});
    // 16384 limits both the input and the output of each call, so a large file takes many calls.
    benchmark::RegisterBenchmark(("isal/inflate/16KiB/" + set.name).c_str(), isalInflate, &set,
                                 std::size_t{16384});
  }
}

// The constructor adds registerPeers to a list that main walks later. The list is a function-local
// static, so the order in which files are initialised does not matter.
const Registrar registrar(registerPeers);

}  // namespace
}  // namespace plim_bench
