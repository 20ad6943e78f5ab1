// The parallel compressor with the chosen format around its raw data: the
// header first, the checksum of the input as it comes, the trailer last,
// all of it handed to one sink.  What the one-call functions and the
// compressing streams use when their options ask for threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "common/outcome.h"
#include "parallel/parallel_deflate.h"
#include "plim.hpp"

namespace plim {

// The most workers a stream gets, whatever the options ask.
inline constexpr unsigned THREADS_MAX = 256;

// Whether options are valid for compression (compressor.cpp).
Outcome compressOptionsCheck(const compress_options& options) noexcept;

// The threads options ask for, 0 resolved to the process's cores (with a
// pool: to its size, and at most its size).
unsigned requestedThreads(const compress_options& options) noexcept;
unsigned poolThreads(unsigned threads, const worker_pool* pool) noexcept;

// The workers a stream of these options gets: 1 when the level does not
// share out its parse (0 and 1-3, which run on the calling thread).
unsigned parallelWorkers(const compress_options& options) noexcept;

// Level 0 in one call on threads: the whole stream (header, stored blocks,
// trailer) is storedMemberSize() bytes, and storedMember() writes it, its
// blocks copied by `threads` threads.  Options must have been checked.
std::uint64_t storedMemberSize(const compress_options& options, std::size_t input_size) noexcept;
void storedMember(const compress_options& options, std::span<const std::byte> input,
                  unsigned char* out, unsigned threads) noexcept;

struct ParallelMember {
  ParallelDeflate* engine = nullptr;
  ParallelSink out{};
  format container = format::gzip;
  std::uint32_t check = 0;  // CRC-32 (gzip) or Adler-32 (wrapped) of the input
  std::uint64_t size = 0;
  bool finished = false;  // the data is all out; the trailer follows
};

// Starts the engine with `workers` threads (0: one engine on the calling
// thread, for any level) and writes the header.  Options
// must have been checked.  Throws plim::error, or what the sink throws.
void memberOpen(ParallelMember& m, const compress_options& options, unsigned workers,
                ParallelSink out);
// whole: the input is all the rest and stays in place until memberFinish
// returns (see parallelWriteWhole).
void memberWrite(ParallelMember& m, std::span<const std::byte> input, bool whole = false);
// An explicit flush (partial, sync or full) of everything so far.
void memberFlush(ParallelMember& m, flush mode);
// Hands out what is compressed so far.
void memberPoll(ParallelMember& m);
// The rest of the data and the trailer.
void memberFinish(ParallelMember& m);
// Stops the workers and releases everything.
void memberClose(ParallelMember& m) noexcept;

// The outcome of a failure thrown by the functions above, with a static
// text: what the std::nothrow overloads report.
Outcome memberFailure(std::exception_ptr failure) noexcept;

}  // namespace plim
