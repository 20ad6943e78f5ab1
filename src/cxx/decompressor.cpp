// The decompression engine of the C++ interface: one StreamRecord driven
// through inflate(), raw for gzip, with the members' headers and trailers
// read and checked here, automatic detection of the format, an output
// limit, and the preset dictionary handed over when the stream asks.
//
// Phases, in order for each stream (for gzip, each member): detection
// (automatic only), the gzip header, the DEFLATE data, the gzip trailer, the
// end.  After a gzip member's end the next input byte starts another member.
//
// Detection needs two bytes.  When a step brings only one, that byte is
// taken and held; with the second the format is known, the engine made,
// and a held byte goes to the gzip reader or into inflate, which takes a
// lone first byte without output (no block ends within eight bits).
//
// The limit.  Output is offered to inflate only up to the limit; once it is
// reached, inflate gets a one-byte probe instead, and a byte in it means
// the data goes on past the limit.  So the limit stops a step before the
// excess is delivered, and data of exactly the limit's size ends normally.
//
// The end of raw data: inflate stops just past the last block's last byte,
// whatever the spans, so a gzip trailer, or what follows raw data, begins
// at the next input byte.
//
// A dictionary request stops the step that meets it, with what it consumed
// and produced; giving the dictionary, or failing for the want of one,
// happens at the start of the next step, which has consumed nothing yet,
// so that failure leaves the caller's input accounting intact.
//
// Recording an index (options.record).  Every member's start is told to
// the recorder, and block boundaries near the points: inflate runs freely
// until the output comes within two windows of the recorder's threshold
// (it may decode up to a window ahead of what it delivers, so no boundary
// past the threshold is passed unseen), then stops at every block header
// until a point is taken.  The output from a window before the threshold
// and the input consumed go to the recorder as they pass.
#include <cstring>
#include <new>

#include "checksum/checksum.h"
#include "common/gzip_member.h"
#include "common/hook_memory.h"
#include "common/outcome.h"
#include "cxx/decompressor_resume.h"
#include "cxx/index_core.h"
#include "decompress/inflate_boundary.h"
#include "decompress/inflate_resume.h"
#include "plim.h"

namespace plim {

namespace {

enum : std::uint8_t {
  DECOMPRESS_DETECT = 0,
  DECOMPRESS_HEADER = 1,   // a gzip member header
  DECOMPRESS_DATA = 2,     // inflate() running
  DECOMPRESS_TRAILER = 3,  // a gzip member trailer
  DECOMPRESS_ENDED = 4,
};

inline constexpr std::size_t RECORD_COUNT_MAX = UINT32_MAX;

inline constexpr const char* TEXT_INDEX_GZIP = "an index needs gzip data";

// inflate wants a non-null input pointer even for no input.
const unsigned char NO_INPUT = 0;

Outcome statusOutcome(int status, const char* message) noexcept {
  return outcomeOf(static_cast<errc>(status),
                   message != nullptr && *message != '\0' ? message : statusText(status));
}

}  // namespace

struct detail::decompressor_core {
  StreamRecord z{};
  plim::hooks hooks{};
  plim::format requested = format::automatic;
  plim::format active = format::automatic;
  int window_bits = 15;
  bool engine_raw = false;  // the engine, when made, decodes raw data
  std::uint8_t phase = DECOMPRESS_DETECT;
  bool held = false;  // one detection byte taken, format not yet known
  unsigned char held_byte = 0;
  bool awaiting_dictionary = false;
  bool later_member = false;  // a gzip member has ended before this one
  bool data_failure = false;  // the failure is inside the DEFLATE data

  GzipHeaderReader header{};
  char* name = nullptr;  // GZIP_TEXT_SIZE bytes, once a gzip stream is known: name, comment
  unsigned char trailer[GZIP_TRAILER_SIZE] = {};
  std::uint32_t trailer_count = 0;
  std::uint32_t crc = 0;          // of the member's data so far
  std::uint32_t member_size = 0;  // modulo 2^32

  unsigned char* dictionary = nullptr;
  std::uint32_t dictionary_size = 0;
  std::uint32_t dictionary_id = 0;

  std::uint64_t limit = 0;
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
  Outcome failure;  // final until reset, or sync within the data

  // Resumed inside a member whose check value so far is not known: its
  // trailer is not compared.
  bool unchecked_member = false;

