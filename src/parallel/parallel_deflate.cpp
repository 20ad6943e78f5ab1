// The parallel engine (see parallel_deflate.h).
//
// Coordinates.  Positions are absolute: the effective preset dictionary
// (the last window reach of it, when it has three bytes or more) occupies
// [0, dictionary_end) and the input follows.  The one-call engine's window
// is based at a multiple of window_span: it slides to base k * span at its
// first loop top at or past (k + 1) * span - (LOOKAHEAD_MIN - 1), and until
// the last window its refills always fill it whole.  So wherever the
// parallel engine needs to know what the window holds (whether a block's
// bytes are still there for the stored form; the state the finishing
// engine takes over) it follows from the position alone.
//
// Segments.  Segment j covers [S_j, E_j), S_j = dictionary_end + j * L.
// Its worker parses from S_j in the state right after a match (or, in a
// second attempt, from the true state) to its first loop top at or past
// E_j, the main part, and on to the first at or past E_j + X, the overlap.
// Its piece of input reaches two windows before S_j (history, and the
// bytes of blocks that end in it) and two windows beyond the overlap (so
// that every refill of the worker's window before it stops is whole).
//
// The end.  B is the last multiple of span with B + span <= T (T the end
// of the input), H = B + span - (LOOKAHEAD_MIN - 1).  The segments stop at
// H: the one-call engine's first loop top at or past H refills its window
// to base B, and from there (less than two windows before T) the engine
// itself goes on, set up as the one-call engine stands before that refill.
// Every search before H reads only final input.
//
// Threads.  The calling thread cuts segments, stitches, splits the blocks
// and joins their bits, and parses on into a segment itself when that is
// needed (the stitching can go no further until it is done); it alone
// calls the hooks and the sink.  Its work per byte is kept small (no copy
// of an input given whole, a few symbols looked at per block), since it
// is the part that does not scale.  Workers take tasks from two queues:
// urgent (block encodings, which the output waits for) before segment
// parses; the calling thread too takes block encodings while it waits.  A
// task's results are published under the mutex; its finished flag is also
// readable without it.
#include "parallel/parallel_deflate.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/hook_memory.h"
#include "common/outcome.h"
#include "compress/block_encoder.h"
#include "compress/compressor_state.h"
#include "compress/sliding_window.h"
#include "compress/strategies.h"
#include "frame/compiler.h"
#include "parallel/engine_image.h"
#include "parallel/task_ring.h"
#include "parallel/worker_pool.h"

namespace plim {

namespace {

inline constexpr std::size_t SEGMENT_DEFAULT = 256 * 1024;
inline constexpr std::size_t OVERLAP_DEFAULT = 4096;
// Room around pieces beyond what the parse strictly reads.
inline constexpr std::size_t SLACK = 512;
inline constexpr std::size_t STAGING_SIZE = 64 * 1024;
inline constexpr unsigned LOOKBACK = LOOKAHEAD_MIN - 1;
// Where two parses of a segment do not meet within the overlap, the true
// parse goes on into the segment, this far at a time, until it meets the
// segment's own parse, and at most RERUN_MAX before the segment is parsed
// again whole: parses that have not met by then rarely meet soon.
inline constexpr std::size_t RERUN_STEP = 8 * 1024;
inline constexpr std::size_t RERUN_MAX = 64 * 1024;
inline constexpr std::size_t RERUN_LOG = RERUN_MAX + 2 * MATCH_MAX + 2;

// Running sums over the symbols of a parse: what the tally's decisions on
// where blocks end need (see tallyRange), and a bound on a block's size with
// the fixed codes.
struct SymbolSums {
  std::uint32_t bytes = 0;  // input the symbols cover
  std::uint32_t matches = 0;
  std::uint32_t distance_bits = 0;  // 5 + extra bits per match, as the early-end estimate counts
  std::uint32_t fixed_bits = 0;     // the symbols' bits with the fixed codes

  PLIM_FORCE_INLINE void add(unsigned lc, unsigned distance) {
    if (distance == 0) {
      bytes += 1;
      fixed_bits += staticLiteralTree[lc].bits;
      return;
    }
    const unsigned code = lengthCodeMap[lc];
    const unsigned far = 5u + distanceExtraBits[distanceCodeFlat(distance - 1)];
    bytes += lc + MATCH_MIN;
    matches += 1;
    distance_bits += far;
    fixed_bits += staticLiteralTree[END_OF_BLOCK + 1 + code].bits + lengthExtraBits[code] + far;
  }
  void operator+=(const SymbolSums& o) {
    bytes += o.bytes;
    matches += o.matches;
    distance_bits += o.distance_bits;
    fixed_bits += o.fixed_bits;
  }
  SymbolSums operator-(const SymbolSums& o) const {
    return {bytes - o.bytes, matches - o.matches, distance_bits - o.distance_bits,
            fixed_bits - o.fixed_bits};
  }
};

// A segment's sums are kept for every this many symbols of its log, from
// its start; the sums at any index are the mark before it and at most this
// many symbols more.
inline constexpr unsigned MARK_EVERY = 64;

constexpr std::size_t markSlots(std::size_t log_capacity) {
  return log_capacity / MARK_EVERY + 2;
}

struct Segment {
  // The task: parse from start to the first loop top at or past stop_main,
  // then on to stop_end, over the piece in.
  unsigned char* piece = nullptr;
  InputSpan in{};
  ParseState start{};
  std::uint64_t stop_main = 0;
  std::uint64_t stop_end = 0;
  bool last = false;  // stop_end is H: nothing follows
  // The result.
  unsigned char* literals = nullptr;
  std::uint16_t* distances = nullptr;
  SymbolSums* marks = nullptr;  // the sums before symbol k * MARK_EVERY
  unsigned count_main = 0;
  unsigned count = 0;
  ParseState at_main{};
  ParseState at_end{};
  std::atomic<bool> done{false};
};

struct Block {
  CompressorState st{};  // the symbols while the block fills, then its encoder
  unsigned count = 0;    // the symbols so far
  SymbolSums sums{};     // and their sums
  unsigned char* symbols = nullptr;
  unsigned char* out = nullptr;
  unsigned char* bytes = nullptr;  // a copy of the block's input, for the stored form
  const unsigned char* source = nullptr;
  std::uint32_t stored_len = 0;
  unsigned out_bytes = 0;
  int tail_count = 0;
  std::uint64_t tail_bits = 0;
  std::atomic<bool> done{false};
};

enum TaskKind : int { TASK_PARSE, TASK_ENCODE };

struct Task {
  TaskKind kind;
  void* item;
};

// Enough segments that workers always find one queued while the oldest
// wait to be stitched, and blocks for a few segments' worth; every one can
// be queued as a task at once, and two tasks more.
constexpr unsigned segmentSlots(unsigned workers) {
  return 2 * workers + 2;
}
constexpr unsigned blockSlots(unsigned workers) {
  return 3 * workers + 4;
}
constexpr unsigned taskSlots(unsigned workers) {
  return segmentSlots(workers) + blockSlots(workers) + 2;
}

// The window base of the one-call engine at loop top x (before the last
// window).
std::uint64_t windowBaseAt(std::uint64_t x, unsigned span) {
  return x + LOOKBACK >= 2 * std::uint64_t{span} ? ((x + LOOKBACK) / span - 1) * span : 0;
}

}  // namespace

struct ParallelDeflate {
  ParallelSettings settings{};
  ParallelSink sink{};
  StreamRecord dummy{};  // what blocks' encoders see as their stream

