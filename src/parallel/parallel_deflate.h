// Compression of one stream on many threads, writing exactly the raw
// DEFLATE data that one deflate() call with FLUSH_FINISH over the whole
// input writes with the same settings (levels 4-9; with no workers, any
// level).
//
// The input is cut into segments.  A worker parses each segment apart from
// a guessed parse state, over chains it builds from the window's reach
// before the segment (every match search comes out as the one-call
// engine's, see engine_image.h), and goes on a little into the next
// segment.  The calling thread stitches: the true parse is the first
// segment's; where it and the next segment's parse reach the same state
// (both just ended a match at the same position) the next segment's parse
// is the true one from there on.  Where they do not meet within the
// overlap, the true parse goes on into the segment until they meet, and
// the segment is parsed again whole only when they do not meet soon.  The
// stitching thread splits the true symbols into blocks exactly as the
// engine's tally does, from sums the workers keep along their symbols, so
// that it looks at a few symbols per block, not every one; workers count
// each block's symbols, build its codes and write its bits, and the
// stitching thread joins the blocks at their bit offsets.  The last part
// of the input (less than two windows), where searches read past the valid
// input, is compressed by an engine set up as the one-call engine stands
// there.
//
// Memory: everything comes from the hooks, on the calling thread only
// (workers never call them), and is bounded by the thread count, not the
// input: see parallelMemory().  The workers and their memory are set up
// only when the first segment is cut, once the input has reached a
// segment, its overlap and two windows: a shorter input goes to the one
// engine alone, as without workers, so that a small stream costs no
// threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plim.hpp"

namespace plim::detail {
class worker_pool_core;
}

namespace plim {

struct ParallelSettings {
  int level = 6;  // 4..9
  int strategy = 0;
  int window_bits = 15;
  int memory_level = 8;
  const unsigned char* dictionary = nullptr;  // preset dictionary, as deflateSetDictionary takes it
  std::size_t dictionary_size = 0;
  hooks memory{};
  // Workers; 0 for none: then one engine on the calling thread takes the
  // input as the one-call engine takes it (whole refills), for any level
  // and strategy, so that a stream written in any pieces compresses to
  // the one call's bytes with bounded memory.
  unsigned threads = 2;
  // Where the workers run: threads of the engine's own (null), or seats of
  // this pool, as many of `threads` as are free when the first segment is
  // cut; with none free, the one engine takes all the input, as with no
  // workers (see worker_pool.h).
  detail::worker_pool_core* pool = nullptr;

  // Segment length and overlap in bytes, 0 for the defaults; for tests
  // that cross many segment boundaries with small inputs.
  std::size_t segment = 0;
  std::size_t overlap = 0;
  // For tests of the failure paths: the task with this number (from 1)
  // fails in its worker as an allocation would.
  unsigned fail_task = 0;
};

// Receives the raw DEFLATE data, on the calling thread, in order.  May
// throw; the exception goes on to the caller of parallelWrite or
// parallelFinish.
struct ParallelSink {
  void (*write)(void* context, const unsigned char* bytes, std::size_t size);
  void* context;
};

struct ParallelDeflate;

// Starts the engine and its workers.  Throws plim::error: memory_error, or
// stream_error when threads cannot be started.
ParallelDeflate* parallelCreate(const ParallelSettings& settings, ParallelSink sink);

// Takes input.  Throws plim::error (memory_error), or what the sink
// throws; after a failure the engine only accepts parallelDestroy.
void parallelWrite(ParallelDeflate& engine, const unsigned char* bytes, std::size_t size);

// parallelWrite for input that is all the rest and stays where it is until
// parallelFinish returns: when nothing came before it, the engine reads it
// in place instead of copying it.  Only parallelFinish may follow.
void parallelWriteWhole(ParallelDeflate& engine, const unsigned char* bytes, std::size_t size);

// Bytes to go out before the data (a header), with its first output.
void parallelPrefix(ParallelDeflate& engine, const unsigned char* bytes, std::size_t size);

// Hands out what is compressed so far without forcing anything.
void parallelPoll(ParallelDeflate& engine);

// Compresses everything taken so far with an explicit flush code, as
// deflate() does; from then on the input goes to one engine on the calling
// thread (the workers stay idle), fed as the one-call engine is fed.
void parallelFlush(ParallelDeflate& engine, int flush);

// Compresses the rest and writes the last block.  Throws as parallelWrite.
void parallelFinish(ParallelDeflate& engine);

// Stops the workers (a job in progress runs to its end), waits for them and
// releases everything.  Null is allowed.
void parallelDestroy(ParallelDeflate* engine) noexcept;

// How often the stitching found two parses apart at the end of the
// overlap: the true parse then met the segment's later (met_later), or
// the segment was parsed again whole (parsed_again).  For tests.
struct ParallelStitches {
  std::uint64_t met_later = 0;
  std::uint64_t parsed_again = 0;
};
ParallelStitches parallelStitches(const ParallelDeflate& engine) noexcept;

// The most memory the engine holds for these settings, in bytes.
std::size_t parallelMemory(const ParallelSettings& settings) noexcept;

// The cores the process may run on (its affinity mask), at least 1.
unsigned processCores() noexcept;

}  // namespace plim
