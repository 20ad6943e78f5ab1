// Decoding on threads, with one thread's bytes, failures and messages.
//
// The library's parallel decoder (src/parallel/parallel_inflate.h) shares
// one DEFLATE stream out over many threads and fails exactly where, and
// as, one thread would, with the library's texts.  The package reads gzip
// files by rules of its own (zeros between members, reserved flags and
// header CRCs let through) and words of its own ("CRC check failed 0x..
// != 0x..").  So for gzip the parallel decoder gets only each member's
// DEFLATE data, as a raw stream, and gzip_members reads all around it:
// headers, trailers (checked against the CRC-32 and length of what the
// decoder gave), the bytes between members.  Wrapped and raw data go to
// it whole.
//
// Where a member's data ends the decoder says (its status' consumed);
// what it was given past there goes back to the framing.  The input it was
// given is therefore kept until its output has passed it (progress).
//
// Small members would each cost a decoder, its threads and the copy of a
// first chunk, for nothing to share out: a member goes to the parallel
// decoder when it is the first, or the one before it was large, else to
// gzip_members' own engine here.  A file of many small members is
// decoded on this thread.
//
// Output reaches the sink in order, on the calling thread; the sink may
// wait (a reader's queue is full) or throw (a limit, a reader going
// away), and what it throws comes out of write(), finish() or whole().
// Failures are faults, as decoder's are, with the same kinds and texts.
// Memory: the parallel decoder's (bounded by the thread count) and the
// input it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <plim.hpp>

#include "decoder.h"
#include "gzip_members.h"

namespace plim {
struct ParallelInflate;
}

namespace plim::python {

class threaded_decoder {
 public:
  using sink_fn = void (*)(void* context, const std::byte* bytes, std::size_t size);

  // threads: workers of the parallel decoder, at least 2.
  threaded_decoder(stream_format format, unsigned threads, sink_fn sink, void* context);
  threaded_decoder(const threaded_decoder&) = delete;
  threaded_decoder& operator=(const threaded_decoder&) = delete;
  ~threaded_decoder();

  // The input, in order, in pieces it keeps as long as it needs them.
  void write(std::vector<std::byte> piece);
  // The input has ended: the rest of the output, and the checks of the end.
  void finish();
  // Instead of write() and finish(): the whole input at once, read where it
  // is (it must stay until this returns).
  void whole(std::span<const std::byte> input);

  // The modification time of the latest gzip header read, if any.
  std::optional<std::uint32_t> mtime() const noexcept;

 private:
  struct piece {
    std::vector<std::byte> owned;
    std::span<const std::byte> bytes;  // owned's, or borrowed
  };

  void run();
  bool runGzip();
  bool dataOnThreads();
  bool dataHere();
  bool wholeStream();
  void startEngine(plim::format f, bool stop_at_trailing);
  void endEngine();
  template <class F>
  void engineCall(F call);
  void engineEnded();
  void release(std::uint64_t progress);
  static void toSink(void* context, const unsigned char* bytes, std::size_t size);

  std::span<const std::byte> front() const noexcept;
  void advance(std::size_t n);
  std::size_t pendingSize() const noexcept;

  stream_format format_;
  unsigned threads_;
  sink_fn sink_;
  void* context_;

  std::deque<piece> pending_;  // input not yet taken, the first from offset_
  std::size_t offset_ = 0;
  bool input_ended_ = false;
  bool borrowed_ = false;  // pending_ is the whole input, borrowed

  std::optional<gzip_members> members_;
  bool ended_ = false;  // all done: finish() has checked the end

  // The member's data on threads: the decoder, the input it was given and
  // still holds (fed_, fed_first_ its first byte's offset in that input,
  // fed_end_ the offset after all of it), and its output's length.
  ParallelInflate* engine_ = nullptr;
  std::deque<piece> fed_;
  std::uint64_t fed_first_ = 0;
  std::uint64_t fed_end_ = 0;
  std::uint64_t data_out_ = 0;
  bool engine_whole_ = false;  // a raw or wrapped stream, not a member's data
  // Whether the next member goes to the parallel decoder, and the input the
  // current member's data has taken here so far.
  bool next_on_threads_ = true;
  std::uint64_t data_in_ = 0;
  std::vector<std::byte> staging_;
};

}  // namespace plim::python