  unsigned span = 0;
  std::size_t length = 0;   // L
  std::size_t overlap = 0;  // X
  unsigned capacity = 0;    // symbols per block
  std::uint64_t dictionary_end = 0;

  // Input taken and not yet dropped: absolute [lo, hi).
  unsigned char* intake = nullptr;
  std::size_t intake_capacity = 0;
  // Where the input from lo is read: the intake, or the caller's whole
  // input, borrowed (see parallelWriteWhole).
  const unsigned char* view = nullptr;
  bool borrowed = false;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;

  // Segments in a ring, by sequence number: [seg_head, seg_tail) cut and
  // not yet stitched past.
  Segment** segments = nullptr;
  Segment* rerun = nullptr;  // the true parse where it went on into a segment
  unsigned segment_slots = 0;
  std::size_t piece_capacity = 0;
  std::size_t log_capacity = 0;
  std::uint64_t seg_head = 0;
  std::uint64_t seg_tail = 0;
  std::uint64_t next_start = 0;
  bool cut_last = false;

  // Blocks in a ring: [block_head, block_tail) being encoded or waiting to
  // be joined, block_tail the one the tally fills.
  Block** blocks = nullptr;
  unsigned block_slots = 0;
  std::uint64_t block_head = 0;
  std::uint64_t block_tail = 0;
  std::uint64_t block_origin = 0;

  // The stitching: the segment whose symbols are the true ones now, from
  // index `index`, at position `cumulative` (where the symbols so far end).
  bool source_open = false;
  bool main_done = false;
  unsigned index = 0;
  std::uint64_t cumulative = 0;
  bool stitched = false;
  ParseState final_state{};
  ParallelStitches stitches{};

  // The output: joined bits, whole bytes in staging.
  unsigned char* staging = nullptr;
  std::size_t staged = 0;
  std::uint64_t bits = 0;
  int bit_count = 0;

  // Threads.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  TaskRing<Task> urgent;
  TaskRing<Task> normal;
  bool stopping = false;
  std::exception_ptr failure;      // a worker's
  std::exception_ptr own_failure;  // the calling thread's, kept
  std::thread* threads = nullptr;  // handles of threads of its own (empty on a pool)
  unsigned thread_count = 0;
  std::optional<ThreadSource> source;
  StreamRecord* parsers = nullptr;  // one engine per worker
  unsigned parser_count = 0;
  std::atomic<unsigned> tasks_run{0};

