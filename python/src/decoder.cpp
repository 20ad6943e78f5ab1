// The decoder behind decompress(), Decompressor and the file reader.
#include "decoder.h"

#include "py_support.h"

#include <algorithm>

namespace plim::python {

// Decodes a stream step by step, with gzip going through gzip_ and wrapped or raw data through
// engine_; start() sets up one of the two. An automatic stream has neither until step() sees two
// bytes. Between calls ended_ makes further steps return at once, and failure_ holds an engine
// fault until the bytes before it are delivered. Once input runs out, finish() decides whether the
// stream was whole, and reset() readies the object for another.
stream_format formatNamed(const std::string& name, bool decoding) {
  if (name == "gzip") return stream_format::gzip;
  if (name == "wrapped") return stream_format::wrapped;
  if (name == "raw") return stream_format::raw;
  if (decoding && name == "auto") return stream_format::automatic;
  fail(fault_kind::usage, "format must be \"gzip\", \"wrapped\"" +
                              std::string(decoding ? ", \"raw\" or \"auto\"" : " or \"raw\"") +
                              ", not \"" + name + "\"");
}

decoder::decoder(stream_format format, bool all_members, std::span<const std::byte> dictionary)
    : requested_(format),
      active_(format),
      all_members_(all_members),
      dictionary_(dictionary.begin(), dictionary.end()) {
  // Automatic passes with a dictionary, since the data may prove to be wrapped; if it proves to be
  // gzip, start() never reads the dictionary.
  if (!dictionary_.empty() && (format == stream_format::gzip || format == stream_format::raw)) {
    fail(fault_kind::usage, "a preset dictionary needs the wrapped format");
  }
  if (format != stream_format::automatic) start(format);
}

void decoder::start(stream_format format) {
  active_ = format;
  if (format == stream_format::gzip) {
    gzip_.emplace(all_members_);
    return;
  }
  plim::decompress_options o;
  o.format = format == stream_format::raw ? plim::format::raw : plim::format::wrapped;
  o.dictionary = dictionary_;
  auto made = plim::decompressor::make(o, std::nothrow);
  if (!made) {
    if (made.error() == plim::errc::memory_error) fail(fault_kind::memory, "");
    fail(fault_kind::usage, made.message());
  }
  engine_.emplace(std::move(*made));
}

void decoder::reset() {
  ended_ = false;
  failure_.reset();
  // Both decoders are dropped so that the next stream is detected afresh and may have another
  // format; a fixed format keeps its decoder and rewinds it.
  if (requested_ == stream_format::automatic) {
    gzip_.reset();
    engine_.reset();
    active_ = requested_;
  } else if (gzip_) {
    gzip_->reset();
  } else if (engine_) {
    engine_->reset();
  }
}

std::optional<std::uint32_t> decoder::mtime() const noexcept {
  if (gzip_ && gzip_->has_mtime()) return gzip_->mtime();
  return std::nullopt;
}

decode_step decoder::step(std::span<const std::byte> input, std::span<std::byte> output) {
  if (ended_) return {0, 0, true};
  if (active_ == stream_format::automatic) {
    if (input.size() < 2) return {};
    const plim::format found = plim::detect(input.first(2));
    start(found == plim::format::gzip      ? stream_format::gzip
          : found == plim::format::wrapped ? stream_format::wrapped
                                           : stream_format::raw);
  }
  if (gzip_) {
    const decode_step s = gzip_->step(input, output);
    ended_ = s.ended;
    return s;
  }
  if (failure_) throw *failure_;
  decode_step s;
  for (;;) {
    const std::span<std::byte> room = output.subspan(s.produced);
    const std::span<std::byte> piece = room.first(std::min(room.size(), OUTPUT_PIECE));
    // A failed result carries no counts, so the growth of total_out() is what tells how much the
    // failing step wrote.
    const std::uint64_t before = engine_->total_out();
    const auto r = engine_->step(input.subspan(s.consumed), piece, std::nothrow);
    if (!r) {
      const fault f{r.error() == plim::errc::memory_error   ? fault_kind::memory
                    : r.error() == plim::errc::stream_error ? fault_kind::usage
                                                            : fault_kind::data,
                    r.error() == plim::errc::memory_error ? "" : r.message()};
      // What the failing step wrote before it goes out first.
      const auto gave = static_cast<std::size_t>(engine_->total_out() - before);
      if (s.produced + gave == 0) throw f;
      s.produced += gave;
      failure_ = f;
      s.failed = true;
      return s;
    }
    s.consumed += r->consumed;
    s.produced += r->produced;
    if (r->ended) {
      ended_ = s.ended = true;
      return s;
    }
    // Stops when the engine left its piece unfilled or the piece was all the room left. With room
    // for 2.5 pieces, two full ones loop on and the half one returns.
    if (r->produced < piece.size() || piece.size() == room.size()) return s;
  }
}

void decoder::finish(std::size_t left) const {
  // Raises a fault that step() held back, in case no further step() came to throw it.
  if (failure_) throw *failure_;
  if (active_ == stream_format::automatic) {
    // Empty automatic input counts as complete, while a single leftover byte is truncated. Empty
    // input of a fixed wrapped or raw format fails below, as ended_ was never set.
    if (left == 0) return;
    fail(fault_kind::truncated, TEXT_ENDED_EARLY);
  }
  if (gzip_) {
    gzip_->finish();
    return;
  }
  if (!ended_) fail(fault_kind::truncated, TEXT_ENDED_EARLY);
}

}  // namespace plim::python
