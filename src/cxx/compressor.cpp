// The compression engine of the C++ interface: one StreamRecord driven
// through deflate(), raw for gzip, with the member's header and trailer
// written here around the raw data.
//
// A step goes through the phases in order, as far as the output allows:
// the gzip header (bytes prepared at construction), the DEFLATE data, the
// gzip trailer, the end.  Spans longer than the record's 32-bit counts are
// handed over in cuts, every cut but the last of the input with FLUSH_NONE,
// so that a span of any length makes the bytes one call would.  Totals are
// counted here in 64 bits.
//
// Level changes.  deflateParams may need output space for the flush that
// ends the old level's data, and may stop for lack of it; params() only
// records the change, and the next step carries it out into its output
// before anything else, as often as needed.  Until any input was taken
// there is nothing to flush, and the change is made at once.
#include <cstring>

#include "checksum/checksum.h"
#include "common/gzip_member.h"
#include "common/hook_memory.h"
#include "common/outcome.h"
#include "cxx/parallel_member.h"
#include "plim.h"

namespace plim {

namespace {

// The phase only moves forward; coreStart alone sets it back. Raw and wrapped data start at
// COMPRESS_DATA and go from there straight to COMPRESS_ENDED, since only gzip has a header and
// trailer made here.
enum : std::uint8_t {
  COMPRESS_HEADER = 0,   // gzip header bytes still to hand out
  COMPRESS_DATA = 1,     // deflate() running
  COMPRESS_TRAILER = 2,  // gzip trailer bytes still to hand out
  COMPRESS_ENDED = 3,
};

// The most one record count can hold.
inline constexpr std::size_t RECORD_COUNT_MAX = UINT32_MAX;

// The C++ enums are cast to int and handed straight to deflate(), deflateParams() and
// deflateInit2_(), with no table between, so the numbers of both sides have to agree.
static_assert(static_cast<int>(flush::none) == FLUSH_NONE);
static_assert(static_cast<int>(flush::partial) == FLUSH_PARTIAL);
static_assert(static_cast<int>(flush::sync) == FLUSH_SYNC);
static_assert(static_cast<int>(flush::full) == FLUSH_FULL);
static_assert(static_cast<int>(flush::finish) == FLUSH_FINISH);
static_assert(static_cast<int>(strategy::standard) == STRATEGY_DEFAULT);
static_assert(static_cast<int>(strategy::filtered) == STRATEGY_FILTERED);
static_assert(static_cast<int>(strategy::huffman_only) == STRATEGY_HUFFMAN_ONLY);

bool validLevel(int level) {
  return level >= LEVEL_DEFAULT && level <= 9;
}

bool validStrategy(plim::strategy s) {
  return static_cast<int>(s) <= STRATEGY_HUFFMAN_ONLY;
}

// The tests run in order and the first that fails gives the text. The name, comment, extra field
// and OS byte are looked at for gzip alone, so such values set with another format are ignored
// rather than refused.
Outcome compressorCheck(const compress_options& o) noexcept {
  const char* text = nullptr;
  if (o.format == format::automatic) {
    text = "automatic detection is for decompression";
  } else if (o.format > format::automatic) {
    // This test relies on automatic being the highest format value; a format added after it would
    // be refused here.
    text = "invalid format";
  } else if (!validLevel(o.level)) {
    text = "invalid level";
  } else if (!validStrategy(o.strategy)) {
    text = "invalid strategy";
  } else if (o.window_bits < 8 || o.window_bits > 15) {
    text = "invalid window bits";
  } else if (o.memory_level < 1 || o.memory_level > 9) {
    text = "invalid memory level";
  } else if (!hooksValid(o.hooks)) {
    text = "hooks need both functions";
  } else if (!o.dictionary.empty() && o.format != format::wrapped) {
    text = "a preset dictionary needs the wrapped format";
  } else if (o.dictionary.size() > UINT32_MAX) {
    // coreMake narrows the dictionary's size to 32 bits without testing again, so this bound is
    // what keeps that cast from cutting it short.
    text = "dictionary too large";
  } else if (o.format == format::gzip && o.name.find('\0') != std::string_view::npos) {
    // In a gzip header the name runs up to a zero byte, so one inside it would end the name early
    // and the rest would be read as the fields after it. The same holds for the comment.
    text = "a gzip name cannot hold a zero byte";
  } else if (o.format == format::gzip && o.name.size() > UINT32_MAX - GZIP_HEADER_FIXED - 1) {
    text = "gzip name too long";
  } else if (o.format == format::gzip && o.comment.find('\0') != std::string_view::npos) {
    text = "a gzip comment cannot hold a zero byte";
  } else if (o.format == format::gzip &&
             o.comment.size() > UINT32_MAX - GZIP_HEADER_FIXED - 1 - o.name.size() - 1) {
    text = "gzip comment too long";
  } else if (o.format == format::gzip && o.extra.size() > GZIP_EXTRA_MAX) {
    text = "gzip extra field too long";
  } else if (o.format == format::gzip && (o.os < -1 || o.os > 255)) {
    text = "invalid gzip OS byte";
  }
  return text != nullptr ? outcomeOf(errc::stream_error, text) : OUTCOME_OK;
}

Outcome statusOutcome(int status, const char* message) noexcept {
  const auto code = static_cast<errc>(status);
  return outcomeOf(code, message != nullptr && *message != '\0' ? message : statusText(status));
}

}  // namespace

Outcome compressOptionsCheck(const compress_options& options) noexcept {
  return compressorCheck(options);
}

// The state behind one compressor. It owns the engine in z, the header and the dictionary, all
// released by coreDestroy. The header is set only for gzip, the dictionary only for wrapped data
// made with one; otherwise the pointers stay null and the sizes 0. The sent counts run from 0 up
// to the size of what they count.
struct detail::compressor_core {
  StreamRecord z{};
  plim::hooks hooks{};
  plim::format format = format::gzip;
  std::uint8_t phase = COMPRESS_DATA;
  // While this is set, the two pending values wait for the next step that reaches the data phase
  // with output space. They mean nothing when it is false.
  bool params_pending = false;
  int pending_level = 0;
  plim::strategy pending_strategy{};