  // The one engine, once the input goes to it alone (from the start when
  // there are no workers), and the absolute position of the input it has
  // not taken.
  StreamRecord single{};
  bool single_open = false;
  std::uint64_t single_at = 0;
};

namespace {

using Engine = ParallelDeflate;

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

[[noreturn]] void failMemory() {
  outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
}

// The engine writes every byte of its blocks before it reads it, so
// without hooks they come from the C allocator unzeroed: zeroing tens of
// MiB of logs on the calling thread would hold every worker up at the start.
void* take(Engine& e, std::size_t size) {
  void* p = e.settings.memory.allocate != nullptr || size > UINT32_MAX
                ? hookAllocate(e.settings.memory, size)
                : std::malloc(size != 0 ? size : 1);
  if (p == nullptr) failMemory();
  return p;
}

void give(Engine& e, void* p) {
  hookRelease(e.settings.memory, p);
}

// A raw engine of the stream's settings in record, through the hooks.
// The C allocator unzeroed, for the engines' own memory when there are no
// hooks (the engines do not rely on zeroed memory either).
void* allocateRaw(void*, std::uint32_t items, std::uint32_t size) noexcept {
  return std::malloc(std::size_t{items} * size);
}

void releaseRaw(void*, void* address) noexcept {
  std::free(address);
}

void engineOpen(Engine& e, StreamRecord& record) {
  record = StreamRecord{};
  const bool hooked = e.settings.memory.allocate != nullptr;
  record.alloc_hook = hooked ? e.settings.memory.allocate : allocateRaw;
  record.free_hook = hooked ? e.settings.memory.release : releaseRaw;
  record.hook_context = e.settings.memory.context;
  const int status = deflateInit2_(&record, e.settings.level, METHOD_DEFLATED,
                                   -e.settings.window_bits, e.settings.memory_level,
                                   e.settings.strategy, VERSION_STRING, STREAM_RECORD_SIZE);
  if (status == STATUS_MEMORY_ERROR) failMemory();
  if (status != STATUS_OK) outcomeThrow(outcomeOf(errc::stream_error, "invalid settings"));
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

// The marks of a parsed segment.
void segmentMark(Segment& g) {
  SymbolSums sums;
  for (unsigned i = 0; i < g.count; ++i) {
    if (i % MARK_EVERY == 0) g.marks[i / MARK_EVERY] = sums;
    sums.add(g.literals[i], g.distances[i]);
  }
  if (g.count % MARK_EVERY == 0) g.marks[g.count / MARK_EVERY] = sums;
}

// The sums of segment g's symbols before index i.
SymbolSums segmentSums(const Segment& g, unsigned i) {
  SymbolSums sums = g.marks[i / MARK_EVERY];
  for (unsigned k = i / MARK_EVERY * MARK_EVERY; k < i; ++k)
    sums.add(g.literals[k], g.distances[k]);
  return sums;
}

void runParse(Engine& e, Segment& g, unsigned worker) {
  StreamRecord& record = e.parsers[worker];
  CompressorState& w = *compressorOf(&record);
  imageParseStart(w, record, g.in, e.dictionary_end, g.start);
  SymbolLog log{g.literals, g.distances, 0};
  g.at_main = imageParseTo(w, record, g.in, log, g.stop_main);
  g.count_main = log.count;
  g.at_end = g.stop_end > g.stop_main ? imageParseTo(w, record, g.in, log, g.stop_end) : g.at_main;
  g.count = log.count;
  if (g.at_end.position < g.stop_end) throw std::logic_error("a segment's input ran short");
  segmentMark(g);
}

// The block's statistics from its symbols, as the engine's tally counts
// them while it takes them.
void blockCount(Block& b) {
  CompressorState& st = b.st;
  encoderResetBlock(st);
  for (unsigned i = 0; i < b.count; ++i) {
    const unsigned lc = st.literal_buffer[i];
    const unsigned distance = st.distance_buffer[i];
    if (distance == 0) {
      ++st.literal_tree[lc].count;
    } else {
      ++st.match_count;
      ++st.literal_tree[END_OF_BLOCK + 1 + lengthCodeMap[lc]].count;
      ++st.distance_tree[distanceCodeFlat(distance - 1)].count;
    }
  }
  st.symbol_count = b.count;
}

void runEncode(Block& b) {
  blockCount(b);
  CompressorState& st = b.st;
  st.pending_buffer = b.out;
  st.pending_next = b.out;
  st.pending_count = 0;
  st.bit_buffer = 0;
  st.bit_count = 0;
  encoderFlushBlock(st, b.source, b.stored_len, false);
  b.out_bytes = static_cast<unsigned>(st.pending_count);
  b.tail_bits = st.bit_buffer;
  b.tail_count = st.bit_count;
}

void workerMain(Engine& e, unsigned worker) {
  for (;;) {
    Task t;
    {
      std::unique_lock<std::mutex> lock(e.mutex);
      e.work.wait(lock, [&] { return e.stopping || e.urgent.size != 0 || e.normal.size != 0; });
      if (e.stopping) return;
      t = e.urgent.size != 0 ? e.urgent.pop() : e.normal.pop();
    }
    try {
      const unsigned n = e.tasks_run.fetch_add(1) + 1;
      if (e.settings.fail_task != 0 && n == e.settings.fail_task) throw std::bad_alloc();
      if (t.kind == TASK_PARSE) {
        runParse(e, *static_cast<Segment*>(t.item), worker);
      } else {
        runEncode(*static_cast<Block*>(t.item));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(e.mutex);
      if (!e.failure) e.failure = std::current_exception();
      e.stopping = true;
      e.work.notify_all();
      e.finished.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      if (t.kind == TASK_PARSE) {
        static_cast<Segment*>(t.item)->done.store(true, std::memory_order_release);
      } else {
        static_cast<Block*>(t.item)->done.store(true, std::memory_order_release);
      }
    }
    e.finished.notify_all();
  }
}

void workerLoop(void* engine, unsigned worker) {
  workerMain(*static_cast<Engine*>(engine), worker);
}

void submit(Engine& e, Task t, bool urgent) {
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    (urgent ? e.urgent : e.normal).push(t);
  }
  e.work.notify_one();
  // The stitching thread takes encodings too while it waits.
  if (urgent) e.finished.notify_all();
}

// Waits for a task's result, running block encodings meanwhile (they are
// what the stitching waits for most); a worker's failure is thrown here.
void await(Engine& e, const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) {
    Block* help = nullptr;
    {
      std::unique_lock<std::mutex> lock(e.mutex);
      e.finished.wait(lock, [&] {
        return done.load(std::memory_order_acquire) || e.failure || e.urgent.size != 0;
      });
      if (e.failure) std::rethrow_exception(e.failure);
      if (done.load(std::memory_order_acquire)) return;
      help = static_cast<Block*>(e.urgent.pop().item);
    }
    runEncode(*help);
    help->done.store(true, std::memory_order_release);
  }
}

// ---------------------------------------------------------------------------
// Output: blocks joined at their bit offsets
// ---------------------------------------------------------------------------

void stagingFlush(Engine& e) {
  if (e.staged == 0) return;
  const std::size_t n = e.staged;
  e.staged = 0;
  e.sink.write(e.sink.context, e.staging, n);
}

void putByte(Engine& e, unsigned v) {
  if (e.staged == STAGING_SIZE) stagingFlush(e);
  e.staging[e.staged++] = static_cast<unsigned char>(v);
}

// Appends the n low bits of v (n <= 32).
void putBits(Engine& e, std::uint64_t v, int n) {
  e.bits |= v << e.bit_count;
  e.bit_count += n;
  while (e.bit_count >= 8) {
    putByte(e, static_cast<unsigned>(e.bits & 0xFF));
    e.bits >>= 8;
    e.bit_count -= 8;
  }
}

// Appends whole bytes of a bit stream, shifted by the bits held.
void putStream(Engine& e, const unsigned char* p, std::size_t n) {
  const int k = e.bit_count;
  while (n != 0) {
    if (e.staged == STAGING_SIZE) stagingFlush(e);
    std::size_t room = STAGING_SIZE - e.staged;
    unsigned char* out = e.staging + e.staged;
    if (k == 0) {
      const std::size_t m = std::min(room, n);
      std::memcpy(out, p, m);
      e.staged += m;
      p += m;
      n -= m;
      continue;
    }
    std::uint64_t held = e.bits;
    std::size_t done = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; done + 8 <= n && done + 8 <= room; done += 8) {
        const std::uint64_t w = load64(p + done);
        store64(out + done, held | (w << k));
        held = w >> (64 - k);
      }
    }
    for (; done < n && done < room; ++done) {
      const unsigned v = p[done];
      out[done] = static_cast<unsigned char>(held | (v << k));
      held = v >> (8 - k);
    }
    e.bits = held;
    e.staged += done;
    p += done;
    n -= done;
  }
}