  // options.record: the points of the decoding go there.
  IndexRecorder* recorder = nullptr;
  bool recorder_owned = true;  // else another decoder's: boundaries and output only
  bool member_told = false;    // this member's start has gone to the recorder

  header_callback on_header;  // options.on_header
  bool one_member = false;    // gzip: ended after the first member, as raw data ends
};

namespace {

using Core = detail::decompressor_core;

void coreEndEngine(Core& c) noexcept {
  if (c.z.internal != nullptr) inflateEnd(&c.z);
  c.z.internal = nullptr;
}

void coreDestroy(Core* c) noexcept {
  if (c == nullptr) return;
  const plim::hooks h = c->hooks;
  coreEndEngine(*c);
  if (c->recorder_owned) delete c->recorder;
  hookRelease(h, c->name);
  hookRelease(h, c->header.extra);
  hookRelease(h, c->dictionary);
  hookDelete(h, c);
}

// The buffer for gzip file names and comments: at construction for gzip,
// at detection for automatic, so that other streams do without it.
Outcome coreNameBuffer(Core& c) noexcept {
  if (c.name != nullptr) return OUTCOME_OK;
  c.name = static_cast<char*>(hookAllocate(c.hooks, GZIP_TEXT_SIZE));
  if (c.name == nullptr) return outcomeOf(errc::memory_error, TEXT_MEMORY);
  c.name[0] = '\0';
  c.name[GZIP_NAME_MAX + 1] = '\0';
  c.header.keep_extra = true;
  return OUTCOME_OK;
}

// Room for the extra field the header reader has met, which it waits for:
// grown to the largest field seen, so a file of many members allocates
// once.
Outcome coreExtraBuffer(Core& c) noexcept {
  GzipHeaderReader& r = c.header;
  auto* bigger = static_cast<unsigned char*>(hookAllocate(c.hooks, r.extra_length));
  if (bigger == nullptr) return outcomeOf(errc::memory_error, TEXT_MEMORY);
  hookRelease(c.hooks, r.extra);
  r.extra = bigger;
  r.extra_capacity = r.extra_length;
  r.extra_wanted = false;
  return OUTCOME_OK;
}

// Makes (or keeps, when it already decodes the right kind) the engine for
// the active format.
Outcome coreEngine(Core& c) noexcept {
  const bool raw = c.active != format::wrapped;
  if (c.z.internal != nullptr) {
    if (c.engine_raw == raw) {
      inflateReset(&c.z);
      return OUTCOME_OK;
    }
    coreEndEngine(c);
  }
  c.z.alloc_hook = c.hooks.allocate;
  c.z.free_hook = c.hooks.release;
  c.z.hook_context = c.hooks.context;
  const int status =
      inflateInit2_(&c.z, raw ? -c.window_bits : c.window_bits, VERSION_STRING, STREAM_RECORD_SIZE);
  if (status != STATUS_OK) {
    c.z.internal = nullptr;
    return statusOutcome(status, nullptr);
  }
  c.engine_raw = raw;
  return OUTCOME_OK;
}

void coreStartMember(Core& c) noexcept {
  gzipHeaderStart(c.header, c.name, c.name != nullptr ? c.name + GZIP_NAME_MAX + 1 : nullptr);
  c.member_told = false;
  c.unchecked_member = false;
  c.phase = DECOMPRESS_HEADER;
  c.trailer_count = 0;
  c.crc = 0;
  c.member_size = 0;
}

// The phase the active format begins with.
void coreStartData(Core& c) noexcept {
  if (c.active == format::gzip) {
    coreStartMember(c);
  } else {
    c.phase = DECOMPRESS_DATA;
  }
}

Outcome coreGiveDictionary(Core& c) noexcept {
  if (c.dictionary == nullptr) return outcomeOf(errc::need_dictionary, TEXT_NEED_DICTIONARY);
  const int status = inflateSetDictionary(&c.z, c.dictionary, c.dictionary_size);
  if (status == STATUS_DATA_ERROR) return outcomeOf(errc::data_error, TEXT_DICTIONARY_MISMATCH);
  if (status != STATUS_OK) return statusOutcome(status, c.z.message);
  c.awaiting_dictionary = false;
  return OUTCOME_OK;
}

struct Cursor {
  const unsigned char* in;
  std::size_t in_left;
  unsigned char* out;
  std::size_t out_left;
};

// A block boundary inflate stands at, to the recorder: its output offset
// (the bytes decoded but not yet delivered included) and bit.
Outcome coreTellBoundary(Core& c, const InflateBoundary& at, std::uint64_t delivered,
                         std::uint64_t in_at) noexcept {
  try {
    c.recorder->boundary(delivered + at.pending, in_at * 8 - at.count, false);
  } catch (const std::bad_alloc&) {
    return outcomeOf(errc::memory_error, TEXT_MEMORY);
  }
  return OUTCOME_OK;
}

// inflate over the cursor until it stops for want of input or output, at
// the stream's end, or at a dictionary request (phase and flags set).
// in_at: the absolute input offset of the cursor's input.
Outcome coreInflate(Core& c, Cursor& k, std::uint64_t produced_before,
                    std::uint64_t in_at) noexcept {
  for (;;) {
    const std::uint64_t delivered = c.total_out + produced_before;
    const std::uint64_t allowance = c.limit - delivered;
    unsigned char probe;
    const bool probing = allowance == 0;
    if (k.out_left == 0) return OUTCOME_OK;
    const auto in_cut = static_cast<std::uint32_t>(std::min(k.in_left, RECORD_COUNT_MAX));
    auto out_cut = probing ? 1u
                           : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                 std::min(k.out_left, RECORD_COUNT_MAX), allowance));
    if (c.recorder != nullptr) {
      const std::uint64_t threshold = c.recorder->threshold();
      const std::uint64_t arm_at = threshold > 2 * INDEX_WINDOW ? threshold - 2 * INDEX_WINDOW : 0;
      if (delivered < arm_at) {
        inflateBoundaryDisarm(&c.z);
        if (!probing)
          out_cut =
              static_cast<std::uint32_t>(std::min<std::uint64_t>(out_cut, arm_at - delivered));
      } else if (InflateBoundary at; inflateBoundaryArm(&c.z, &at)) {
        if (const Outcome o = coreTellBoundary(c, at, delivered, in_at); o.failed()) return o;
        continue;
      }
    }
    unsigned char* out = probing ? &probe : k.out;
    c.z.in_next = in_cut != 0 ? k.in : &NO_INPUT;
    c.z.in_left = in_cut;
    c.z.out_next = out;
    c.z.out_left = out_cut;
    const int status = inflate(&c.z, FLUSH_NONE);
    const std::uint32_t took = in_cut - c.z.in_left;
    const std::uint32_t gave = out_cut - c.z.out_left;
    k.in += took;
    k.in_left -= took;
    in_at += took;
    if (gave != 0) {
      if (probing) return outcomeOf(errc::buffer_error, TEXT_LIMIT);
      if (c.active == format::gzip) {
        c.crc = crc32Update(c.crc, k.out, gave);
        c.member_size += gave;
      }
      if (c.recorder != nullptr) c.recorder->output(k.out, gave);
      k.out += gave;
      k.out_left -= gave;
      produced_before += gave;
    }
    // A stop may be the call's only progress (a block's end code, from
    // bits already buffered): STATUS_BUFFER_ERROR, and then go on.
    if (c.recorder != nullptr && (status == STATUS_OK || status == STATUS_BUFFER_ERROR)) {
      if (InflateBoundary at; inflateBoundaryStopped(&c.z, &at)) {
        const Outcome o = coreTellBoundary(c, at, c.total_out + produced_before, in_at);
        if (o.failed()) return o;
        continue;
      }
    }
    switch (status) {
      case STATUS_OK:
        // inflate stopped with its input or its output used up.  Another
        // round where that was a cut or the limit, not the caller's span.
        if (k.out_left == 0) return OUTCOME_OK;
        if (c.z.out_left == 0) break;
        if (k.in_left == 0 || c.z.in_left != 0) return OUTCOME_OK;
        break;
      case STATUS_BUFFER_ERROR:
        return OUTCOME_OK;
      case STATUS_STREAM_END:
        c.phase = c.active == format::gzip ? DECOMPRESS_TRAILER : DECOMPRESS_ENDED;
        return OUTCOME_OK;
      case STATUS_NEED_DICTIONARY:
        c.awaiting_dictionary = true;
        c.dictionary_id = c.z.checksum;
        return OUTCOME_OK;
      case STATUS_DATA_ERROR:
        c.data_failure = true;
        return statusOutcome(status, c.z.message);
      default:
        return statusOutcome(status, c.z.message);
    }
  }
}

