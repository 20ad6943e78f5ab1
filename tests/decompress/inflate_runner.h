// Streams a whole compressed input through inflate with chosen input and
// output chunk sizes, as an application would: every call gets a freshly
// allocated input buffer holding exactly the next unconsumed bytes and a
// fresh output buffer, so a read before the input or a write past the
// output faults at once under the sanitizers.  Reusable by any test that
// needs "decode this and tell me what came out".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plim.h"
#include "test_support.h"

namespace plim_test {

struct InflateOptions {
  int window_bits = 15;                   // as for inflateInit2_ (negative: raw)
  std::size_t in_chunk = 0;               // input bytes per call; 0: everything at once
  std::size_t out_chunk = 0;              // output space per call; 0: a large buffer
  const Bytes* dictionary = nullptr;      // given when inflate asks for one
  AuditedAllocator* allocator = nullptr;  // hooks for the stream, else defaults
  // Random chunk sizes in [1, in_chunk] and [1, out_chunk], from this seed
  // (0: fixed sizes).
  std::uint64_t seed = 0;
  // Each call's input and output end exactly where an inaccessible page
  // begins (mmap + PROT_NONE), so any access past them faults at once,
  // with or without the sanitizers.
  bool guarded = false;
};

struct InflateResult {
  Bytes output;
  int status = STATUS_OK;      // the last status inflate returned (or init's)
  std::string message;         // the stream's message after the last call, "" for null
  std::uint32_t checksum = 0;  // the stream's checksum after the last call
  std::uint32_t in_total = 0;  // the stream's totals after the last call
  std::uint32_t out_total = 0;
  std::size_t consumed = 0;  // input bytes consumed (in_next's progress)
  int calls = 0;             // inflate calls made
};

// Decodes stream until inflate returns STATUS_STREAM_END or an error other
// than STATUS_BUFFER_ERROR, or until no further progress is possible (the
// input is used up): then status is the last status returned.  The stream
// is ended before returning.
InflateResult inflateAll(const Bytes& stream, const InflateOptions& options = {});

// This library's own raw (window_bits negative) or wrapped stream of data,
// at the given level with the default memory level and strategy.
Bytes compressedStream(const Bytes& data, int level, int window_bits);

// The same, shorter: fixed chunk sizes.
inline InflateResult inflateChunked(const Bytes& stream, int window_bits, std::size_t in_chunk,
                                    std::size_t out_chunk) {
  InflateOptions options;
  options.window_bits = window_bits;
  options.in_chunk = in_chunk;
  options.out_chunk = out_chunk;
  return inflateAll(stream, options);
}

}  // namespace plim_test