void appendBlock(Engine& e, const Block& b) {
  if (b.out_bytes != 0 && (b.out[0] & 7) == 0) {
    // Stored: its header bits, then LEN, NLEN and the bytes from the next
    // byte boundary, wherever that now falls.
    putBits(e, 0, 3);
    if (e.bit_count != 0) putBits(e, 0, 8 - e.bit_count);
    putStream(e, b.out + 1, b.out_bytes - 1);
    return;
  }
  putStream(e, b.out, b.out_bytes);
  putBits(e, b.tail_bits, b.tail_count);
}

// Joins the encoded blocks in order: all that are done, or (wait) all.
void joinBlocks(Engine& e, bool wait) {
  while (e.block_head != e.block_tail) {
    Block& b = *e.blocks[e.block_head % e.block_slots];
    if (!b.done.load(std::memory_order_acquire)) {
      if (!wait) return;
      await(e, b.done);
    }
    appendBlock(e, b);
    ++e.block_head;
  }
}

// ---------------------------------------------------------------------------
// The tally: the true symbols into blocks, as the engine's does
// ---------------------------------------------------------------------------

Block& fillingBlock(Engine& e) {
  return *e.blocks[e.block_tail % e.block_slots];
}

// Ends the filling block at e.cumulative; top is the loop top at which its
// last symbol was taken, the bytes come from piece g.  They are copied for
// the stored form only when it can win: when the block, stored, is no
// larger than with the fixed codes (the encoder takes the smaller of those
// and its own codes).
void endBlock(Engine& e, const Segment& g, std::uint64_t top) {
  Block& b = fillingBlock(e);
  b.stored_len = static_cast<std::uint32_t>(e.cumulative - e.block_origin);
  b.source = nullptr;
  // The fixed codes' size with the end-of-block code and the header, and
  // some bits to spare.
  const std::uint64_t fixed_bytes = (std::uint64_t{b.sums.fixed_bits} + 7 + 3 + 7 + 16) >> 3;
  if (e.block_origin >= windowBaseAt(top, e.span) && b.stored_len + 4 <= fixed_bytes) {
    std::memcpy(b.bytes, g.in.at(e.block_origin), b.stored_len);
    b.source = b.bytes;
  }
  b.done.store(false, std::memory_order_relaxed);
  ++e.block_tail;
  submit(e, {TASK_ENCODE, &b}, true);
  e.block_origin = e.cumulative;
  // The next block's slot must be free: join the oldest if not.
  if (e.block_tail - e.block_head == e.block_slots) {
    Block& oldest = *e.blocks[e.block_head % e.block_slots];
    await(e, oldest.done);
    joinBlocks(e, false);
  }
  Block& next = fillingBlock(e);
  next.count = 0;
  next.sums = {};
}

// Tallies the symbols [from, to) of segment g, which start at e.cumulative,
// taking the engine's tally's decisions: a block ends at its last symbol
// (capacity - 1), or where the early-end estimate, made whenever the count
// reaches a multiple of TALLY_CHECK_PERIOD, says so.  Between those counts
// the symbols are copied as they are, and the sums the estimate needs come
// from the segment's marks; the blocks' statistics are counted by their
// encoders.
void tallyRange(Engine& e, const Segment& g, unsigned from, unsigned to) {
  const unsigned last = e.capacity - 1;
  SymbolSums at = segmentSums(g, from);
  while (from < to) {
    Block& b = fillingBlock(e);
    unsigned next = last;
    const unsigned period = (b.count / TALLY_CHECK_PERIOD + 1) * TALLY_CHECK_PERIOD;
    if (period < next) next = period;
    const unsigned take = std::min(to - from, next - b.count);
    std::memcpy(b.st.literal_buffer + b.count, g.literals + from, take);
    std::memcpy(b.st.distance_buffer + b.count, g.distances + from, take * sizeof *g.distances);
    const SymbolSums end = segmentSums(g, from + take);
    b.sums += end - at;
    b.count += take;
    e.cumulative += end.bytes - at.bytes;
    from += take;
    at = end;
    if (b.count != next) continue;
    // The loop top at which the block's last symbol was taken.
    const unsigned length = g.distances[from - 1] == 0 ? 1 : g.literals[from - 1] + MATCH_MIN;
    const std::uint64_t top = e.cumulative - length + 1;
    bool finish = next == last;
    if (!finish) {
      const std::uint32_t out = (b.count * 8u + b.sums.distance_bits) >> 3;
      const auto in = static_cast<std::uint32_t>(top - e.block_origin);
      finish = b.sums.matches < b.count / 2 && out < in / 2;
    }
    if (finish) endBlock(e, g, top);
  }
}

// ---------------------------------------------------------------------------
// Segments
// ---------------------------------------------------------------------------

Segment& segmentAt(Engine& e, std::uint64_t seq) {
  return *e.segments[seq % e.segment_slots];
}

// Where the parses of a and b meet after a's main part: the first position
// where both have just ended a match (b's start counts as one).  On
// success, a's symbols up to there end at index *a_end and b's from there
// begin at *b_from.
bool segmentsMeet(const Segment& a, const Segment& b, unsigned* a_end, unsigned* b_from,
                  std::uint64_t* at) {
  unsigned ia = a.count_main;
  std::uint64_t pa = a.at_main.position - a.at_main.pending;
  bool clean_a = a.at_main.pending == 0;
  unsigned ib = 0;
  std::uint64_t pb = b.start.position;
  bool clean_b = true;
  for (;;) {
    if (pa == pb && clean_a && clean_b) {
      *a_end = ia;
      *b_from = ib;
      *at = pa;
      return true;
    }
    if (pa <= pb) {
      if (ia == a.count) return false;
      const unsigned d = a.distances[ia];
      pa += d == 0 ? 1 : a.literals[ia] + MATCH_MIN;
      clean_a = d != 0;
      ++ia;
    } else {
      if (ib == b.count_main) return false;
      const unsigned d = b.distances[ib];
      pb += d == 0 ? 1 : b.literals[ib] + MATCH_MIN;
      clean_b = d != 0;
      ++ib;
    }
  }
}