Outcome coreStep(Core& c, std::span<const std::byte> input, std::span<std::byte> output,
                 step_result& r) noexcept {
  if (c.failure.failed()) return c.failure;
  Cursor k{reinterpret_cast<const unsigned char*>(input.data()), input.size(),
           reinterpret_cast<unsigned char*>(output.data()), output.size()};
  Outcome failure;
  auto finish = [&] {
    r.consumed = input.size() - k.in_left;
    r.produced = output.size() - k.out_left;
    if (c.recorder != nullptr && c.recorder_owned) {
      c.recorder->input(reinterpret_cast<const unsigned char*>(input.data()), r.consumed);
      if (r.ended && !failure.failed()) c.recorder->finish();
    }
    c.total_in += r.consumed;
    c.total_out += r.produced;
    // A stream waiting for its dictionary is intact: the caller may give
    // one and go on.  Every other failure is final.
    if (failure.failed() && !c.awaiting_dictionary) c.failure = failure;
    return failure;
  };

  for (;;) {
    switch (c.phase) {
      case DECOMPRESS_DETECT: {
        if (k.in_left == 0) return finish();
        if (!c.held && k.in_left == 1) {
          c.held = true;
          c.held_byte = *k.in++;
          --k.in_left;
          return finish();
        }
        const std::byte prefix[2] = {std::byte{c.held ? c.held_byte : k.in[0]},
                                     std::byte{c.held ? k.in[0] : k.in[1]}};
        c.active = detect(std::span<const std::byte>(prefix));
        if (c.recorder != nullptr && c.active != format::gzip) {
          failure = outcomeOf(errc::stream_error, TEXT_INDEX_GZIP);
          return finish();
        }
        if (c.active == format::gzip) failure = coreNameBuffer(c);
        if (!failure.failed()) failure = coreEngine(c);
        if (failure.failed()) return finish();
        coreStartData(c);
        if (c.held) {
          c.held = false;
          bool done;
          if (c.active == format::gzip) {
            gzipHeaderRead(c.header, &c.held_byte, 1, &done, &failure);
          } else {
            c.z.in_next = &c.held_byte;
            c.z.in_left = 1;
            c.z.out_next = nullptr;
            c.z.out_left = 0;
            const int status = inflate(&c.z, FLUSH_NONE);
            if (status == STATUS_DATA_ERROR) c.data_failure = true;
            if (status < STATUS_OK && status != STATUS_BUFFER_ERROR) {
              failure = statusOutcome(status, c.z.message);
            }
          }
          if (failure.failed()) return finish();
        }
        break;
      }

      case DECOMPRESS_HEADER: {
        if (c.recorder != nullptr && !c.member_told) {
          // The header's first byte: held from the step before, or next.
          const std::uint64_t at =
              c.total_in + (input.size() - k.in_left) - (c.header.count != 0 ? c.header.count : 0);
          try {
            c.recorder->boundary(c.total_out + (output.size() - k.out_left), at * 8, true);
          } catch (const std::bad_alloc&) {
            failure = outcomeOf(errc::memory_error, TEXT_MEMORY);
            return finish();
          }
          c.member_told = true;
        }
        bool done;
        const std::size_t n = gzipHeaderRead(c.header, k.in, k.in_left, &done, &failure);
        k.in += n;
        k.in_left -= n;
        if (failure.failed()) {
          if (c.later_member && gzipHeaderAtMagic(c.header)) {
            failure.message = TEXT_TRAILING;
          }
          return finish();
        }
        if (c.header.extra_wanted) {
          failure = coreExtraBuffer(c);
          if (failure.failed()) return finish();
          break;
        }
        if (!done) return finish();
        if (c.on_header) c.on_header(gzipHeaderFields(c.header));
        c.phase = DECOMPRESS_DATA;
        break;
      }

      case DECOMPRESS_DATA: {
        if (c.awaiting_dictionary) {
          // Only at the start of a step: the one that met the request ended.
          failure = coreGiveDictionary(c);
          if (failure.failed()) return finish();
        }
        failure =
            coreInflate(c, k, output.size() - k.out_left, c.total_in + (input.size() - k.in_left));
        if (failure.failed() || c.phase == DECOMPRESS_DATA) return finish();
        break;
      }

      case DECOMPRESS_TRAILER: {
        const std::size_t n = std::min<std::size_t>(GZIP_TRAILER_SIZE - c.trailer_count, k.in_left);
        if (n != 0) std::memcpy(c.trailer + c.trailer_count, k.in, n);
        c.trailer_count += static_cast<std::uint32_t>(n);
        k.in += n;
        k.in_left -= n;
        if (c.trailer_count < GZIP_TRAILER_SIZE) return finish();
        if (c.unchecked_member) {
          c.unchecked_member = false;
        } else if (gzipLoad32(c.trailer) != c.crc) {
          failure = outcomeOf(errc::data_error, TEXT_DATA_CHECK);
        } else if (gzipLoad32(c.trailer + 4) != c.member_size) {
          failure = outcomeOf(errc::data_error, TEXT_LENGTH_CHECK);
        }
        if (failure.failed()) return finish();
        c.phase = DECOMPRESS_ENDED;
        c.later_member = true;
        break;
      }

      default:
        if (c.active == format::gzip && k.in_left != 0 && !c.one_member) {
          inflateReset(&c.z);
          coreStartMember(c);
          break;
        }
        r.ended = true;
        return finish();
    }
  }
}