  unsigned char* header = nullptr;  // the gzip header, header_size bytes
  std::uint32_t header_size = 0;
  std::uint32_t header_sent = 0;
  unsigned char trailer[GZIP_TRAILER_SIZE] = {};
  std::uint32_t trailer_sent = 0;
  std::uint32_t crc = 0;  // CRC-32 of the data so far (gzip)

  unsigned char* dictionary = nullptr;  // a copy, loaded at start and reset
  std::uint32_t dictionary_size = 0;

  // Both totals move only when a step finishes, so during a step they still hold the figures from
  // before it. params() also reads total_in to tell whether the engine can have anything to flush.
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
};

namespace {

using Core = detail::compressor_core;

// Takes null, as a moved-from compressor holds, and cores only partly built: z.internal is null
// until an engine exists. The hooks are copied out first because they lie in the very block that
// hookDelete gives back.
void coreDestroy(Core* c) noexcept {
  if (c == nullptr) return;
  const plim::hooks h = c->hooks;
  if (c->z.internal != nullptr) deflateEnd(&c->z);
  hookRelease(h, c->header);
  hookRelease(h, c->dictionary);
  hookDelete(h, c);
}

// Loads the dictionary copy into a fresh (or freshly reset) engine.
Outcome coreLoadDictionary(Core& c) noexcept {
  if (c.dictionary_size == 0) return OUTCOME_OK;
  const int status = deflateSetDictionary(&c.z, c.dictionary, c.dictionary_size);
  return status == STATUS_OK ? OUTCOME_OK : statusOutcome(status, c.z.message);
}

// Sets the counts for a new stream but keeps the prepared header bytes, which are then handed out
// again from the first. A recorded level change is left standing too; reset() deals with it.
void coreStart(Core& c) noexcept {
  c.phase = c.format == format::gzip ? COMPRESS_HEADER : COMPRESS_DATA;
  c.header_sent = 0;
  c.trailer_sent = 0;
  c.crc = 0;
  c.total_in = 0;
  c.total_out = 0;
}

// Carries out a recorded level change with the output at out; false while
// its flush still waits for output space.
bool coreApplyParams(Core& c, unsigned char* out, std::size_t out_left, std::size_t& produced,
                     Outcome& failure) noexcept {
  // The flush must take no input, and in_next may still point into the span of an earlier step,
  // which the caller is free to have released. A valid address with a count of 0 replaces it.
  static const unsigned char nothing = 0;
  c.z.in_next = &nothing;
  c.z.in_left = 0;
  c.z.out_next = out;
  c.z.out_left = static_cast<std::uint32_t>(std::min(out_left, RECORD_COUNT_MAX));
  const std::uint32_t room = c.z.out_left;
  const int status = deflateParams(&c.z, c.pending_level, static_cast<int>(c.pending_strategy));
  // Counted before the status is looked at, because an incomplete flush has written output too.
  // With room 100 and 40 left afterwards, produced grows by 60 whether or not the change is made.
  produced += room - c.z.out_left;
  // STATUS_BUFFER_ERROR with space left: there was nothing to flush, and
  // the change is made; with the space used up, the flush is not complete.
  if (status == STATUS_OK || (status == STATUS_BUFFER_ERROR && c.z.out_left != 0)) {
    c.params_pending = false;
    return true;
  }
  // A flush cut short by full output is no failure: failure stays clear, the change stays
  // recorded, and the next step goes on with it.
  if (status != STATUS_BUFFER_ERROR) failure = statusOutcome(status, c.z.message);
  return false;
}

// Loops over the phases, so one call with enough output can write the header, the data and the
// trailer and report the end. Every return goes through finish(), so the totals also count what
// was taken and given before a failure.
Outcome coreStep(Core& c, std::span<const std::byte> input, std::span<std::byte> output, flush mode,
                 step_result& r) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  std::size_t in_left = input.size();
  std::size_t out_left = output.size();
  Outcome failure;
  auto finish = [&] {
    r.consumed = input.size() - in_left;
    r.produced = output.size() - out_left;
    c.total_in += r.consumed;
    c.total_out += r.produced;
    return failure;
  };
  // Copies as much of bytes as fits and tells whether all of it is out. The sent count lives in
  // the core, so the next step resumes there: a 10-byte header with 4 bytes of output per step
  // goes out as 4, 4 and 2. The copy is skipped for 0 bytes because out may be null for an empty
  // span.
  auto handOut = [&](const unsigned char* bytes, std::uint32_t size, std::uint32_t& sent) {
    const std::size_t n = std::min<std::size_t>(size - sent, out_left);
    if (n != 0) std::memcpy(out, bytes + sent, n);
    sent += static_cast<std::uint32_t>(n);
    out += n;
    out_left -= n;
    return sent == size;
  };