// The true parse from a's end on into b, in steps, until it meets b's own
// parse within b's main part: then its symbols up to the meeting are
// tallied and *b_from is where b's go on.  False when they do not meet
// within RERUN_MAX; nothing is tallied then.
bool rerunMeets(Engine& e, const Segment& a, const Segment& b, unsigned* b_from) {
  Segment& r = *e.rerun;
  r.in = b.in;
  r.start = a.at_end;
  r.at_main = a.at_end;
  r.count_main = 0;
  StreamRecord& record = e.parsers[e.parser_count - 1];
  CompressorState& w = *compressorOf(&record);
  imageParseStart(w, record, r.in, e.dictionary_end, r.start);
  SymbolLog log{r.literals, r.distances, 0};
  const std::uint64_t from = r.start.position;
  const std::uint64_t limit = std::min<std::uint64_t>(b.stop_main, from + RERUN_MAX);
  for (std::uint64_t stop = from + RERUN_STEP;; stop += RERUN_STEP) {
    stop = std::min(stop, limit);
    imageParseTo(w, record, r.in, log, stop);
    r.count = log.count;
    unsigned r_end = 0;
    std::uint64_t at = 0;
    if (segmentsMeet(r, b, &r_end, b_from, &at)) {
      segmentMark(r);
      tallyRange(e, r, 0, r_end);
      return true;
    }
    if (stop == limit) return false;
  }
}

// One step of the stitching: the current segment's main part, and the
// move to the next segment.  false when it cannot go on without waiting
// and wait is false, or when the next segment is not cut yet.
bool stitchStep(Engine& e, bool wait) {
  joinBlocks(e, false);
  if (e.stitched || e.seg_head == e.seg_tail) return false;
  Segment& a = segmentAt(e, e.seg_head);
  if (!e.source_open) {
    e.source_open = true;
    e.main_done = false;
    e.index = 0;
    e.cumulative = a.start.position - a.start.pending;
  }
  if (!a.done.load(std::memory_order_acquire)) {
    if (!wait) return false;
    await(e, a.done);
  }
  if (!e.main_done) {
    tallyRange(e, a, e.index, a.count_main);
    e.index = a.count_main;
    e.main_done = true;
  }
  if (a.last) {
    tallyRange(e, a, e.index, a.count);
    e.index = a.count;
    e.final_state = a.at_end;
    e.stitched = true;
    return true;
  }
  if (e.seg_head + 1 == e.seg_tail) return false;
  Segment& b = segmentAt(e, e.seg_head + 1);
  if (!b.done.load(std::memory_order_acquire)) {
    if (!wait) return false;
    await(e, b.done);
  }
  unsigned a_end = 0;
  unsigned b_from = 0;
  std::uint64_t at = 0;
  if (segmentsMeet(a, b, &a_end, &b_from, &at)) {
    tallyRange(e, a, e.index, a_end);
    e.index = b_from;
  } else {
    // No meeting within the overlap: the true parse goes on into b until
    // it meets b's, or else b is parsed again from the true state.  Here,
    // since the stitching can go no further until it is done.
    tallyRange(e, a, e.index, a.count);
    if (rerunMeets(e, a, b, &b_from)) {
      e.index = b_from;
      ++e.stitches.met_later;
    } else {
      ++e.stitches.parsed_again;
      b.start = a.at_end;
      runParse(e, b, e.parser_count - 1);
      e.index = 0;
    }
  }
  ++e.seg_head;
  e.main_done = false;
  return true;
}

// Cuts the segment [start, end), its overlap reaching stop_end, and hands
// it to the workers; a free slot is made by stitching if need be.
void cutSegment(Engine& e, std::uint64_t start, std::uint64_t end, std::uint64_t stop_end,
                bool last) {
  while (e.seg_tail - e.seg_head == e.segment_slots) {
    if (!stitchStep(e, true)) throw std::logic_error("the stitching cannot go on");
  }
  Segment& g = segmentAt(e, e.seg_tail);
  const std::uint64_t reach_before = 2 * std::uint64_t{e.span} + SLACK;
  const std::uint64_t first = start > reach_before ? start - reach_before : 0;
  const std::uint64_t piece_end = std::min(e.hi, stop_end + 2 * std::uint64_t{e.span} + SLACK);
  if (e.borrowed) {
    g.in = {e.view + (first - e.lo), first, piece_end};
  } else {
    std::memcpy(g.piece, e.view + (first - e.lo), static_cast<std::size_t>(piece_end - first));
    g.in = {g.piece, first, piece_end};
  }
  g.start = ParseState{};
  g.start.position = start;
  g.stop_main = end;
  g.stop_end = stop_end;
  g.last = last;
  g.done.store(false, std::memory_order_relaxed);
  ++e.seg_tail;
  submit(e, {TASK_PARSE, &g}, false);
}

// The input a segment needs beyond its start before it can be cut.
std::uint64_t cutNeed(const Engine& e) {
  return e.length + e.overlap + 2 * std::uint64_t{e.span} + SLACK;
}

bool startWorkers(Engine& e);
void aloneFromStart(Engine& e);

// Cuts what segments the input holds; with no worker to be had (a pool
// without a free seat), hands all the input to the one engine instead.
void cutReady(Engine& e) {
  while (e.hi >= e.next_start + cutNeed(e)) {
    if (e.segments == nullptr && !startWorkers(e)) {
      aloneFromStart(e);
      return;
    }
    const std::uint64_t end = e.next_start + e.length;
    cutSegment(e, e.next_start, end, end + e.overlap, false);
    e.next_start = end;
  }
}

// Drops input no future piece and no finishing engine needs.
void intakeCompact(Engine& e) {
  const std::uint64_t keep_piece =
      e.next_start > 2 * std::uint64_t{e.span} + SLACK ? e.next_start - 2 * e.span - SLACK : 0;
  const std::uint64_t keep_end =
      e.hi > 3 * std::uint64_t{e.span} + SLACK ? e.hi - 3 * e.span - SLACK : 0;
  const std::uint64_t keep = std::min(keep_piece, keep_end);
  if (keep <= e.lo) return;
  std::memmove(e.intake, e.intake + (keep - e.lo), static_cast<std::size_t>(e.hi - keep));
  e.lo = keep;
}

// ---------------------------------------------------------------------------
// The one engine: the end, and everything after an explicit flush
// ---------------------------------------------------------------------------

