// Decompression of one stream on many threads, to exactly the bytes, the
// checks and the failures of one thread: a raw or wrapped stream, or
// every member of a gzip file, whoever wrote it.
//
// The method.  The input is cut into chunks of compressed bytes.  A
// worker decodes each chunk from a guessed block boundary in it (see
// block_finder.h), writing 16-bit symbols that stand for the bytes of the
// history it does not know, and stops at the first boundary at or past
// the next chunk's guess (chunk_decoder.h).  The calling thread confirms
// the guesses in order: the first chunk starts at the stream's start, and
// a chunk's guess holds only when the previous chunk's decoding arrives
// exactly there; then its placeholders are filled from the previous
// chunk's last window, its trailers' checks compared with the checksums
// of the bytes before them (combined, never recomputed), and its bytes go
// out.  A guess that does not hold (a false start, or a boundary the
// stream does not have) is never an error: that chunk is decoded again,
// from the true boundary with the history known.  A gzip member header is
// a boundary with no history at all, so files made of many members decode
// member by member in parallel without placeholders.
//
// Failures.  Whatever makes a chunk undecodable (invalid data, a check
// that fails, data cut short, a limit) is found in order, at the chunk
// where one thread would meet it: from that chunk's start (a confirmed
// boundary) one decompressor on the calling thread takes over, set down
// there as one thread would stand (decompressor_resume.h), and delivers
// the rest, so the bytes before the failure, the failure and its text are
// exactly one thread's.
//
// Memory and threads.  Everything comes from the hooks, on the calling
// thread only (workers never call them), and is bounded by the thread
// count and the chunk size, never by the input, which may arrive in any
// pieces (a pipe): see inflateMemory().  The workers are started with
// the first chunk, so an input shorter than a chunk costs no threads, and
// they are stopped and joined by inflateDestroy() on every path.
//
// For the command (reading a gzip file from a descriptor, -d, -t, -l on
// threads), which may include this header from the source tree: the
// functions below are exported by libplimcxx (names of namespace plim, no
// part of plim.hpp).  Create with format gzip and stop_at_trailing set, write()
// what read() returns, finish() at the end of the input; the decoded
// bytes reach the sink in order, on the calling thread.  inflateStatus()
// then tells where the last member ended (consumed), what followed it
// (nothing, zero bytes, or other data: never an error in that mode), the
// first member's header (available once firstHeader() says so, before any
// output reaches the sink), the CRC-32 and size of all the output, and,
// while it runs, how much input the confirmed output has consumed
// (progress).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/outcome.h"
#include "plim.hpp"
#include "plim_index.hpp"

namespace plim {

class IndexRecorder;
class ThreadSource;

// What the engine throws for its failures: a plim::error that keeps the
// code and the static text, as the std::nothrow overloads report them.
class PLIM_CXX_API InflateFailure : public error {
 public:
  explicit InflateFailure(const Outcome& o)
      : error(make_error_code(o.code), o.message), outcome(o) {}
  Outcome outcome;
};

struct InflateSettings {
  // raw, wrapped, gzip, or automatic (told from the first two bytes).
  plim::format format = plim::format::automatic;
  int window_bits = 15;
  // Given to a wrapped stream that asks for one (such a stream, and any
  // given one, is decoded on the calling thread).
  std::span<const std::byte> dictionary{};
  std::uint64_t limit = UINT64_MAX;
  hooks memory{};
  unsigned threads = 2;  // workers
  // gzip: after the last member, anything that is not a member ends the
  // stream (reported by inflateStatus) instead of failing it.
  bool stop_at_trailing = false;
  // Compressed bytes per chunk, 0 for the default; for tests that cross
  // many chunk boundaries with small inputs.
  std::size_t chunk = 0;
  // gzip: an index of this data.  A chunk with a point in it starts there,
  // from the point's window, instead of a guess; its start, offset and
  // window are checked when the chunk before arrives, and one that does
  // not hold (an index of other data) is decoded again, as a wrong guess
  // is: an index costs time when wrong, never bytes.
  const detail::gzip_index_core* index = nullptr;
  // gzip: records the points of the decoding (see index_core.h): every
  // boundary the chunks pass, the output and the input.
  IndexRecorder* recorder = nullptr;
  // Where the workers run: threads of the engine's own (null), or the
  // seats this source reserved, `threads` of them (see worker_pool.h).
  ThreadSource* threads_from = nullptr;
};

// Receives the decoded bytes, in order, on the calling thread.  May throw;
// the exception goes on to the caller of inflateWrite or inflateFinish.
//
// place, when given, says where output bytes [offset, offset + size) may
// go straight away (memory of the caller's that takes the whole output),
// or null: the workers then write a chunk's bytes there themselves, and
// write() is called with null bytes once they count as delivered, in
// order.  It is called on the calling thread, ahead of delivery: bytes
// placed past a failure (or a limit) are left there, unspecified.
struct InflateSink {
  void (*write)(void* context, const unsigned char* bytes, std::size_t size);
  void* context;
  unsigned char* (*place)(void* context, std::uint64_t offset, std::size_t size) = nullptr;
};

enum class InflateTrailing : std::uint8_t { none, zeros, data };

struct InflateStatus {
  bool ended = false;          // the stream is complete (after finish())
  std::uint64_t consumed = 0;  // input through the end of the stream (the last member)
  std::uint64_t progress = 0;  // input behind the output delivered so far
  InflateTrailing trailing = InflateTrailing::none;
  std::uint64_t total_out = 0;
  std::uint32_t crc = 0;  // CRC-32 of all the output
  // Counts: chunks decoded from a guess, guesses that held, chunks
  // decoded again, and symbols written as 16 bits.
  std::uint64_t guessed = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t redone = 0;
  std::uint64_t wide_symbols = 0;
  bool single = false;  // one decompressor took over (a failure, or a stream not shared out)
};

struct ParallelInflate;

// Throws plim::error: stream_error for bad settings, memory_error.
PLIM_CXX_API ParallelInflate* inflateCreate(const InflateSettings& settings, InflateSink sink);

// Takes input, delivers what it can.  Throws the failure, as one thread
// would meet it (plim::error with its text), or what the sink throws;
// after a failure only inflateDestroy is allowed.
PLIM_CXX_API void inflateWrite(ParallelInflate& engine, const unsigned char* bytes,
                               std::size_t size);

// The input has ended: delivers the rest and checks the end.  Throws as
// inflateWrite; data cut short is data_error "unexpected end of data",
// and (unless stop_at_trailing) bytes after a raw or wrapped stream's end
// "trailing data after the end of the stream".
PLIM_CXX_API void inflateFinish(ParallelInflate& engine);

// The whole input at once, instead of inflateWrite and inflateFinish: its
// bytes are read where they are (they must stay until this returns), not
// copied.
PLIM_CXX_API void inflateWhole(ParallelInflate& engine, const unsigned char* bytes,
                               std::size_t size);

// gzip: whether the first member's header has been read, and its fields
// (the name stays valid as long as the engine).  It has when the sink is
// first called.
PLIM_CXX_API bool inflateFirstHeader(const ParallelInflate& engine, gzip_header* header) noexcept;

PLIM_CXX_API InflateStatus inflateStatus(const ParallelInflate& engine) noexcept;

// Stops the workers, waits for them and releases everything.  Null is
// allowed.
PLIM_CXX_API void inflateDestroy(ParallelInflate* engine) noexcept;

// The most memory the engine holds for these settings, in bytes.
PLIM_CXX_API std::size_t inflateMemory(const InflateSettings& settings) noexcept;

}  // namespace plim
