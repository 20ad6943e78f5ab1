// Decompression for Python: the one call, and the object behind both
// Decompressor and the gzip file reader.
//
// Engine work runs without the interpreter lock, straight from the
// caller's buffer into a bytes object that grows in place (see
// output_bytes); the lock is taken back only to grow it, or to read more
// input from a file.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "decoder.h"
#include "module.h"
#include "py_support.h"
#include "read_ahead.h"
#include "threaded_decoder.h"

namespace py = pybind11;

namespace plim::python {

namespace {

// The most DEFLATE data expands: a 258-byte match in two bits.  A gzip
// trailer that claims more is not believed.
constexpr std::uint64_t EXPANSION_MAX = 1032;

// How much a file must have given through read_into() before decoding
// goes ahead on a worker thread: small files never start one.
constexpr std::size_t READ_AHEAD_AFTER = 4 * 1024 * 1024;

// Below this much input decompress() has at most one chunk of the parallel
// decoder's, nothing to share out, and decodes on the calling thread.
constexpr std::size_t PARALLEL_MIN = std::size_t{1} << 20;

// A first guess at the output of a whole stream: the length a gzip
// trailer states at the end of the input, else four times the input.
std::size_t outputGuess(std::span<const std::byte> in, stream_format f) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const bool gzip = f == stream_format::gzip || (f == stream_format::automatic && in.size() >= 2 &&
                                                 p[0] == 0x1f && p[1] == 0x8b);
  std::uint64_t guess = std::uint64_t{4} * in.size() + 1024;
  if (gzip && in.size() >= 18) {
    const unsigned char* t = p + in.size() - 4;
    const std::uint64_t stated = std::uint64_t{t[0]} | std::uint64_t{t[1]} << 8 |
                                 std::uint64_t{t[2]} << 16 | std::uint64_t{t[3]} << 24;
    guess = std::min(stated + 1, EXPANSION_MAX * in.size());
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(guess, std::uint64_t{1} << 40));
}

// The next capacity of a full output: what the ratio so far predicts for
// the whole input, and at least half again as much.
std::size_t grown(std::size_t size, std::size_t consumed, std::size_t total_in) {
  double next = static_cast<double>(size) * 1.5 + 65536;
  if (consumed != 0 && consumed < total_in) {
    next = std::max(next, static_cast<double>(size) / static_cast<double>(consumed) *
                                  static_cast<double>(total_in) * 1.02 +
                              65536);
  }
  return static_cast<std::size_t>(std::min(next, 1e15));
}

// The output of decompress() on threads: the bytes in order, within the
// limit, the interpreter lock taken back only to grow them.
struct whole_output {
  output_bytes& out;
  unlocked* lock;  // while the decoder runs
  std::uint64_t limit;
};

void appendWhole(void* context, const std::byte* bytes, std::size_t size) {
  auto& w = *static_cast<whole_output*>(context);
  if (size > w.limit - w.out.size()) fail(fault_kind::limit, "output exceeds the limit");
  if (size > w.out.capacity() - w.out.size()) {
    w.lock->relock(
        [&] { w.out.reserve(std::max(grown(w.out.capacity(), 0, 0), w.out.size() + size)); });
  }
  std::memcpy(w.out.room().data(), bytes, size);
  w.out.commit(size);
}

py::object decompressWhole(py::buffer data, const std::string& format_name, py::object limit_object,
                           unsigned threads) {
  const stream_format format = formatNamed(format_name, true);
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (!limit_object.is_none()) {
    const auto l = limit_object.cast<long long>();
    if (l < 0) fail(fault_kind::usage, "limit must not be negative");
    limit = static_cast<std::uint64_t>(l);
  }
  input_buffer input(data.ptr());
  const std::span<const std::byte> in = input.bytes();
  output_bytes out(
      static_cast<std::size_t>(std::min<std::uint64_t>(outputGuess(in, format), limit)));
  if (threads > 1 && in.size() >= PARALLEL_MIN) {
    {
      unlocked u;
      whole_output w{out, &u, limit};
      threaded_decoder dec(format, threads, appendWhole, &w);
      dec.whole(in);
    }
    return py::reinterpret_steal<py::object>(out.take());
  }
  decoder dec(format, true, {});
  std::size_t consumed = 0;
  {
    unlocked u;
    for (;;) {
      std::span<std::byte> room = out.room();
      room = room.first(
          static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), limit - out.size())));
      std::byte probe[1];
      const bool probing = room.empty();
      if (probing) {
        // At the limit, one byte more tells whether the data goes on; short
        // of it, a full output is grown.
        if (out.size() < limit) {
          u.relock([&] { out.reserve(grown(out.capacity(), consumed, in.size())); });
          continue;
        }
        room = probe;
      }
      const decode_step s = dec.step(in.subspan(consumed), room);
      consumed += s.consumed;
      if (probing && s.produced != 0) fail(fault_kind::limit, "output exceeds the limit");
      out.commit(s.produced);
      if (s.failed) continue;  // the next step raises it
      if (s.ended) {
        if (consumed != in.size())
          fail(fault_kind::data, "trailing data after the end of the stream");
        break;
      }
      if (s.produced == room.size() && !probing) continue;
      // Output space was left: the decoder wants input.
      if (consumed == in.size() || s.consumed == 0) {
        dec.finish(in.size() - consumed);
        break;
      }
    }
  }
  return py::reinterpret_steal<py::object>(out.take());
}