  for (;;) {
    switch (c.phase) {
      case COMPRESS_HEADER:
        if (!handOut(c.header, c.header_size, c.header_sent)) return finish();
        c.phase = COMPRESS_DATA;
        break;

      case COMPRESS_DATA: {
        if (out_left == 0) return finish();
        if (c.params_pending) {
          std::size_t produced = 0;
          const bool applied = coreApplyParams(c, out, out_left, produced, failure);
          out += produced;
          out_left -= produced;
          // The input waits untouched until the change is made, since data taken earlier would
          // still be compressed at the old level.
          if (!applied) return finish();
        }
        int status;
        for (;;) {
          // With 64-bit sizes, an input of 5368709120 bytes goes in as 4294967295 with FLUSH_NONE
          // and then, once those are taken, 1073741825 with the caller's mode. Empty input counts
          // as the last cut (0 equals 0), so a flush or finish without data still reaches the
          // engine.
          const auto in_cut = static_cast<std::uint32_t>(std::min(in_left, RECORD_COUNT_MAX));
          const auto out_cut = static_cast<std::uint32_t>(std::min(out_left, RECORD_COUNT_MAX));
          c.z.in_next = in;
          c.z.in_left = in_cut;
          c.z.out_next = out;
          c.z.out_left = out_cut;
          status = deflate(&c.z, in_cut == in_left ? static_cast<int>(mode) : FLUSH_NONE);
          const std::uint32_t took = in_cut - c.z.in_left;
          const std::uint32_t gave = out_cut - c.z.out_left;
          // The engine runs raw for gzip, so the checksum is kept here. It covers only the bytes
          // taken in this round and has to be updated before in moves past them.
          if (c.format == format::gzip) c.crc = crc32Update(c.crc, in, took);
          in += took;
          in_left -= took;
          out += gave;
          out_left -= gave;
          // Another round only where a cut, not the call, stopped short.
          if (status != STATUS_OK || out_left == 0) break;
          if (!(c.z.in_left == 0 && in_left != 0) && !(c.z.out_left == 0 && out_left != 0)) break;
        }
        // STATUS_BUFFER_ERROR means here that the engine could not go on with the space and input
        // it had. That is an ordinary outcome, and the caller sees it in the two counts.
        if (status == STATUS_OK || status == STATUS_BUFFER_ERROR) return finish();
        if (status != STATUS_STREAM_END) {
          failure = statusOutcome(status, c.z.message);
          return finish();
        }
        // The trailer needs the length of the whole input, and total_in does not yet include this
        // step, so its share is added. The gzip format stores the length modulo 2^32: 4294967306
        // bytes are written as 10.
        if (c.format == format::gzip) {
          gzipTrailerWrite(c.trailer, c.crc,
                           static_cast<std::uint32_t>(c.total_in + (input.size() - in_left)));
          c.phase = COMPRESS_TRAILER;
        } else {
          c.phase = COMPRESS_ENDED;
        }
        break;
      }

      case COMPRESS_TRAILER:
        if (!handOut(c.trailer, GZIP_TRAILER_SIZE, c.trailer_sent)) return finish();
        c.phase = COMPRESS_ENDED;
        break;

      default:
        // A step after the end succeeds and reports the end again as long as it brings no input;
        // further input is an error and leaves ended false.
        if (in_left != 0) failure = outcomeOf(errc::stream_error, TEXT_ENDED);
        r.ended = !failure.failed();
        return finish();
    }
  }
}

// Sets made only on success. Any failure after the core is allocated ends in coreDestroy, which
// releases whatever had been built by then.
Outcome coreMake(const compress_options& o, Core*& made) noexcept {
  made = nullptr;
  if (const Outcome bad = compressorCheck(o); bad.failed()) return bad;
  Core* c = hookNew<Core>(o.hooks);
  if (c == nullptr) return outcomeOf(errc::memory_error, TEXT_MEMORY);
  // The hooks go in before anything that can fail, because coreDestroy releases the core through
  // this copy.
  c->hooks = o.hooks;
  c->format = o.format;
  c->z.alloc_hook = o.hooks.allocate;
  c->z.free_hook = o.hooks.release;
  c->z.hook_context = o.hooks.context;
  // A negative count asks the engine for raw data: 15 is passed as 15 for the wrapped format and
  // as -15 for raw and gzip.
  const int bits = o.format == format::wrapped ? o.window_bits : -o.window_bits;
  const int status =
      deflateInit2_(&c->z, o.level, METHOD_DEFLATED, bits, o.memory_level,
                    static_cast<int>(o.strategy), VERSION_STRING, STREAM_RECORD_SIZE);
  Outcome failure;
  if (status != STATUS_OK) {
    failure = statusOutcome(status, c->z.message);
  } else if (o.format == format::gzip) {
    const std::size_t size = gzipHeaderSize(o);
    c->header = static_cast<unsigned char*>(hookAllocate(o.hooks, size));
    if (c->header == nullptr) {
      failure = outcomeOf(errc::memory_error, TEXT_MEMORY);
    } else {
      gzipHeaderWrite(c->header, o);
      c->header_size = static_cast<std::uint32_t>(size);
    }
  } else if (!o.dictionary.empty()) {
    c->dictionary = static_cast<unsigned char*>(hookAllocate(o.hooks, o.dictionary.size()));
    if (c->dictionary == nullptr) {
      failure = outcomeOf(errc::memory_error, TEXT_MEMORY);
    } else {
      // The copy outlives the caller's options, because reset() has to load the same dictionary
      // again.
      std::memcpy(c->dictionary, o.dictionary.data(), o.dictionary.size());
      c->dictionary_size = static_cast<std::uint32_t>(o.dictionary.size());
      failure = coreLoadDictionary(*c);
    }
  }
  if (failure.failed()) {
    coreDestroy(c);
    return failure;
  }
  coreStart(*c);
  made = c;
  return OUTCOME_OK;
}

Outcome coreCopy(const Core& from, Core*& made) noexcept {
  made = nullptr;
  Core* c = hookNew<Core>(from.hooks);
  if (c == nullptr) return outcomeOf(errc::memory_error, TEXT_MEMORY);
  // Everything but the engine and the two buffers is plain state.
  const StreamRecord engine_record = c->z;
  *c = from;
  // The assignment brought over the source's engine record and buffer pointers. They are replaced
  // at once, so that a failure below does not make coreDestroy release what still belongs to the
  // source.
  c->z = engine_record;
  c->header = nullptr;
  c->dictionary = nullptr;
  Outcome failure;
  const int status = deflateCopy(&c->z, &from.z);
  if (status != STATUS_OK) {
    // After a failed copy the record may not hold an engine of its own, so it is cleared to keep
    // coreDestroy from calling deflateEnd on it.
    c->z.internal = nullptr;
    failure = statusOutcome(status, nullptr);
  }
  // Gives null for an absent buffer and does nothing once something has failed, so the first
  // failure is the one reported.
  auto duplicate = [&](const unsigned char* bytes, std::uint32_t size) -> unsigned char* {
    if (bytes == nullptr || failure.failed()) return nullptr;
    auto* copy = static_cast<unsigned char*>(hookAllocate(from.hooks, size));
    if (copy == nullptr) {
      failure = outcomeOf(errc::memory_error, TEXT_MEMORY);
      return nullptr;
    }
    std::memcpy(copy, bytes, size);
    return copy;
  };
  c->header = duplicate(from.header, from.header_size);
  c->dictionary = duplicate(from.dictionary, from.dictionary_size);
  if (failure.failed()) {
    coreDestroy(c);
    return failure;
  }
  made = c;
  return OUTCOME_OK;
}

}  // namespace