Outcome coreSync(Core& c, std::span<const std::byte> input, sync_result& r) noexcept {
  if (c.phase == DECOMPRESS_DETECT) {
    return outcomeOf(errc::stream_error, "the format is not known yet");
  }
  if (c.failure.failed() && !c.data_failure) return c.failure;
  if (c.phase != DECOMPRESS_DATA) {
    return outcomeOf(errc::data_error, "no full-flush point can follow here");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t in_left = input.size();
  int status;
  do {
    const auto in_cut = static_cast<std::uint32_t>(std::min(in_left, RECORD_COUNT_MAX));
    c.z.in_next = in_cut != 0 ? in : &NO_INPUT;
    c.z.in_left = in_cut;
    status = inflateSync(&c.z);
    const std::uint32_t took = in_cut - c.z.in_left;
    // A failure that cannot be skipped takes nothing from a non-empty input.
    if (status == STATUS_DATA_ERROR && took == 0 && in_cut != 0) {
      c.data_failure = false;
      return outcomeOf(errc::data_error, "no full-flush point can follow here");
    }
    in += took;
    in_left -= took;
  } while (status == STATUS_DATA_ERROR && in_left != 0);
  r.consumed = input.size() - in_left;
  c.total_in += r.consumed;
  if (status == STATUS_STREAM_ERROR) return statusOutcome(status, c.z.message);
  r.found = status == STATUS_OK;
  if (r.found) {
    c.failure = Outcome{};
    c.data_failure = false;
  } else if (!c.failure.failed()) {
    // inflateSync has stopped the decoder; until a marker is found the
    // stream cannot go on.
    c.failure = outcomeOf(errc::data_error, "no full-flush point found yet");
    c.data_failure = true;
  }
  return OUTCOME_OK;
}

Outcome coreSetDictionary(Core& c, std::span<const std::byte> dictionary) noexcept {
  if (dictionary.size() > UINT32_MAX) return outcomeOf(errc::stream_error, "dictionary too large");
  unsigned char* copy = nullptr;
  if (!dictionary.empty()) {
    copy = static_cast<unsigned char*>(hookAllocate(c.hooks, dictionary.size()));
    if (copy == nullptr) return outcomeOf(errc::memory_error, TEXT_MEMORY);
    std::memcpy(copy, dictionary.data(), dictionary.size());
  }
  hookRelease(c.hooks, c.dictionary);
  c.dictionary = copy;
  c.dictionary_size = static_cast<std::uint32_t>(dictionary.size());
  if (c.awaiting_dictionary && !c.failure.failed()) return coreGiveDictionary(c);
  return OUTCOME_OK;
}

void coreRestart(Core& c) noexcept {
  c.failure = Outcome{};
  c.data_failure = false;
  c.awaiting_dictionary = false;
  c.later_member = false;
  c.held = false;
  c.dictionary_id = 0;
  c.total_in = 0;
  c.total_out = 0;
  gzipHeaderStart(c.header, c.name, c.name != nullptr ? c.name + GZIP_NAME_MAX + 1 : nullptr);
  c.unchecked_member = false;
  c.member_told = false;
  if (c.recorder != nullptr && c.recorder_owned) c.recorder->start();
  if (c.requested == format::automatic) {
    c.active = format::automatic;
    c.phase = DECOMPRESS_DETECT;
  } else {
    c.active = c.requested;
    coreStartData(c);
  }
}

}  // namespace

