// What the benchmark files share: the corpus in memory, a registry through
// which each file adds its benchmarks once the corpus is loaded,
// compression of a whole buffer in one call, and the corpus compressed once
// for the decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plim.h"

namespace plim_bench {

struct CorpusFile {
  std::string name;
  std::vector<unsigned char> data;
};

// The files of the corpus directory, sorted by name, then "(all)": every
// file end to end, so that each figure also has one total.
using Corpus = std::vector<CorpusFile>;

using Registration = void (*)(const Corpus& corpus);

// The corpus files one by one, without "(all)", and their total size: what
// the "(files)" checksum benchmarks run over, one call per file.
inline std::vector<const CorpusFile*> checksumFiles(const Corpus& corpus) {
  std::vector<const CorpusFile*> files;
  for (const CorpusFile& f : corpus) {
    if (f.name != "(all)") files.push_back(&f);
  }
  return files;
}

inline std::size_t checksumFilesBytes(const std::vector<const CorpusFile*>& files) {
  std::size_t n = 0;
  for (const CorpusFile* f : files) n += f->data.size();
  return n;
}

// A file of benchmarks declares one of these at namespace scope; main runs
// every registration after loading the corpus.
struct Registrar {
  explicit Registrar(Registration registration);
};

const std::vector<Registration>& registrations();

// The scaling benchmarks' input: the whole corpus repeated to at least
// SCALING_INPUT_MIN bytes (built once), and the cores the process may use.
inline constexpr std::size_t SCALING_INPUT_MIN = std::size_t{64} << 20;
const std::vector<unsigned char>& scalingInput(const Corpus& corpus);
unsigned scalingCores();

// Decompression on threads: gzip files of the corpus repeated to at least
// DECODE_SCALING_INPUT_MIN bytes, written by plim and by the peers.  A
// writer compresses the whole input to one gzip member at its level; the
// peers register theirs at start-up (peers/), plim's is always there.  The
// files are made on first use and kept in the build tree (PLIM_BENCH_CACHE),
// so that the slow writers run once.
inline constexpr std::size_t DECODE_SCALING_INPUT_MIN = std::size_t{256} << 20;
using GzipWriter = std::vector<unsigned char> (*)(const std::vector<unsigned char>& input,
                                                  int level);
struct ScalingWriter {
  std::string name;  // "plim -6", "libdeflate -12", ...
  GzipWriter write;
  int level;
};
std::vector<ScalingWriter>& scalingWriters();
struct WriterRegistrar {
  WriterRegistrar(const char* name, GzipWriter write, int level);
};
// The input, and writer i's file of it.
const std::vector<unsigned char>& decodeScalingInput(const Corpus& corpus);
const std::vector<unsigned char>& decodeScalingFile(const Corpus& corpus, std::size_t writer);
// A writer's name as a benchmark name part: "plim-6".
std::string writerKey(const std::string& name);

// Output room that one deflate call needs for n bytes of any content.
inline std::size_t deflateRoom(std::size_t n) {
  return n + n / 8 + 1024;
}

// One whole stream in one deflate call into out, which must already have
// deflateRoom(data.size()) bytes; returns the compressed size, 0 on failure.
// window_bits as for deflateInit2: 15 for the wrapped format, -15 for raw.
inline std::size_t deflateOnce(const std::vector<unsigned char>& data, int level,
                               std::vector<unsigned char>& out, int window_bits = 15) {
  StreamRecord stream{};
  if (deflateInit2(&stream, level, METHOD_DEFLATED, window_bits, 8, STRATEGY_DEFAULT) !=
      STATUS_OK) {
    return 0;
  }
  stream.in_next = data.data();
  stream.in_left = static_cast<std::uint32_t>(data.size());
  stream.out_next = out.data();
  stream.out_left = static_cast<std::uint32_t>(out.size());
  const int status = deflate(&stream, FLUSH_FINISH);
  const std::size_t size = stream.out_total;
  deflateEnd(&stream);
  return status == STATUS_STREAM_END ? size : 0;
}

// A corpus file as a raw stream, as plim's deflate writes it at level 6.
struct CompressedFile {
  std::string name;
  std::vector<unsigned char> stream;
  std::size_t original_size;
};

// What a decoder benchmark decodes in one iteration: one file, or every
// file of the corpus, one stream after the other ("(all)").
struct DecodeSet {
  std::string name;
  std::vector<CompressedFile> files;
  std::size_t original_size;  // of all files together
  std::size_t largest;        // the largest original size of one file
};

// Built on first use and kept until exit; every decoder benchmark, plim's
// and the peers', decodes these same streams.
const std::vector<DecodeSet>& decodeSets(const Corpus& corpus);

}  // namespace plim_bench