compressor::compressor(const compress_options& options) {
  outcomeCheck(coreMake(options, core_));
}

result<compressor> compressor::make(const compress_options& options, std::nothrow_t) noexcept {
  Core* made;
  const Outcome outcome = coreMake(options, made);
  if (outcome.failed()) return outcomeResult<compressor>(outcome);
  return compressor(made);
}

compressor& compressor::operator=(compressor&& other) noexcept {
  if (this != &other) {
    // The old core goes first, which is why assigning to itself must be ruled out above. The other
    // object is left with null, and the members that use the core test for that.
    coreDestroy(core_);
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

compressor::~compressor() {
  coreDestroy(core_);
}

step_result compressor::step(std::span<const std::byte> input, std::span<std::byte> output,
                             plim::flush mode) {
  step_result r;
  // When this throws, the counts in r are lost to the caller, but total_in() and total_out() have
  // still moved by them.
  outcomeCheck(core_ != nullptr ? coreStep(*core_, input, output, mode, r)
                                : outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  return r;
}

result<step_result> compressor::step(std::span<const std::byte> input, std::span<std::byte> output,
                                     plim::flush mode, std::nothrow_t) noexcept {
  step_result r;
  const Outcome outcome = core_ != nullptr ? coreStep(*core_, input, output, mode, r)
                                           : outcomeOf(errc::stream_error, TEXT_MOVED_FROM);
  if (outcome.failed()) return outcomeResult<step_result>(outcome);
  return r;
}

std::error_code compressor::params(int level, plim::strategy how, std::nothrow_t) noexcept {
  if (core_ == nullptr) return make_error_code(errc::stream_error);
  if (!validLevel(level) || !validStrategy(how)) return make_error_code(errc::stream_error);
  // A second change before the next step simply replaces the first: level 9 and then level 1
  // leaves only level 1 to carry out. If the immediate call below fails, the change stays recorded
  // and the next step tries it.
  core_->params_pending = true;
  core_->pending_level = level;
  core_->pending_strategy = how;
  // With no input taken there is nothing to flush, and no output is needed.
  if (core_->total_in == 0) {
    const int status = deflateParams(&core_->z, level, static_cast<int>(how));
    if (status != STATUS_OK) return make_error_code(static_cast<errc>(status));
    core_->params_pending = false;
  }
  return {};
}

void compressor::params(int level, plim::strategy how) {
  if (core_ == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  // The tests are made here as well as in the other overload because an error_code cannot carry
  // these texts.
  if (!validLevel(level)) outcomeThrow(outcomeOf(errc::stream_error, "invalid level"));
  if (!validStrategy(how)) outcomeThrow(outcomeOf(errc::stream_error, "invalid strategy"));
  if (const std::error_code code = params(level, how, std::nothrow)) {
    outcomeThrow(outcomeOf(static_cast<errc>(code.value()), "cannot change the parameters"));
  }
}

std::error_code compressor::reset(std::nothrow_t) noexcept {
  if (core_ == nullptr) return make_error_code(errc::stream_error);
  const int status = deflateReset(&core_->z);
  if (status != STATUS_OK) return make_error_code(static_cast<errc>(status));
  // This has to come before the params() call below: it sets total_in to 0, which lets a change
  // still pending be made at once instead of waiting for a step.
  coreStart(*core_);
  if (const Outcome loaded = coreLoadDictionary(*core_); loaded.failed()) {
    return outcomeCode(loaded);
  }
  if (core_->params_pending) {
    return params(core_->pending_level, core_->pending_strategy, std::nothrow);
  }
  return {};
}

void compressor::reset() {
  if (core_ == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  if (const std::error_code code = reset(std::nothrow)) {
    outcomeThrow(outcomeOf(static_cast<errc>(code.value()), "cannot reset the compressor"));
  }
}

result<compressor> compressor::copy(std::nothrow_t) const noexcept {
  if (core_ == nullptr)
    return outcomeResult<compressor>(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  Core* made;
  const Outcome outcome = coreCopy(*core_, made);
  if (outcome.failed()) return outcomeResult<compressor>(outcome);
  return compressor(made);
}

compressor compressor::copy() const {
  result<compressor> made = copy(std::nothrow);
  // Passes on the code and text of the failed copy, where the other throwing members put a text of
  // their own.
  if (!made) outcomeThrow(outcomeOf(static_cast<errc>(made.error().value()), made.message()));
  return std::move(made).value();
}

std::uint64_t compressor::total_in() const noexcept {
  return core_ != nullptr ? core_->total_in : 0;
}

// For gzip this includes the header and trailer bytes, since they leave through the same output
// count as the data. Like total_in(), it starts again from 0 at a reset.
std::uint64_t compressor::total_out() const noexcept {
  return core_ != nullptr ? core_->total_out : 0;
}

}  // namespace plim