Outcome decompressOptionsCheck(const decompress_options& o) noexcept {
  const char* bad = nullptr;
  if (o.format > format::automatic) {
    bad = "invalid format";
  } else if (o.window_bits < 8 || o.window_bits > 15) {
    bad = "invalid window bits";
  } else if (!hooksValid(o.hooks)) {
    bad = "hooks need both functions";
  } else if (!o.dictionary.empty() && (o.format == format::raw || o.format == format::gzip)) {
    bad = "a preset dictionary needs the wrapped format";
  } else if (o.record != nullptr && o.format != format::gzip && o.format != format::automatic) {
    bad = TEXT_INDEX_GZIP;
  }
  return bad != nullptr ? outcomeOf(errc::stream_error, bad) : OUTCOME_OK;
}

namespace {

Outcome coreMake(const decompress_options& o, Core*& made) noexcept {
  made = nullptr;
  if (const Outcome bad = decompressOptionsCheck(o); bad.failed()) return bad;

  Core* c = hookNew<Core>(o.hooks);
  if (c == nullptr) return outcomeOf(errc::memory_error, TEXT_MEMORY);
  c->hooks = o.hooks;
  c->requested = o.format;
  c->window_bits = o.window_bits;
  c->limit = o.limit;
  c->on_header = o.on_header;
  Outcome failure;
  if (o.record != nullptr) {
    detail::gzip_index_core* index = detail::index_access::core(*o.record);
    try {
      if (index == nullptr) {
        failure = outcomeOf(errc::stream_error, TEXT_MOVED_FROM);
      } else {
        c->recorder = new IndexRecorder(*index);
      }
    } catch (const std::bad_alloc&) {
      failure = outcomeOf(errc::memory_error, TEXT_MEMORY);
    }
  }
  if (!failure.failed() && o.format == format::gzip) failure = coreNameBuffer(*c);
  if (!failure.failed()) failure = coreSetDictionary(*c, o.dictionary);
  coreRestart(*c);
  if (!failure.failed() && o.format != format::automatic) failure = coreEngine(*c);
  if (failure.failed()) {
    coreDestroy(c);
    return failure;
  }
  made = c;
  return OUTCOME_OK;
}

}  // namespace