// What level 0 keeps ahead of its engine: a call hands out at most this
// much more than the output space it was given, so that no refill of the
// window ever falls short of input before the output runs out.
std::size_t storedAhead(const Engine& e) {
  return STAGING_SIZE + 4 * std::size_t{65536} + 4 * std::size_t{e.span};
}

// Sets up the one engine as the one-call engine stands at the top of its
// loop at state.position, before its refill there, its window based at
// base and filled up to window.end; from here on all input goes to it.
void enterSingle(Engine& e, const InputSpan& window, std::uint64_t base, const ParseState& state) {
  engineOpen(e, e.single);
  e.single_open = true;
  CompressorState& f = *compressorOf(&e.single);
  Block* open = e.block_slots != 0 ? &fillingBlock(e) : nullptr;
  if (open != nullptr) blockCount(*open);
  CompressorState empty{};
  if (open == nullptr) {
    empty.literal_buffer = f.literal_buffer;
    empty.distance_buffer = f.distance_buffer;
    encoderResetBlock(empty);
  }
  imageFinishStart(f, window, base, e.dictionary_end, state,
                   {open != nullptr ? &open->st : &empty, e.block_origin}, e.bits, e.bit_count);
  e.bits = 0;
  e.bit_count = 0;
  e.single_at = window.end;
}

// Runs the one engine.  With FLUSH_NONE it takes input only in amounts its
// refills take whole (the free window, then a span at a time), as the
// one-call engine's are; level 0 refills at other points, and takes input
// only while more than storedAhead() waits.  Any other flush takes all the
// input and completes.
void singleRun(Engine& e, int flush) {
  StreamRecord& record = e.single;
  const CompressorState& s = *compressorOf(&record);
  for (;;) {
    const std::uint64_t available = e.hi - e.single_at;
    std::uint64_t give = available;
    if (flush == FLUSH_NONE) {
      if (e.settings.level == 0) {
        if (available < storedAhead(e)) break;
      } else {
        const unsigned total = s.window_total;
        std::uint64_t first = total - s.position - s.bytes_ahead;
        if (first == 0) {
          first = e.span;
        } else if (s.position >= total - LOOKAHEAD_MIN) {
          first += e.span;
        }
        if (available < first) break;
        give = first + (available - first) / e.span * e.span;
      }
    }
    if (e.staged == STAGING_SIZE) stagingFlush(e);
    record.in_next = e.view + (e.single_at - e.lo);
    record.in_left = static_cast<std::uint32_t>(std::min<std::uint64_t>(give, UINT32_MAX));
    record.out_next = e.staging + e.staged;
    record.out_left = static_cast<std::uint32_t>(STAGING_SIZE - e.staged);
    const std::uint32_t room = record.out_left;
    const std::uint32_t offered = record.in_left;
    const int status = deflate(&record, flush);
    e.staged += room - record.out_left;
    e.single_at += offered - record.in_left;
    if (status == STATUS_STREAM_END) break;
    if (status != STATUS_OK && status != STATUS_BUFFER_ERROR) {
      throw std::logic_error("the engine failed");
    }
    // A full output may have more behind it; with space left a flush is
    // complete, and FLUSH_NONE took all it was given.
    if (record.out_left == 0) continue;
    if (flush != FLUSH_NONE) break;
    if (record.in_left != 0) throw std::logic_error("the engine left input with output space free");
  }
  stagingFlush(e);
}

// Cuts the segments that are left up to H, where the one engine takes
// over, once the input has all come (at least one segment is cut).
void cutToEnd(Engine& e) {
  if (e.cut_last) return;
  const unsigned span = e.span;
  const std::uint64_t B = (e.hi - span) / span * span;
  const std::uint64_t H = B + span - LOOKBACK;
  for (std::uint64_t s = e.next_start;;) {
    const std::uint64_t end = std::min<std::uint64_t>(s + e.length, H);
    const std::uint64_t stop_end = std::min<std::uint64_t>(end + e.overlap, H);
    const bool last = stop_end == H;
    cutSegment(e, s, end, stop_end, last);
    if (last) break;
    s = end;
  }
  e.cut_last = true;
}

// Nothing shared out yet: the one engine from the start, after the
// dictionary.
void aloneFromStart(Engine& e) {
  ParseState start;
  start.position = e.dictionary_end;
  e.block_origin = e.dictionary_end;
  enterSingle(e, {e.view, e.lo, e.dictionary_end}, 0, start);
}

// Stitches everything so far and hands the rest to the one engine: what an
// explicit flush and the end do.
void handOver(Engine& e) {
  const std::uint64_t T = e.hi;
  const unsigned span = e.span;
  if (e.seg_tail == 0) {
    aloneFromStart(e);
    return;
  }
  const std::uint64_t B = (T - span) / span * span;
  cutToEnd(e);
  while (!e.stitched) {
    if (!stitchStep(e, true)) throw std::logic_error("the stitching cannot go on");
  }
  joinBlocks(e, true);
  enterSingle(e, {e.view, e.lo, B + span}, B - span, e.final_state);
}

// ---------------------------------------------------------------------------
// Setup and teardown
// ---------------------------------------------------------------------------

void releaseAll(Engine* e) noexcept {
  if (e->threads != nullptr) {
    {
      std::lock_guard<std::mutex> lock(e->mutex);
      e->stopping = true;
    }
    e->work.notify_all();
    for (unsigned i = 0; i < e->thread_count; ++i) {
      if (e->threads[i].joinable()) e->threads[i].join();
      e->threads[i].~thread();
    }
    give(*e, e->threads);
  }
  // After the stop: seats' loops return, and seats never started go back.
  e->source.reset();
  if (e->single_open) deflateEnd(&e->single);
  for (unsigned i = 0; i < e->parser_count; ++i) deflateEnd(&e->parsers[i]);
  give(*e, e->parsers);
  if (e->segments != nullptr) {
    for (unsigned i = 0; i < e->segment_slots; ++i) {
      Segment* g = e->segments[i];
      if (g == nullptr) continue;
      give(*e, g->piece);
      give(*e, g->literals);
      give(*e, g->distances);
      give(*e, g->marks);
      hookDelete(e->settings.memory, g);
    }
    give(*e, e->segments);
  }
  if (e->rerun != nullptr) {
    give(*e, e->rerun->literals);
    give(*e, e->rerun->distances);
    give(*e, e->rerun->marks);
    hookDelete(e->settings.memory, e->rerun);
  }
  if (e->blocks != nullptr) {
    for (unsigned i = 0; i < e->block_slots; ++i) {
      Block* b = e->blocks[i];
      if (b == nullptr) continue;
      give(*e, b->symbols);
      give(*e, b->out);
      give(*e, b->bytes);
      hookDelete(e->settings.memory, b);
    }
    give(*e, e->blocks);
  }
  give(*e, e->urgent.tasks);
  give(*e, e->normal.tasks);
  give(*e, e->intake);
  give(*e, e->staging);
  hookDelete(e->settings.memory, e);
}

