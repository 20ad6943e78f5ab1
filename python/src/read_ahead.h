// Decoding ahead on a worker thread, for a file read in small pieces (a
// loop over its lines): the worker decodes the next blocks while the
// caller's thread works through the last ones, so the loop costs little
// more than over the data uncompressed.  The caller's thread reads the
// compressed input (a Python call) and hands it over; the worker never
// touches Python.
//
// The worker decodes with a decoder of the caller's, taken over where it
// stands, or with a threaded_decoder of its own: it then hands the input
// on as it comes, and the parallel decoder's output, as it arrives, fills
// the blocks; when they are all full it waits, and so does the parallel
// decoder, whose memory stays bounded whatever the data expands to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "decoder.h"
#include "threaded_decoder.h"

namespace plim::python {

class read_ahead {
 public:
  // Takes over dec, whose input so far (not yet taken) is first.
  read_ahead(decoder& dec, std::span<const std::byte> first_input);
  // Decodes data of this format from its start on `threads` threads.
  read_ahead(stream_format format, unsigned threads);
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;
  // Stops and joins the worker.
  ~read_ahead();

  // Whether the worker wants more input: hand it with give(), or end() it.
  bool hungry();
  void give(std::span<const std::byte> input);
  void end();

  // Copies decoded bytes into out; waits (call it without the interpreter
  // lock) until there are some, the data ended (0), or hungry() holds (0
  // too: feed it, and call again).  Rethrows the worker's failure once the
  // bytes before it were taken.
  std::size_t take(std::span<std::byte> out);
  bool finished();
  std::optional<std::uint32_t> mtime();

 private:
  struct block {
    std::vector<std::byte> bytes;
    std::size_t size = 0;
  };

  // Thrown through the threaded decoder when the reader goes away.
  struct stopped {};

  void work();
  void workThreaded();
  bool hungryLocked() const noexcept;
  static void toBlocks(void* context, const std::byte* bytes, std::size_t size);
  void pushCurrent();

  decoder* decoder_ = nullptr;
  std::unique_ptr<threaded_decoder> threaded_;
  block current_;  // the threaded worker's block being filled
  std::mutex mutex_;
  std::condition_variable worker_wake_;
  std::condition_variable caller_wake_;
  std::deque<std::vector<std::byte>> input_;
  std::size_t input_offset_ = 0;  // into input_.front()
  std::size_t input_left_ = 0;    // bytes of input_ not yet decoded
  bool input_ended_ = false;
  std::deque<block> output_;
  std::size_t output_offset_ = 0;  // into output_.front()
  std::vector<block> spare_;
  std::optional<std::uint32_t> mtime_;
  std::exception_ptr failure_;
  bool done_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace plim::python