bool decompressPassesThrough(std::span<const std::byte> prefix, const decompress_options& o,
                             bool complete) noexcept {
  if (o.format == format::raw) return false;
  if (prefix.size() < 2) {
    // No compressed stream is under two bytes.
    if (complete || prefix.empty()) return true;
    const auto b0 = static_cast<unsigned>(prefix[0]);
    const bool may_gzip = b0 == 0x1f;
    const bool may_wrap = (b0 & 15) == METHOD_DEFLATED && (b0 >> 4) <= 7;
    if (o.format == format::gzip) return !may_gzip;
    if (o.format == format::wrapped) return !may_wrap;
    return !may_gzip && !may_wrap;
  }
  const format seen = detect(prefix.first(2));
  return o.format == format::automatic ? seen == format::raw : seen != o.format;
}

struct detail::decompressor_access {
  static Core* core(decompressor& d) noexcept { return d.core_; }
  static const Core* core(const decompressor& d) noexcept { return d.core_; }
};

void decompressorStopRecording(decompressor& d) noexcept {
  Core* c = detail::decompressor_access::core(d);
  if (c == nullptr) return;
  if (c->recorder_owned) delete c->recorder;
  c->recorder = nullptr;
}

void decompressorRecordWith(decompressor& d, IndexRecorder* recorder) noexcept {
  decompressorStopRecording(d);
  Core* c = detail::decompressor_access::core(d);
  if (c == nullptr) return;
  c->recorder = recorder;
  c->recorder_owned = false;
}

void decompressorOneMember(decompressor& d) noexcept {
  if (Core* c = detail::decompressor_access::core(d); c != nullptr) c->one_member = true;
}

unsigned decompressorMagicTaken(const decompressor& d) noexcept {
  const Core* c = detail::decompressor_access::core(d);
  if (c == nullptr || c->phase != DECOMPRESS_HEADER || !c->later_member ||
      !gzipHeaderAtMagic(c->header)) {
    return 0;
  }
  return c->header.count;
}