// The state of Decompressor and of a gzip file being read.  Input not yet
// taken is held as the caller's buffer itself when it came whole (a file's
// read), else copied.
class inflater {
 public:
  // threads: more than 1 decodes a file read through read_into() and
  // readall() on that many (Decompressor's stream always on this one).
  inflater(const std::string& format_name, bool all_members, py::object dictionary,
           unsigned threads)
      : format_(formatNamed(format_name, true)),
        decoder_(format_, all_members, dictionaryOf(dictionary)),
        threads_(threads) {}

  // Decompressor.decompress: all output, or at most max_length bytes.
  py::object decompress(py::buffer data, Py_ssize_t max_length) {
    object_lock lock(mutex_);
    if (decoder_.ended()) fail(fault_kind::finished, "End of stream already reached");
    input_buffer given(data.ptr());
    if (!kept_.empty()) {
      const auto b = given.bytes();
      kept_.insert(kept_.end(), b.begin(), b.end());
      given.release();
    }
    const std::span<const std::byte> in =
        kept_.empty() ? given.bytes() : std::span<const std::byte>(kept_);
    const std::size_t cap = max_length < 0 ? std::numeric_limits<std::size_t>::max()
                                           : static_cast<std::size_t>(max_length);
    output_bytes out(std::min(cap, std::max<std::size_t>(4 * in.size(), 16384)));
    std::size_t consumed = 0;
    bool full = false;
    {
      unlocked u;
      for (;;) {
        std::span<std::byte> room = out.room();
        room = room.first(std::min(room.size(), cap - out.size()));
        if (room.empty()) {
          if (out.size() == cap) {
            full = true;
            break;
          }
          u.relock([&] { out.reserve(std::min(cap, grown(out.capacity(), consumed, in.size()))); });
          continue;
        }
        const decode_step s = decoder_.step(in.subspan(consumed), room);
        consumed += s.consumed;
        out.commit(s.produced);
        if (s.failed) continue;  // the next step raises it
        if (s.ended) break;
        // Output space left: the decoder wants input, or stopped at a
        // dictionary request and goes on with the rest.
        if (s.produced < room.size() && (consumed == in.size() || s.consumed == 0)) break;
      }
    }
    // What was not taken waits for the next call, or after the end is
    // unused_data.
    const std::span<const std::byte> rest = in.subspan(consumed);
    if (decoder_.ended()) {
      unused_.insert(unused_.end(), rest.begin(), rest.end());
      kept_.clear();
    } else if (kept_.empty()) {
      kept_.assign(rest.begin(), rest.end());
    } else {
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    needs_input_ = !decoder_.ended() && !full;
    return py::reinterpret_steal<py::object>(out.take());
  }

  // The file reader: decodes into the writable buffer, reading more input
  // by read(chunk) as needed; 0 at the end of the data.  Once a file has
  // given READ_AHEAD_AFTER bytes this way, a worker thread decodes ahead;
  // with threads, one does from the start, on them.
  std::size_t read_into(py::buffer target, py::object read, std::size_t chunk) {
    object_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    input_buffer buffer(target.ptr(), true);
    const std::span<std::byte> out = buffer.writable();
    if (out.empty() || input_ended_) return 0;
    if (!ahead_ && threads_ > 1) {
      ahead_ = std::make_unique<read_ahead>(format_, threads_);
    } else if (!ahead_ && served_ >= READ_AHEAD_AFTER) {
      ahead_ = std::make_unique<read_ahead>(decoder_, pending());
      held_.release();
      kept_.clear();
      held_offset_ = 0;
    }
    if (ahead_) {
      for (;;) {
        std::size_t n = 0;
        {
          unlocked u;
          n = ahead_->take(out);
        }
        // Input goes to the worker whenever it runs short, not only once
        // its output is used up: it decodes on meanwhile.
        if (ahead_->hungry()) feedAhead(read, chunk);
        if (n != 0) {
          served_ += n;
          return n;
        }
        if (ahead_->finished()) {
          input_ended_ = true;
          return 0;
        }
      }
    }
    for (;;) {
      const std::size_t n = decodeInto(out);
      if (n != 0) {
        served_ += n;
        return n;
      }
      py::object more = read(chunk);
      input_buffer given(more.ptr());
      if (given.bytes().empty()) {
        try {
          decoder_.finish(pending().size());
        } catch (...) {
          failure_ = std::current_exception();
          throw;
        }
        input_ended_ = true;
        return 0;
      }
      hold(std::move(given));
    }
  }

  // Everything up to the end of the data: what was fed, then read(chunk)
  // until it gives nothing.  guess sizes the output at first; left is the
  // input the file still has, when known (else 0).
  py::object readall(py::object read, std::size_t chunk, std::size_t guess, std::size_t left) {
    object_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    output_bytes out(std::max<std::size_t>(guess, 4 * pending().size() + 65536));
    if (input_ended_) return py::reinterpret_steal<py::object>(out.take());
    if (ahead_) {
      // Decoding ahead already: the rest from the worker.
      for (;;) {
        if (out.room().empty()) out.reserve(grown(out.capacity(), 0, 0));
        std::size_t n = 0;
        {
          unlocked u;
          n = ahead_->take(out.room());
        }
        out.commit(n);
        if (ahead_->hungry()) feedAhead(read, chunk);
        if (n != 0) continue;
        if (ahead_->finished()) break;
      }
      input_ended_ = true;
      return py::reinterpret_steal<py::object>(out.take());
    }
    if (threads_ > 1) return readallOnThreads(read, chunk, left, out);
    std::size_t taken = 0;  // input taken, for the growth estimate
    for (;;) {
      bool wants_input = false;
      {
        unlocked u;
        for (;;) {
          if (out.room().empty()) {
            u.relock([&] { out.reserve(grown(out.capacity(), taken, taken + pending().size())); });
          }
          const std::span<std::byte> room = out.room();
          const decode_step s = decoder_.step(pending(), room);
          advance(s.consumed);
          taken += s.consumed;
          out.commit(s.produced);
          if (s.failed) continue;  // the next step raises it
          if (s.ended) break;
          if (s.produced < room.size() && (pending().empty() || s.consumed == 0)) {
            wants_input = true;
            break;
          }
        }
      }
      if (!wants_input) break;
      py::object more = read(chunk);
      input_buffer given(more.ptr());
      if (given.bytes().empty()) {
        decoder_.finish(pending().size());
        break;
      }
      hold(std::move(given));
    }
    input_ended_ = true;
    return py::reinterpret_steal<py::object>(out.take());
  }

  void reset() {
    object_lock lock(mutex_);
    if (ahead_) {
      unlocked u;
      ahead_.reset();
    }
    input_ended_ = false;
    served_ = 0;
    failure_ = nullptr;
    threaded_mtime_.reset();
    decoder_.reset();
    held_.release();
    held_offset_ = 0;
    kept_.clear();
    unused_.clear();
    needs_input_ = true;
  }

  bool eof() const noexcept { return decoder_.ended(); }
  bool needs_input() const noexcept { return needs_input_; }
  py::bytes unused_data() const {
    return {reinterpret_cast<const char*>(unused_.data()), unused_.size()};
  }
  py::object mtime() {
    const auto m = ahead_ ? ahead_->mtime() : threads_ > 1 ? threaded_mtime_ : decoder_.mtime();
    if (!m) return py::none();
    return py::int_(*m);
  }

 private:
  // Reads input for the worker: read(chunk), or its end.
  void feedAhead(py::object& read, std::size_t chunk) {
    py::object more = read(chunk);
    input_buffer given(more.ptr());
    if (given.bytes().empty()) {
      ahead_->end();
    } else {
      ahead_->give(given.bytes());
    }
  }

  // The whole file on threads, from its start, decoded by this thread
  // straight into out.  A file that tells what it has left is read in one
  // piece (of left + 1 bytes, to see its end) and decoded where it lies, as
  // decompress() does: the parallel decoder then has every chunk at hand
  // at once.  Any other input (a pipe, a file object) goes to it piece by
  // piece as read(chunk) gives it, which costs one copy of each piece
  // instead of gathering them all first.
  py::object readallOnThreads(py::object& read, std::size_t chunk, std::size_t left,
                              output_bytes& out) {
    whole_output w{out, nullptr, std::numeric_limits<std::uint64_t>::max()};
    threaded_decoder dec(format_, threads_, appendWhole, &w);
    try {
      if (left != 0) {
        py::object first = read(left + 1);
        const input_buffer whole(first.ptr());
        py::object more = read(chunk);
        if (input_buffer(more.ptr()).bytes().empty()) {
          unlocked u;
          w.lock = &u;
          dec.whole(whole.bytes());
        } else {
          // A short read, or a file that grew since: the pieces as they come.
          toThreads(dec, w, std::vector<std::byte>(whole.bytes().begin(), whole.bytes().end()));
          for (; !input_buffer(more.ptr()).bytes().empty(); more = read(chunk)) {
            const input_buffer given(more.ptr());
            toThreads(dec, w, std::vector<std::byte>(given.bytes().begin(), given.bytes().end()));
          }
          toThreads(dec, w, {});
        }
      } else {
        for (;;) {
          py::object more = read(chunk);
          const input_buffer given(more.ptr());
          toThreads(dec, w, std::vector<std::byte>(given.bytes().begin(), given.bytes().end()));
          if (given.bytes().empty()) break;
        }
      }
    } catch (const fault&) {
      failure_ = std::current_exception();
      throw;
    }
    threaded_mtime_ = dec.mtime();
    input_ended_ = true;
    return py::reinterpret_steal<py::object>(out.take());
  }

  // A piece of input to the threaded decoder without the interpreter lock,
  // or none: the end of the input.
  static void toThreads(threaded_decoder& dec, whole_output& w, std::vector<std::byte> piece) {
    unlocked u;
    w.lock = &u;
    if (piece.empty()) {
      dec.finish();
    } else {
      dec.write(std::move(piece));
    }
    w.lock = nullptr;
  }

  // A copy, which the decoder copies in turn: it lives only while the
  // constructor runs.
  static std::vector<std::byte> dictionaryOf(const py::object& dictionary) {
    if (dictionary.is_none()) return {};
    const input_buffer view(dictionary.ptr());
    return {view.bytes().begin(), view.bytes().end()};
  }

  // Decodes what is held into out, as far as it goes.  The bytes before a
  // failure go out first; the failure stays, raised by every later call.
  std::size_t decodeInto(std::span<std::byte> out) {
    if (failure_) std::rethrow_exception(failure_);
    std::size_t produced = 0;
    unlocked u;
    try {
      while (produced < out.size()) {
        const std::span<std::byte> room = out.subspan(produced);
        const decode_step s = decoder_.step(pending(), room);
        advance(s.consumed);
        produced += s.produced;
        if (s.failed) decoder_.finish(0);
        if (s.ended) break;
        if (s.produced < room.size() && (pending().empty() || s.consumed == 0)) break;
      }
    } catch (...) {
      failure_ = std::current_exception();
      if (produced == 0) throw;
    }
    return produced;
  }

  // Holds given as the input to decode next, after what is left.
  void hold(input_buffer given) {
    if (pending().empty()) {
      kept_.clear();
      held_ = std::move(given);
      held_offset_ = 0;
      return;
    }
    std::vector<std::byte> joined(pending().begin(), pending().end());
    joined.insert(joined.end(), given.bytes().begin(), given.bytes().end());
    kept_ = std::move(joined);
    held_.release();
    held_offset_ = 0;
  }

  std::span<const std::byte> pending() const noexcept {
    if (!kept_.empty()) return kept_;
    return held_.bytes().subspan(std::min(held_offset_, held_.bytes().size()));
  }
  void advance(std::size_t n) {
    if (!kept_.empty()) {
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      held_offset_ += n;
    }
  }

  std::mutex mutex_;
  stream_format format_;
  decoder decoder_;
  unsigned threads_;
  std::optional<std::uint32_t> threaded_mtime_;  // of a whole file read on threads
  input_buffer held_;
  std::size_t held_offset_ = 0;
  std::vector<std::byte> kept_;
  std::vector<std::byte> unused_;
  bool needs_input_ = true;
  bool input_ended_ = false;    // the file reader saw the end of its data
  std::size_t served_ = 0;      // bytes the file reader gave so far
  std::exception_ptr failure_;  // the file reader's, once met
  // Last, so that it stops before the decoder it uses goes.
  std::unique_ptr<read_ahead> ahead_;
};

}  // namespace

void defineInflation(py::module_& m) {
  m.def("decompress", &decompressWhole, py::arg("data"), py::arg("format"), py::arg("limit"),
        py::arg("threads"));
  py::class_<inflater>(m, "_Inflater")
      .def(py::init<const std::string&, bool, py::object, unsigned>(), py::arg("format"),
           py::arg("all_members"), py::arg("dictionary"), py::arg("threads") = 1)
      .def("decompress", &inflater::decompress, py::arg("data"), py::arg("max_length"))
      .def("read_into", &inflater::read_into, py::arg("buffer"), py::arg("read"), py::arg("chunk"))
      .def("readall", &inflater::readall, py::arg("read"), py::arg("chunk"), py::arg("guess"),
           py::arg("left"))
      .def("reset", &inflater::reset)
      .def_property_readonly("eof", &inflater::eof)
      .def_property_readonly("needs_input", &inflater::needs_input)
      .def_property_readonly("unused_data", &inflater::unused_data)
      .def_property_readonly("mtime", &inflater::mtime);
}

}  // namespace plim::python