// The effective preset dictionary, as the engine keeps it, into the
// intake.
void takeDictionary(Engine& e) {
  const ParallelSettings& s = e.settings;
  const unsigned reach = e.span - LOOKAHEAD_MIN;
  if (s.dictionary_size >= MATCH_MIN) {
    const std::size_t n = std::min<std::size_t>(s.dictionary_size, reach);
    std::memcpy(e.intake, s.dictionary + (s.dictionary_size - n), n);
    e.dictionary_end = n;
  }
  e.hi = e.dictionary_end;
  e.next_start = e.dictionary_end;
  e.block_origin = e.dictionary_end;
}

template <class T>
T* takeArray(Engine& e, std::size_t n) {
  auto* p = static_cast<T*>(take(e, n * sizeof(T)));
  for (std::size_t i = 0; i < n; ++i) ::new (p + i) T();
  return p;
}

void setUp(Engine& e) {
  const ParallelSettings& s = e.settings;
  const unsigned span_bits = s.window_bits > 9 ? static_cast<unsigned>(s.window_bits) : 9u;
  e.span = 1u << span_bits;
  e.capacity = 1u << (s.memory_level + 6);
  e.length = s.segment != 0 ? s.segment : SEGMENT_DEFAULT;
  e.overlap = s.overlap != 0 ? s.overlap : OVERLAP_DEFAULT;
  // A rerun starts up to an overlap and a match into its segment, and must
  // still end its main part within it.
  e.length = std::max<std::size_t>(e.length, e.overlap + 2 * MATCH_MAX + 1);
  e.dummy.data_kind = DATA_BINARY;

  if (s.threads == 0) {
    // One engine, fed as the one-call engine's refills take input.
    e.intake_capacity = (s.level == 0 ? storedAhead(e) : 0) + 4 * std::size_t{e.span} + 4096;
    e.intake = static_cast<unsigned char*>(take(e, e.intake_capacity));
    e.view = e.intake;
    e.staging = static_cast<unsigned char*>(take(e, STAGING_SIZE));
    takeDictionary(e);
    ParseState start;
    start.position = e.dictionary_end;
    enterSingle(e, {e.intake, 0, e.dictionary_end}, 0, start);
    return;
  }
  e.intake_capacity = e.length + e.overlap + 6 * std::size_t{e.span} + 4 * SLACK;
  e.intake = static_cast<unsigned char*>(take(e, e.intake_capacity));
  e.view = e.intake;
  e.staging = static_cast<unsigned char*>(take(e, STAGING_SIZE));
  takeDictionary(e);
}

// The workers and all they work on, set up when the first segment is cut:
// an input that ends before then goes to the one engine, as without
// workers, and costs neither their memory nor their threads.  False when
// a pool has no seat free: nothing is set up then.
bool startWorkers(Engine& e) {
  const ParallelSettings& s = e.settings;
  e.source.emplace(s.pool);
  const unsigned workers = e.source->reserve(s.threads);
  if (workers == 0) return false;
  e.segment_slots = segmentSlots(workers);
  e.block_slots = blockSlots(workers);
  e.piece_capacity = e.length + e.overlap + 4 * std::size_t{e.span} + 2 * SLACK;
  e.log_capacity = e.length + e.overlap + 2 * MATCH_MAX + 2;

  e.segments = takeArray<Segment*>(e, e.segment_slots);
  for (unsigned i = 0; i < e.segment_slots; ++i) {
    Segment* g = hookNew<Segment>(s.memory);
    if (g == nullptr) failMemory();
    e.segments[i] = g;
    // A borrowed input is read in place.
    if (!e.borrowed) g->piece = static_cast<unsigned char*>(take(e, e.piece_capacity));
    g->literals = static_cast<unsigned char*>(take(e, e.log_capacity));
    g->distances = static_cast<std::uint16_t*>(take(e, e.log_capacity * 2));
    g->marks = static_cast<SymbolSums*>(take(e, markSlots(e.log_capacity) * sizeof(SymbolSums)));
  }
  e.rerun = hookNew<Segment>(s.memory);
  if (e.rerun == nullptr) failMemory();
  e.rerun->literals = static_cast<unsigned char*>(take(e, RERUN_LOG));
  e.rerun->distances = static_cast<std::uint16_t*>(take(e, RERUN_LOG * 2));
  e.rerun->marks = static_cast<SymbolSums*>(take(e, markSlots(RERUN_LOG) * sizeof(SymbolSums)));
  e.blocks = takeArray<Block*>(e, e.block_slots);
  for (unsigned i = 0; i < e.block_slots; ++i) {
    Block* b = hookNew<Block>(s.memory);
    if (b == nullptr) failMemory();
    e.blocks[i] = b;
    b->symbols = static_cast<unsigned char*>(take(e, 3 * std::size_t{e.capacity}));
    b->out = static_cast<unsigned char*>(take(e, 4 * std::size_t{e.capacity} + 16));
    b->bytes = static_cast<unsigned char*>(take(e, 2 * std::size_t{e.span}));
    CompressorState& st = b->st;
    st.stream = &e.dummy;
    st.level = s.level;
    st.strategy = s.strategy;
    st.literal_capacity = e.capacity;
    st.distance_buffer = reinterpret_cast<std::uint16_t*>(b->symbols);
    st.literal_buffer = b->symbols + 2 * std::size_t{e.capacity};
    st.pending_buffer = b->out;
    st.pending_next = b->out;
    encoderInit(st);
  }
  const unsigned tasks = taskSlots(workers);
  e.urgent.tasks = takeArray<Task>(e, tasks);
  e.urgent.capacity = tasks;
  e.normal.tasks = takeArray<Task>(e, tasks);
  e.normal.capacity = tasks;

  // One parsing engine per worker, and one for the stitching thread's
  // second parses.
  e.parsers = takeArray<StreamRecord>(e, workers + 1);
  for (unsigned i = 0; i <= workers; ++i) {
    engineOpen(e, e.parsers[i]);
    ++e.parser_count;
  }
  e.threads = takeArray<std::thread>(e, workers);
  e.thread_count = workers;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      e.threads[i] = e.source->start(workerLoop, &e, i);
    } catch (const std::exception&) {
      outcomeThrow(outcomeOf(errc::stream_error, "cannot start the compression threads"));
    }
  }
  return true;
}