Outcome decompressorResume(decompressor& d, const DecompressorResume& r) noexcept {
  Core* c = detail::decompressor_access::core(d);
  if (c == nullptr || c->active != r.active || c->z.internal == nullptr) {
    return outcomeOf(errc::stream_error, "cannot resume here");
  }
  if (r.member_header) {
    coreStartMember(*c);
  } else {
    const int status =
        inflateResumeAt(&c->z, r.bits, r.count, r.history, r.history_length, r.check);
    if (status != STATUS_OK) return statusOutcome(status, nullptr);
    c->phase = DECOMPRESS_DATA;
    c->crc = r.check;
    c->member_size = r.member_size;
    c->unchecked_member = r.unchecked;
    c->member_told = true;
  }
  c->later_member = r.later_member;
  c->total_in = r.total_in;
  c->total_out = r.total_out;
  return OUTCOME_OK;
}

decompressor::decompressor(const decompress_options& options) {
  outcomeCheck(coreMake(options, core_));
}

result<decompressor> decompressor::make(const decompress_options& options,
                                        std::nothrow_t) noexcept {
  Core* made;
  const Outcome outcome = coreMake(options, made);
  if (outcome.failed()) return outcomeResult<decompressor>(outcome);
  return decompressor(made);
}

decompressor& decompressor::operator=(decompressor&& other) noexcept {
  if (this != &other) {
    coreDestroy(core_);
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

decompressor::~decompressor() {
  coreDestroy(core_);
}

step_result decompressor::step(std::span<const std::byte> input, std::span<std::byte> output) {
  step_result r;
  outcomeCheck(core_ != nullptr ? coreStep(*core_, input, output, r)
                                : outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  return r;
}

result<step_result> decompressor::step(std::span<const std::byte> input,
                                       std::span<std::byte> output, std::nothrow_t) noexcept {
  step_result r;
  const Outcome outcome = core_ != nullptr ? coreStep(*core_, input, output, r)
                                           : outcomeOf(errc::stream_error, TEXT_MOVED_FROM);
  if (outcome.failed()) return outcomeResult<step_result>(outcome);
  return r;
}

sync_result decompressor::sync(std::span<const std::byte> input) {
  sync_result r;
  outcomeCheck(core_ != nullptr ? coreSync(*core_, input, r)
                                : outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  return r;
}

result<sync_result> decompressor::sync(std::span<const std::byte> input, std::nothrow_t) noexcept {
  sync_result r;
  const Outcome outcome = core_ != nullptr ? coreSync(*core_, input, r)
                                           : outcomeOf(errc::stream_error, TEXT_MOVED_FROM);
  if (outcome.failed()) return outcomeResult<sync_result>(outcome);
  return r;
}

void decompressor::set_dictionary(std::span<const std::byte> dictionary) {
  outcomeCheck(core_ != nullptr ? coreSetDictionary(*core_, dictionary)
                                : outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
}

std::error_code decompressor::set_dictionary(std::span<const std::byte> dictionary,
                                             std::nothrow_t) noexcept {
  return outcomeCode(core_ != nullptr ? coreSetDictionary(*core_, dictionary)
                                      : outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
}

std::error_code decompressor::reset(std::nothrow_t) noexcept {
  if (core_ == nullptr) return make_error_code(errc::stream_error);
  coreRestart(*core_);
  if (core_->requested != format::automatic) return outcomeCode(coreEngine(*core_));
  return {};
}

void decompressor::reset() {
  if (core_ == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  coreRestart(*core_);
  if (core_->requested != format::automatic) outcomeCheck(coreEngine(*core_));
}

plim::format decompressor::detected_format() const noexcept {
  return core_ != nullptr ? core_->active : format::automatic;
}

std::uint32_t decompressor::dictionary_id() const noexcept {
  return core_ != nullptr ? core_->dictionary_id : 0;
}

gzip_header decompressor::header() const noexcept {
  if (core_ == nullptr || core_->name == nullptr) return {};
  return gzipHeaderFields(core_->header);
}

std::uint64_t decompressor::total_in() const noexcept {
  return core_ != nullptr ? core_->total_in : 0;
}

std::uint64_t decompressor::total_out() const noexcept {
  return core_ != nullptr ? core_->total_out : 0;
}

}  // namespace plim