// Runs f on the engine; a failure is kept, so that later calls fail too.
template <class F>
void guarded(Engine& e, F f) {
  if (e.own_failure) std::rethrow_exception(e.own_failure);
  try {
    f();
  } catch (...) {
    e.own_failure = std::current_exception();
    throw;
  }
}

}  // namespace

ParallelDeflate* parallelCreate(const ParallelSettings& settings, ParallelSink sink) {
  Engine* e = hookNew<Engine>(settings.memory);
  if (e == nullptr) failMemory();
  e->settings = settings;
  e->sink = sink;
  try {
    setUp(*e);
  } catch (...) {
    releaseAll(e);
    throw;
  }
  return e;
}

void parallelWrite(ParallelDeflate& e, const unsigned char* bytes, std::size_t size) {
  guarded(e, [&] {
    if (e.borrowed) throw std::logic_error("input after the whole input");
    while (size != 0) {
      if (e.hi - e.lo == e.intake_capacity) {
        if (e.single_open) {
          const std::uint64_t keep = e.single_at;
          std::memmove(e.intake, e.intake + (keep - e.lo), static_cast<std::size_t>(e.hi - keep));
          e.lo = keep;
        } else {
          intakeCompact(e);
        }
      }
      const std::size_t room = e.intake_capacity - static_cast<std::size_t>(e.hi - e.lo);
      const std::size_t n = std::min(room, size);
      std::memcpy(e.intake + (e.hi - e.lo), bytes, n);
      e.hi += n;
      bytes += n;
      size -= n;
      if (!e.single_open) cutReady(e);
      if (e.single_open) {
        singleRun(e, FLUSH_NONE);
      } else {
        while (stitchStep(e, false)) {
        }
      }
    }
    stagingFlush(e);
  });
}

void parallelWriteWhole(ParallelDeflate& e, const unsigned char* bytes, std::size_t size) {
  // Borrowed when nothing precedes it (no dictionary, no input, workers)
  // and it is long enough to be shared out: a shorter one is copied.
  if (e.own_failure || e.single_open || e.hi != 0 || e.segments != nullptr || size < cutNeed(e)) {
    parallelWrite(e, bytes, size);
    return;
  }
  guarded(e, [&] {
    e.view = bytes;
    e.lo = 0;
    e.hi = size;
    e.borrowed = true;
    cutReady(e);
    if (e.single_open) {
      singleRun(e, FLUSH_NONE);
    } else {
      // Nothing more comes: the last segments go to the workers now, not
      // once the others are done.
      if (e.seg_tail != 0) cutToEnd(e);
      while (stitchStep(e, false)) {
      }
    }
    stagingFlush(e);
  });
}

void parallelPrefix(ParallelDeflate& e, const unsigned char* bytes, std::size_t size) {
  guarded(e, [&] {
    for (std::size_t i = 0; i < size; ++i) putByte(e, bytes[i]);
  });
}

void parallelPoll(ParallelDeflate& e) {
  guarded(e, [&] {
    if (!e.single_open) {
      while (stitchStep(e, false)) {
      }
    }
    stagingFlush(e);
  });
}

void parallelFlush(ParallelDeflate& e, int flush) {
  guarded(e, [&] {
    if (!e.single_open) handOver(e);
    singleRun(e, flush);
  });
}

void parallelFinish(ParallelDeflate& e) {
  parallelFlush(e, FLUSH_FINISH);
}

void parallelDestroy(ParallelDeflate* e) noexcept {
  if (e != nullptr) releaseAll(e);
}

ParallelStitches parallelStitches(const ParallelDeflate& e) noexcept {
  return e.stitches;
}

std::size_t parallelMemory(const ParallelSettings& s) noexcept {
  const std::size_t span = std::size_t{1} << (s.window_bits > 9 ? s.window_bits : 9);
  const std::size_t overlap = s.overlap != 0 ? s.overlap : OVERLAP_DEFAULT;
  const std::size_t length = std::max<std::size_t>(s.segment != 0 ? s.segment : SEGMENT_DEFAULT,
                                                   overlap + 2 * MATCH_MAX + 1);
  const std::size_t capacity = std::size_t{1} << (s.memory_level + 6);
  const unsigned workers = std::max(1u, s.threads);
  // One engine per worker (and one to finish): window, chain, heads,
  // pending output and symbols.
  const std::size_t engine =
      4 * span + (std::size_t{2} << (s.memory_level + 7)) + 7 * capacity + sizeof(CompressorState);
  const std::size_t log = length + overlap + 2 * MATCH_MAX + 2;
  const std::size_t segment =
      length + overlap + 4 * span + 2 * SLACK + 3 * log + markSlots(log) * sizeof(SymbolSums);
  const std::size_t block = sizeof(Block) + 7 * capacity + 16 + 2 * span;
  const std::size_t segments = segmentSlots(workers);
  const std::size_t blocks = blockSlots(workers);
  // The bookkeeping: this record, the rings of segments, blocks and tasks,
  // the parsers' records and the threads' handles.
  const std::size_t records =
      sizeof(ParallelDeflate) + segments * (sizeof(Segment*) + sizeof(Segment)) +
      blocks * sizeof(Block*) + 2 * std::size_t{taskSlots(workers)} * sizeof(Task) +
      (workers + 1) * sizeof(StreamRecord) + workers * sizeof(std::thread);
  const std::size_t rerun =
      sizeof(Segment) + 3 * RERUN_LOG + markSlots(RERUN_LOG) * sizeof(SymbolSums);
  return (workers + 2) * engine + segments * segment + rerun + blocks * block +
         (length + overlap + 6 * span + 4 * SLACK) + STAGING_SIZE + records;
}

unsigned processCores() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

}  // namespace plim
