// The parallel decoder (see parallel_inflate.h).
//
// Chunks.  Chunk k covers the compressed bytes [b_k, b_k + L); its page,
// the bytes its worker reads, reaches an overlap X further, so that the
// decoding can run past the chunk's end to the next boundary.  A chunk
// is a slot of a ring: its page, its decoder and output buffer, the
// start its worker guessed (published as soon as found, for the previous
// chunk's worker to stop at), and the state of its output.
//
// The calling thread keeps two cursors.  Acceptance: the chunk whose
// start is known (the first chunk's is the data's start; each next one's
// is where the previous chunk's decoding stopped).  A guess that matches
// is taken, one that lies ahead is reached by decoding the previous chunk
// further, any other is decoded again from the true boundary, right here.
// An accepted chunk's last window is known at once (its last bytes, or
// its last symbols filled from the window before), and a worker fills its
// placeholders and checksums its pieces.  Delivery: chunk by chunk in
// order, the trailers' checks compared with the combined checksums, the
// bytes handed to the sink.  A chunk whose buffer filled, or whose page
// ran out, is decoded on from there once it is delivered.  Anything wrong
// at delivery hands the rest, from that chunk's start, to one
// decompressor (see "Failures" in the header).
//
// With an index.  A chunk that holds a point starts there, its history
// the point's window: decoded in bytes from the start, published at once
// (the chunk before stops there), and accepted only if the decoding from
// the true start arrives there with the same output offset and window
// (what the window keeps of it); anything else is decoded again, as a
// wrong guess is.
//
// Recording.  The chunks list the boundaries they pass; delivery tells
// them to the recorder between the bytes, in order, with their offsets
// known by then.  A take-over rolls the recorder back to the start of the
// chunk it decodes again (a checkpoint taken as each chunk's delivery
// begins), and the decompressor that takes over tells it the rest.
//
// Threads.  Workers take tasks from one queue: a guess (find a start and
// decode from it), a known start (the first chunk), and a finish
// (placeholders and checksums).  Results are published under the mutex
// and their flags read with acquire; the calling thread alone calls the
// hooks and the sink.  While it waits, the calling thread runs finishes
// and finds the start of the guess queued last, never a whole chunk (the
// acceptance of every chunk waits on it).  A slot's last finish gives its
// buffer's pages back, and in a one-call decoding the workers leave as
// soon as every task is handed out, so that the end waits for neither.
//
// Looking ahead.  With nothing else to do, the calling thread also finds
// the first starts of the next few chunks to be cut, whose pages are in
// the input already, a segment at a time; a guess cut there is queued
// with its start found (or the part found empty skipped), and its worker
// begins decoding at once.  On a few threads this takes nearly all the
// scanning off the workers, where files whose blocks are large made it a
// tenth of their time.
#include "parallel/parallel_inflate.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "checksum/checksum.h"
#include "common/gzip_member.h"
#include "common/hook_memory.h"
#include "common/outcome.h"
#include "cxx/decompressor_resume.h"
#include "cxx/index_core.h"
#include "parallel/chunk_decoder.h"
#include "parallel/parallel_deflate.h"
#include "parallel/task_ring.h"
#include "parallel/worker_pool.h"

namespace plim {

namespace {

// A chunk of 1 MiB decodes in a few milliseconds: long enough that
// finding its start and filling its first window cost little, short
// enough that 15 workers in flight stay within a few hundred MiB.
inline constexpr std::size_t CHUNK_DEFAULT = std::size_t{1} << 20;
inline constexpr std::size_t OVERLAP_MIN = 1024;
// Output room per chunk: eight times its input (as 16-bit symbols, four).
inline constexpr std::size_t OUTPUT_FACTOR = 8;
inline constexpr std::size_t STAGING_SIZE = 64 * 1024;
inline constexpr std::size_t INTAKE_MIN = 256 * 1024;
// Chunks not yet cut whose first start the calling thread may find while
// it waits: their pages are in the input already, and a worker that takes
// one finds its start known.  Enough to stay ahead of every worker that
// may ask; each is found a segment at a time, so that what the calling
// thread waits for is never held up by more than a segment's scan (a
// fraction of a millisecond).
inline constexpr unsigned AHEAD_MAX = 4;
inline constexpr std::uint64_t AHEAD_SEGMENT = std::uint64_t{128} << 10;  // bits
// Guesses a worker tries before it leaves the chunk to the previous one.
inline constexpr unsigned ATTEMPTS_MAX = 8;
// Boundaries a chunk lists before it stops, as when its buffer is full:
// a block is hundreds of bytes at the least, but a stream of flushes
// makes one every few.
inline constexpr std::uint32_t BOUNDARIES_MAX = 4096;

inline constexpr std::uint64_t START_UNKNOWN = UINT64_MAX;
inline constexpr std::uint64_t START_NONE = UINT64_MAX - 1;

std::uint64_t packStart(const Boundary& b) {
  return b.bit << 1 | (b.kind == BoundaryKind::member ? 1 : 0);
}
Boundary unpackStart(std::uint64_t v) {
  return {v >> 1, (v & 1) ? BoundaryKind::member : BoundaryKind::block};
}

enum TaskKind : int { TASK_GUESS, TASK_KNOWN, TASK_FINISH };

struct Slot {
  std::atomic<std::uint64_t> seq{UINT64_MAX};
  std::atomic<std::uint64_t> published{START_UNKNOWN};
  unsigned char* page = nullptr;
  const unsigned char* own = nullptr;  // the chunk's bytes from `begin`: its page, or borrowed
  ChunkInput input{};
  std::uint64_t begin = 0;  // b_k
  std::uint64_t end = 0;    // b_{k+1}
  ChunkDecoder dec{};
  unsigned char* before = nullptr;  // the W bytes before the start, once accepted
  std::uint32_t valid = 0;          // of them, history

  // The history before the guessed start, handed to the worker still
  // decoding it once the previous chunk is confirmed to end there.
  unsigned char* incoming = nullptr;
  std::uint32_t incoming_valid = 0;
  Boundary incoming_for{};
  std::atomic<bool> incoming_ready{false};
  bool handed = false;  // the calling thread's: the history went, or cannot

  // A guess's first start, found by the calling thread while it waited
  // (scanned), where the worker then begins.
  bool scanned = false;
  bool scan_found = false;
  Boundary scan_at{};
  std::uint64_t scan_from = 0;  // no start before this bit, once cut

  // The decoding.
  Boundary start{};
  bool found = false;
  bool guessed = false;
  ChunkStatus status = ChunkStatus::anomaly;
  std::atomic<bool> decoded{true};

  // The finish: placeholders filled, the pieces between trailers checked.
  std::uint32_t* piece_checks = nullptr;  // trailer_capacity + 1
  unsigned char* placed = nullptr;        // where the finish writes the bytes, or null
  std::uint32_t lowest = 0;               // lowest placeholder met
  std::atomic<bool> finished{true};
  bool accepted = false;
  bool finish_submitted = false;
  // The finish gives the buffer's pages back: the chunk is the slot's
  // last, and its bytes go where the sink placed them.
  bool release = false;

  // The point of the index the chunk starts at, or null; and where its
  // decoding stops first: the next chunk's point, or the chunk's end.
  const IndexPoint* point = nullptr;
  std::uint64_t stop_first = 0;
};

struct Task {
  TaskKind kind;
  Slot* slot;
};

}  // namespace

struct ParallelInflate {
  InflateSettings settings{};
  InflateSink sink{};
  format active = format::automatic;
  ChunkFraming framing = ChunkFraming::raw;
  std::uint32_t w = 32768;  // the window
  std::size_t length = 0;   // L
  std::size_t overlap = 0;  // X
  std::size_t out_capacity = 0;
  std::uint32_t trailer_capacity = 0;

  // Input taken and not yet cut into pages: absolute [lo, hi), read
  // through `view` (the intake, or the caller's whole input, borrowed);
  // [lo, next_cut) is already in pages.
  unsigned char* intake = nullptr;
  const unsigned char* view = nullptr;
  std::size_t intake_capacity = 0;
  bool borrowed = false;
  unsigned char* tail_copy = nullptr;  // borrowed: the input's last bytes, padded
  std::uint64_t tail_first = 0;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool input_final = false;

  // Before the data: the format, a wrapped header, the first gzip header.
  bool prefix_done = false;
  GzipHeaderReader first{};
  char* name = nullptr;
  bool first_header = false;
  std::uint64_t data_start = 0;

  // The ring of chunks by sequence number: [deliver, tail) cut, of which
  // [deliver, accept) accepted.
  Slot** slots = nullptr;
  unsigned slot_count = 0;
  std::uint64_t deliver = 0;
  std::uint64_t accept = 0;
  std::uint64_t tail = 0;
  std::uint64_t next_cut = 0;
  bool cut_last = false;
  bool accept_over = false;  // the stream ends (or fails) in an accepted chunk
  // The first starts of chunks not yet cut, the calling thread's own:
  // the chunk at byte `begin` has none before bit `from`, and the first
  // is `at` once `done` (when `found`).
  struct Ahead {
    std::uint64_t begin = UINT64_MAX;
    std::uint64_t from = 0;
    bool done = false;
    bool found = false;
    Boundary at{};
  };
  Ahead ahead[AHEAD_MAX];
  // The start of the chunk `accept`, when known, the window before it and
  // the current member's output up to it.
  bool have_start = false;
  Boundary start{};
  unsigned char* window = nullptr;
  std::uint64_t member_out = 0;

  // Delivery: the state at the start of the chunk being delivered (for a
  // take-over), the member's checks so far, the totals.
  std::uint32_t member_check = 0;
  std::uint32_t member_size = 0;
  bool later_member = false;
  std::uint32_t chunk_check = 0;
  std::uint32_t chunk_size = 0;
  bool chunk_later = false;
  std::uint64_t chunk_delivered = 0;
  std::uint64_t total_out = 0;
  std::uint32_t total_crc = 0;
  std::uint64_t progress = 0;
  bool ended = false;
  std::uint64_t ended_at = 0;
  InflateTrailing trailing = InflateTrailing::none;

  // Threads.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  // Finishes (which delivery waits for) go before guesses; each ring has
  // room for every chunk at once, twice.
  TaskRing<Task> urgent;
  TaskRing<Task> normal;
  bool stopping = false;
  // No task comes any more: the workers leave once the queues are empty,
  // so that inflateDestroy finds them gone.
  bool draining = false;
  std::uint64_t publications = 0;  // starts published by the workers
  std::uint64_t publications_seen = 0;
  std::exception_ptr failure;
  std::exception_ptr own_failure;

  std::thread* threads = nullptr;
  unsigned thread_count = 0;
  bool workers_started = false;

  // One decompressor, once it has taken over.
  decompressor* single = nullptr;
  unsigned char* staging = nullptr;
  std::uint64_t skip = 0;
  bool single_ended = false;
  bool single_stopped = false;   // stop_at_trailing: the rest is not a member
  std::uint64_t single_in = 0;   // input it has consumed, absolute
  std::uint64_t single_out = 0;  // its output, by its own count
  bool single_from_start = false;

  // The chunks' buffers, one block (see startWorkers).
  unsigned char* block = nullptr;

  std::uint64_t accepted_out = 0;  // output of the fills accepted so far

  // Recording: the recorder as the chunk being delivered began.
  IndexRecorder::Checkpoint checkpoint;
  bool checkpoint_taken = false;

  // Counts.
  std::uint64_t guessed = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t redone = 0;
  std::uint64_t wide_symbols = 0;
};

namespace {

using Engine = ParallelInflate;

[[noreturn]] void raise(const Outcome& o) {
  throw InflateFailure(o);
}

[[noreturn]] void failMemory() {
  raise(outcomeOf(errc::memory_error, TEXT_MEMORY));
}

void* take(Engine& e, std::size_t size) {
  void* p = hookAllocate(e.settings.memory, size);
  if (p == nullptr) failMemory();
  return p;
}

void give(Engine& e, void* p) {
  hookRelease(e.settings.memory, p);
}

Slot& slotAt(Engine& e, std::uint64_t seq) {
  return *e.slots[seq % e.slot_count];
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

// The start the chunk after `seq` has published, or START_UNKNOWN.
std::uint64_t publishedAfter(Engine& e, std::uint64_t seq) {
  Slot& next = slotAt(e, seq + 1);
  if (next.seq.load(std::memory_order_acquire) != seq + 1) return START_UNKNOWN;
  return next.published.load(std::memory_order_acquire);
}

// Runs the decoder until it stops for good: at a boundary at or past the
// next chunk's start (once that is published), or at anything else.
ChunkStatus runTo(Engine& e, Slot& s, std::uint64_t seq) {
  for (;;) {
    const ChunkStatus status = chunkRun(s.dec, s.input);
    if (status != ChunkStatus::done) return status;
    const std::uint64_t next = publishedAfter(e, seq);
    if (next >= START_NONE) return status;
    const Boundary b = unpackStart(next);
    if (s.dec.done_at.bit >= b.bit) return status;
    s.dec.stop = b.bit;
  }
}

void runGuess(Engine& e, Slot& s) {
  const std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
  std::uint64_t from = s.scan_from;
  const std::uint64_t to = s.end * 8;
  s.found = false;
  s.status = ChunkStatus::anomaly;
  for (unsigned attempt = 0; attempt < ATTEMPTS_MAX; ++attempt) {
    Boundary b;
    if (attempt == 0 && s.scanned) {
      // Found and published already.
      if (!s.scan_found) break;
      b = s.scan_at;
    } else {
      if (!findBoundary(s.input, from, to, e.framing == ChunkFraming::gzip, &b)) break;
      s.published.store(packStart(b), std::memory_order_release);
      {
        // The calling thread may have the history of this start already.
        std::lock_guard<std::mutex> lock(e.mutex);
        ++e.publications;
      }
      e.finished.notify_all();
    }
    s.start = b;
    s.found = true;
    chunkStart(s.dec, b, nullptr, 0);
    s.dec.history_ready = &s.incoming_ready;
    s.dec.history_for = &s.incoming_for;
    s.dec.history_window = s.incoming;
    s.dec.history_valid = &s.incoming_valid;
    s.dec.stop = s.stop_first;
    s.status = runTo(e, s, seq);
    if (s.status != ChunkStatus::anomaly) return;
    from = b.bit + 1;
  }
  s.found = false;
  s.published.store(START_NONE, std::memory_order_release);
}

void runKnown(Engine& e, Slot& s) {
  s.status = runTo(e, s, s.seq.load(std::memory_order_relaxed));
}

// Gives the whole pages of [p, p + n) back to the system, their contents
// no longer wanted: the slots' buffers, which the engine frees at its end,
// where the calling thread alone would otherwise unmap them, page by page.
// Done by the workers as each slot's last chunk is finished, in parallel.
// The pages stay the engine's and read as zeros (or what the hooks' memory
// held) if touched again; outside Linux, nothing is done.
void releasePages(unsigned char* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)p;
  (void)n;
#endif
}

// Asks for large pages under the whole 2 MiB stretches of [p, p + n): a
// slot's output buffer, which its worker fills from the start, megabytes
// a chunk, would otherwise take a fault every 4 KiB, on every thread at
// once as the first chunks are decoded, and as many pages to give back at
// the end.  (Only the output buffers: a large page is cleared whole when
// first touched, and the rest of a slot is touched little.)  A hint about
// memory the engine holds: the contents are unchanged, and a system
// without large pages ignores it.
void adviseHuge(unsigned char* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// Fills the placeholders and checksums the pieces between trailers (CRC-32,
// or Adler-32 for a wrapped stream).
void runFinish(Engine& e, Slot& s) {
  ChunkDecoder& d = s.dec;
  const std::size_t nw = chunkWideCount(d);
  s.lowest = e.w;
  // The bytes go where the sink placed them, or stay in the buffer.
  unsigned char* const to_wide = s.placed != nullptr ? s.placed : d.buffer;
  // Which placeholders were met matters only when the history is short.
  if (nw != 0) s.lowest = resolveWide(chunkWide(d), nw, s.before, e.w, to_wide, s.valid < e.w);
  const std::size_t nn = chunkNarrowCount(d);
  const unsigned char* narrow = chunkNarrow(d);
  if (s.placed != nullptr && nn != 0) {
    std::memcpy(s.placed + nw, narrow, nn);
    narrow = s.placed + nw;
  }
  const bool adler = e.framing == ChunkFraming::wrapped;
  auto update = [adler](std::uint32_t c, const unsigned char* p, std::size_t n) {
    return adler ? adler32Update(c, p, n) : crc32Update(c, p, n);
  };
  std::size_t at = 0;
  const std::size_t total = nw + nn;
  for (std::uint32_t i = 0; i <= d.trailer_total; ++i) {
    const std::size_t to = i < d.trailer_total ? d.trailers[i].produced : total;
    std::uint32_t check = adler ? 1 : 0;
    if (at < nw) check = update(check, to_wide + at, std::min(to, nw) - at);
    if (to > nw) {
      const std::size_t from = std::max(at, nw) - nw;
      check = update(check, narrow + from, to - nw - from);
    }
    s.piece_checks[i] = check;
    at = to;
  }
  if (s.release) {
    s.release = false;
    releasePages(d.buffer, d.capacity);
  }
}

void runTask(Engine& e, TaskKind kind, Slot& s) {
  if (kind == TASK_GUESS) {
    runGuess(e, s);
  } else if (kind == TASK_KNOWN) {
    runKnown(e, s);
  } else {
    runFinish(e, s);
  }
}

void workerMain(Engine& e) {
  for (;;) {
    Task t;
    {
      std::unique_lock<std::mutex> lock(e.mutex);
      e.work.wait(lock, [&] {
        return e.stopping || e.draining || e.urgent.size != 0 || e.normal.size != 0;
      });
      if (e.stopping || (e.urgent.size == 0 && e.normal.size == 0)) return;
      t = e.urgent.size != 0 ? e.urgent.pop() : e.normal.pop();
    }
    try {
      runTask(e, t.kind, *t.slot);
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
      (t.kind == TASK_FINISH ? t.slot->finished : t.slot->decoded)
          .store(true, std::memory_order_release);
    }
    e.finished.notify_all();
  }
}

// Hands a task to the workers, or runs it here when there are none.
void submit(Engine& e, TaskKind kind, Slot& s) {
  std::atomic<bool>& flag = kind == TASK_FINISH ? s.finished : s.decoded;
  flag.store(false, std::memory_order_relaxed);
  if (!e.workers_started || e.draining) {
    runTask(e, kind, s);
    flag.store(true, std::memory_order_release);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    (kind == TASK_FINISH ? e.urgent : e.normal).push({kind, &s});
  }
  e.work.notify_one();
  if (kind == TASK_FINISH) e.finished.notify_all();
}

// Waits for a task's result, running finishes meanwhile (what delivery
// waits for most); a worker's failure is thrown here.  With scan, it also
// finds the first start of the guess queued last, if not yet found: a
// short part of a worker's task, which the worker then skips, done while
// the calling thread would idle (a whole chunk it takes would hold up the
// acceptance behind it).
void handHistory(Engine& e);

// The chunk j after the next one to be cut, when it will be cut a whole
// page from its start (its input the same then as now) and guessed.
bool aheadChunk(const Engine& e, unsigned j, std::uint64_t* begin) {
  if (e.tail == 0 || e.single != nullptr || e.cut_last || e.accept_over ||
      e.settings.index != nullptr) {
    return false;
  }
  *begin = e.next_cut + j * e.length;
  return *begin + e.length + e.overlap + INPUT_PADDING <= e.hi;
}

// The ahead entry to scan a segment of next, or null: the nearest chunk's
// first.  Entries of chunks cut already are given back.
Engine::Ahead* aheadWork(Engine& e) {
  for (Engine::Ahead& a : e.ahead) {
    if (a.begin != UINT64_MAX && a.begin < e.next_cut) a.begin = UINT64_MAX;
  }
  for (unsigned j = 0; j < AHEAD_MAX; ++j) {
    std::uint64_t begin = 0;
    if (!aheadChunk(e, j, &begin)) return nullptr;
    Engine::Ahead* free = nullptr;
    Engine::Ahead* same = nullptr;
    for (Engine::Ahead& a : e.ahead) {
      if (a.begin == begin) same = &a;
      if (a.begin == UINT64_MAX && free == nullptr) free = &a;
    }
    if (same != nullptr) {
      if (!same->done) return same;
      continue;
    }
    if (free == nullptr) return nullptr;
    *free = {begin, begin * 8, false, false, {}};
    return free;
  }
  return nullptr;
}

// One segment of an ahead entry's scan.
void scanAhead(Engine& e, Engine::Ahead& a) {
  const ChunkInput in{e.view + (a.begin - e.lo), a.begin, a.begin + e.length + e.overlap, false};
  const std::uint64_t to = std::min((a.begin + e.length) * 8, a.from + AHEAD_SEGMENT);
  a.found = findBoundary(in, a.from, to, e.framing == ChunkFraming::gzip, &a.at);
  a.from = to;
  a.done = a.found || to == (a.begin + e.length) * 8;
}

// A guess about to be queued takes what was found ahead for its chunk.
void takeAhead(Engine& e, Slot& s) {
  s.scan_from = s.begin * 8;
  for (Engine::Ahead& a : e.ahead) {
    if (a.begin != s.begin) continue;
    a.begin = UINT64_MAX;
    s.scan_from = a.from;
    if (!a.done) return;
    s.scanned = true;
    s.scan_found = a.found;
    s.scan_at = a.at;
    if (a.found) s.published.store(packStart(a.at), std::memory_order_release);
    return;
  }
}

void await(Engine& e, const std::atomic<bool>& flag, bool scan) {
  auto scannable = [&e] {
    return e.normal.size != 0 && e.normal.back().kind == TASK_GUESS &&
           !e.normal.back().slot->scanned;
  };
  while (!flag.load(std::memory_order_acquire)) {
    Task help{TASK_FINISH, nullptr};
    Engine::Ahead* ahead = nullptr;
    {
      std::unique_lock<std::mutex> lock(e.mutex);
      e.finished.wait(lock, [&] {
        if (flag.load(std::memory_order_acquire) || e.failure || e.urgent.size != 0 ||
            (scan && scannable()) || e.publications != e.publications_seen) {
          return true;
        }
        ahead = scan ? aheadWork(e) : nullptr;
        return ahead != nullptr;
      });
      if (e.failure) std::rethrow_exception(e.failure);
      e.publications_seen = e.publications;
      if (flag.load(std::memory_order_acquire)) return;
      if (e.urgent.size != 0) {
        help = e.urgent.pop();
      } else if (scan && scannable()) {
        help = e.normal.popBack();
      }
    }
    if (help.slot == nullptr) {
      handHistory(e);
      if (ahead != nullptr) scanAhead(e, *ahead);
      continue;
    }
    Slot& s = *help.slot;
    if (help.kind == TASK_GUESS) {
      s.scan_found = findBoundary(s.input, s.scan_from, s.end * 8, e.framing == ChunkFraming::gzip,
                                  &s.scan_at);
      s.scanned = true;
      if (s.scan_found) s.published.store(packStart(s.scan_at), std::memory_order_release);
      {
        std::lock_guard<std::mutex> lock(e.mutex);
        e.normal.push(help);
      }
      e.work.notify_one();
      continue;
    }
    runFinish(e, s);
    s.finished.store(true, std::memory_order_release);
  }
}

// ---------------------------------------------------------------------------
// One decompressor for the rest
// ---------------------------------------------------------------------------

// Bytes after the end of the stream: zeros, or other data.
void trailingBytes(Engine& e, const unsigned char* p, std::size_t n) {
  if (n == 0) return;
  const bool zeros = std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
  if (!zeros) {
    e.trailing = InflateTrailing::data;
  } else if (e.trailing == InflateTrailing::none) {
    e.trailing = InflateTrailing::zeros;
  }
}

// Feeds input to the decompressor, delivering its output past `skip`.
void singleFeed(Engine& e, const unsigned char* bytes, std::size_t size) {
  decompressor& d = *e.single;
  if (e.single_stopped) {
    trailingBytes(e, bytes, size);
    return;
  }
  for (;;) {
    const result<step_result> stepped =
        d.step(std::as_bytes(std::span(bytes, size)),
               std::as_writable_bytes(std::span(e.staging, STAGING_SIZE)), std::nothrow);
    if (!stepped) {
      // What the failing step gave is what one thread delivers before the
      // failure.
      const std::uint64_t gave = d.total_out() - e.single_out;
      if (gave > e.skip) {
        const auto n = static_cast<std::size_t>(gave - e.skip);
        e.total_crc = crc32Update(e.total_crc, e.staging + e.skip, n);
        e.sink.write(e.sink.context, e.staging + e.skip, n);
        e.total_out += n;
      }
      e.skip = gave > e.skip ? 0 : e.skip - gave;
      e.single_out = d.total_out();
      if (e.settings.stop_at_trailing && std::strcmp(stepped.message(), TEXT_TRAILING) == 0) {
        // What follows the last member is no member: it ends the stream.
        const std::uint64_t taken = d.total_in() - e.single_in;
        e.single_in = d.total_in();
        e.single_stopped = true;
        e.single_ended = true;
        trailingBytes(e, bytes + taken, size - static_cast<std::size_t>(taken));
        return;
      }
      raise(outcomeOf(static_cast<errc>(stepped.error().value()), stepped.message()));
    }
    const step_result& r = *stepped;
    bytes += r.consumed;
    size -= r.consumed;
    e.single_in += r.consumed;
    e.single_out += r.produced;
    std::size_t from = 0;
    if (e.skip != 0) {
      from = static_cast<std::size_t>(std::min<std::uint64_t>(e.skip, r.produced));
      e.skip -= from;
    }
    if (r.produced > from) {
      const std::size_t n = r.produced - from;
      e.total_crc = crc32Update(e.total_crc, e.staging + from, n);
      e.sink.write(e.sink.context, e.staging + from, n);
      e.total_out += n;
    }
    e.single_ended = r.ended;
    if (r.ended && size != 0) {
      raise(outcomeOf(errc::data_error, TEXT_TRAILING));
    }
    if (r.produced == STAGING_SIZE) continue;
    if (size == 0) return;
    if (r.consumed == 0 && r.produced == 0) {
      raise(outcomeOf(errc::stream_error, TEXT_NO_PROGRESS));
    }
  }
}

void singleMake(Engine& e, format f) {
  decompress_options o;
  o.format = f;
  o.window_bits = e.settings.window_bits;
  o.dictionary = e.settings.dictionary;
  o.limit = e.settings.limit;
  o.hooks = e.settings.memory;
  result<decompressor> made = decompressor::make(o, std::nothrow);
  if (!made) raise(outcomeOf(static_cast<errc>(made.error().value()), made.message()));
  e.single = hookNew<decompressor>(e.settings.memory, std::move(*made));
  if (e.single == nullptr) failMemory();
  if (e.staging == nullptr) e.staging = static_cast<unsigned char*>(take(e, STAGING_SIZE));
}

// Feeds the input the engine holds from absolute offset `from`: the
// pages' own parts, then the intake.
void singleFeedHeld(Engine& e, std::uint64_t from) {
  e.single_in = from;
  for (std::uint64_t k = e.deliver; k < e.tail; ++k) {
    Slot& s = slotAt(e, k);
    const std::uint64_t to = k + 1 < e.tail ? slotAt(e, k + 1).begin : e.next_cut;
    const std::uint64_t a = std::max(from, s.begin);
    if (a < to) singleFeed(e, s.own + (a - s.begin), static_cast<std::size_t>(to - a));
  }
  const std::uint64_t a = std::max(from, e.next_cut);
  if (a < e.hi) singleFeed(e, e.view + (a - e.lo), static_cast<std::size_t>(e.hi - a));
}

// The whole stream to one decompressor, from its first byte (nothing is
// cut yet: the intake holds it all).
void takeOverFromStart(Engine& e) {
  singleMake(e, e.settings.format);
  if (IndexRecorder* r = e.settings.recorder) {
    IndexRecorder::Checkpoint none;
    r->rollback(none);
    decompressorRecordWith(*e.single, r);
  }
  e.single_from_start = true;
  e.single_in = 0;
  singleFeed(e, e.view, static_cast<std::size_t>(e.hi));
}

// From the start of chunk `deliver`, a confirmed boundary, as one thread
// stands there; the bytes of the chunk already delivered are skipped.
void takeOver(Engine& e) {
  // The chunks accepted after this one may be writing their bytes into
  // the caller's memory (placed); the decompressor writes there next.
  for (std::uint64_t k = e.deliver; k < e.accept; ++k) await(e, slotAt(e, k).finished, false);
  Slot& s = slotAt(e, e.deliver);
  singleMake(e, e.active);
  if (IndexRecorder* recorder = e.settings.recorder) {
    recorder->rollback(e.checkpoint);
    decompressorRecordWith(*e.single, recorder);
  }
  DecompressorResume r;
  r.active = e.active;
  r.later_member = e.chunk_later;
  r.total_out = e.total_out - e.chunk_delivered;
  const std::uint64_t byte = s.start.bit >> 3;
  std::uint64_t from = byte;
  if (s.start.kind == BoundaryKind::member) {
    r.member_header = true;
  } else {
    const auto used = static_cast<std::uint32_t>(s.start.bit & 7);
    if (used != 0) {
      r.bits = s.own[byte - s.begin] >> used;
      r.count = 8 - used;
      from = byte + 1;
    }
    r.history = s.before + (e.w - s.valid);
    r.history_length = s.valid;
    r.check = e.chunk_check;
    r.member_size = e.chunk_size;
  }
  r.total_in = from;
  if (const Outcome o = decompressorResume(*e.single, r); o.failed()) raise(o);
  e.single_out = r.total_out;
  e.total_out = r.total_out;
  e.skip = e.chunk_delivered;
  singleFeedHeld(e, from);
}

// ---------------------------------------------------------------------------
// Acceptance
// ---------------------------------------------------------------------------

// After a fill of an accepted chunk: the window behind its output, and
// the current member's output.
void afterFill(Engine& e, Slot& s) {
  ChunkDecoder& d = s.dec;
  const std::size_t produced = chunkProduced(d);
  if (d.trailer_total != 0) {
    e.member_out = produced - d.trailers[d.trailer_total - 1].produced;
  } else {
    e.member_out += produced;
  }
  if (!d.wide) {
    std::memcpy(e.window, d.buffer + d.narrow_end - e.w, e.w);
  } else {
    const std::size_t nw = chunkWideCount(d);
    const std::size_t n = std::min<std::size_t>(nw, e.w);
    std::memmove(e.window, e.window + n, e.w - n);
    resolveWide(chunkWide(d) + (nw - n), n, s.before, e.w, e.window + (e.w - n), false);
  }
}

// Where an accepted fill's bytes go, when the sink places them: after all
// accepted before it.
void placeFill(Engine& e, Slot& s) {
  const std::size_t n = chunkProduced(s.dec);
  s.placed = nullptr;
  if (e.sink.place != nullptr && n != 0) s.placed = e.sink.place(e.sink.context, e.accepted_out, n);
  e.accepted_out += n;
}

std::uint32_t windowValid(const Engine& e) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(e.member_out, e.w));
}

// The next chunk's worker, still decoding from a guess that has now
// proved true, gets the history before it (see ChunkDecoder).
void handHistory(Engine& e) {
  if (!e.have_start || e.accept_over || e.accept >= e.tail) return;
  Slot& n = slotAt(e, e.accept);
  if (n.handed) return;
  if (!n.guessed || n.decoded.load(std::memory_order_acquire)) {
    n.handed = true;
    return;
  }
  if (n.published.load(std::memory_order_acquire) != packStart(e.start)) return;
  n.handed = true;
  std::memcpy(n.incoming, e.window, e.w);
  n.incoming_valid = windowValid(e);
  n.incoming_for = e.start;
  n.incoming_ready.store(true, std::memory_order_release);
}

// The chunks still to be cut, once the input is final: one per chunk
// length or part of one.
std::uint64_t chunksLeft(const Engine& e) {
  if (e.cut_last || e.hi <= e.next_cut) return 0;
  return (e.hi - e.next_cut + e.length - 1) / e.length;
}

// Every task has been handed out: the workers leave as the queues empty,
// when the whole input was given at once (the engine's end follows its
// input's; a stream's engine may live on, its workers idle until then).
void drain(Engine& e) {
  if (!e.workers_started || e.draining || !e.borrowed) return;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.draining = true;
  }
  e.work.notify_all();
}

// Decodes chunk `seq` again from the true start, here.
void redo(Engine& e, Slot& s, std::uint64_t seq) {
  ++e.redone;
  chunkStart(s.dec, e.start, e.window + (e.w - windowValid(e)), windowValid(e));
  s.dec.stop = s.stop_first;
  s.status = runTo(e, s, seq);
}

// Whether an index's point agrees with the decoding that arrives there:
// its offset, its history, and the bytes its window keeps.
bool pointHolds(Engine& e, const IndexPoint& p) {
  const std::uint32_t valid = windowValid(e);
  if (p.out != e.accepted_out || p.history != (p.member ? 0 : valid)) return false;
  const detail::gzip_index_core& index = *e.settings.index;
  const unsigned char* bytes = index.bytes.data() + p.first_byte;
  const unsigned char* history = e.window + (e.w - valid);
  for (std::uint32_t i = 0; i < p.runs; ++i) {
    const IndexRun& r = index.runs[p.first_run + i];
    if (std::memcmp(history + r.start, bytes, r.length) != 0) return false;
    bytes += r.length;
  }
  return true;
}

// Accepts chunk `accept`, whose start is known; false when it waits for a
// worker and wait is false.
bool acceptChunk(Engine& e, bool wait) {
  Slot& s = slotAt(e, e.accept);
  if (!s.decoded.load(std::memory_order_acquire)) {
    if (!wait) return false;
    await(e, s.decoded, true);
  }
  if (e.start.bit >= s.end * 8 && !s.input.final) {
    // The previous chunks' decoding has passed this one: it has nothing.
    // (The last one is decoded even so: the stream's end is in it.)
    chunkStart(s.dec, e.start, e.window + (e.w - windowValid(e)), windowValid(e));
    s.dec.done_at = e.start;
    s.status = ChunkStatus::done;
  } else if (s.guessed) {
    if (s.found && s.start == e.start && s.status != ChunkStatus::anomaly &&
        (s.point == nullptr || pointHolds(e, *s.point))) {
      ++e.confirmed;
    } else {
      redo(e, s, e.accept);
    }
  }
  s.start = e.start;
  s.valid = windowValid(e);
  std::memcpy(s.before, e.window, e.w);
  s.accepted = true;
  e.wide_symbols += s.dec.wide_written;
  afterFill(e, s);
  placeFill(e, s);
  s.release =
      s.placed != nullptr && e.input_final && e.accept + e.slot_count >= e.tail + chunksLeft(e);
  submit(e, TASK_FINISH, s);
  ++e.accept;
  if (s.status == ChunkStatus::done) {
    e.start = s.dec.done_at;
    handHistory(e);
  } else {
    // Decoded on after its delivery, or the end, or a failure there.
    e.have_start = false;
    if (s.status != ChunkStatus::full && s.status != ChunkStatus::need_input) e.accept_over = true;
  }
  if (e.accept_over || (e.cut_last && e.accept == e.tail)) drain(e);
  return true;
}

// ---------------------------------------------------------------------------
// Delivery
// ---------------------------------------------------------------------------

void deliverBytes(Engine& e, const unsigned char* p, std::size_t n) {
  if (n == 0) return;
  if (n > e.settings.limit - e.total_out) {
    const auto allowed = static_cast<std::size_t>(e.settings.limit - e.total_out);
    if (allowed != 0) {
      e.sink.write(e.sink.context, p, allowed);
      e.total_out += allowed;
    }
    raise(outcomeOf(errc::buffer_error, TEXT_LIMIT));
  }
  e.sink.write(e.sink.context, p, n);
  e.total_out += n;
  e.chunk_delivered += n;
}

// Delivers output [from, to) of the finished fill: resolved wide bytes at
// the buffer's start, then the narrow part; or, placed, only counts them.
void deliverRange(Engine& e, const Slot& s, std::size_t from, std::size_t to) {
  const ChunkDecoder& d = s.dec;
  if (s.placed != nullptr) {
    deliverBytes(e, nullptr, to - from);
    return;
  }
  const std::size_t nw = chunkWideCount(d);
  if (from < nw) {
    const std::size_t n = std::min(to, nw) - from;
    deliverBytes(e, d.buffer + from, n);
    from += n;
  }
  if (from < to) deliverBytes(e, chunkNarrow(d) + (from - nw), to - from);
}

// The finished fill's output [from, to) to the recorder: where the
// delivery put it (resolved wide bytes at the buffer's start, then the
// narrow part), or where it was placed.
void recordRange(Engine& e, const Slot& s, std::size_t from, std::size_t to) {
  IndexRecorder& r = *e.settings.recorder;
  if (s.placed != nullptr) {
    r.output(s.placed + from, to - from);
    return;
  }
  const ChunkDecoder& d = s.dec;
  const std::size_t nw = chunkWideCount(d);
  if (from < nw) {
    const std::size_t n = std::min(to, nw) - from;
    r.output(d.buffer + from, n);
    from += n;
  }
  if (from < to) r.output(chunkNarrow(d) + (from - nw), to - from);
}

// Delivers [from, to) of the fill, telling the recorder (if any) the
// boundaries in it, from the next one, *next, on, between the bytes.
void deliverRecorded(Engine& e, const Slot& s, std::size_t from, std::size_t to,
                     std::uint32_t* next) {
  IndexRecorder* r = e.settings.recorder;
  if (r == nullptr) {
    deliverRange(e, s, from, to);
    return;
  }
  const ChunkDecoder& d = s.dec;
  for (;;) {
    const bool listed = *next < d.boundary_total && d.boundaries[*next].produced <= to;
    const std::size_t stop = listed ? static_cast<std::size_t>(d.boundaries[*next].produced) : to;
    if (stop > from) {
      deliverRange(e, s, from, stop);
      recordRange(e, s, from, stop);
      from = stop;
    }
    if (!listed) return;
    const ChunkBoundary& b = d.boundaries[(*next)++];
    r->boundary(e.total_out, b.bit, b.member);
  }
}

// Delivers a finished fill with its checks; false when a check fails (the
// rest then goes to one decompressor).
bool deliverFill(Engine& e, Slot& s) {
  const ChunkDecoder& d = s.dec;
  if (s.lowest < e.w - s.valid) return false;
  const bool adler = e.framing == ChunkFraming::wrapped;
  const std::size_t total = chunkProduced(d);
  std::size_t at = 0;
  std::uint32_t boundary = 0;
  for (std::uint32_t i = 0; i <= d.trailer_total; ++i) {
    const std::size_t to = i < d.trailer_total ? d.trailers[i].produced : total;
    const std::size_t n = to - at;
    e.member_check = adler ? adler32Combine(e.member_check, s.piece_checks[i], n)
                           : crc32Combine(e.member_check, s.piece_checks[i], n);
    if (!adler) e.total_crc = crc32Combine(e.total_crc, s.piece_checks[i], n);
    e.member_size += static_cast<std::uint32_t>(n);
    deliverRecorded(e, s, at, to, &boundary);
    at = to;
    if (i == d.trailer_total) break;
    const ChunkTrailer& t = d.trailers[i];
    if (t.check != e.member_check || (!adler && t.size != e.member_size)) return false;
    e.member_check = adler ? 1 : 0;
    e.member_size = 0;
    e.later_member = true;
  }
  return true;
}

// The span the decoder goes on with from bit p: the intake when it holds
// p, else the latest page that does.
bool spanFor(Engine& e, std::uint64_t p, ChunkInput* in) {
  const std::uint64_t byte = p >> 3;
  if (e.borrowed) {
    // The caller's bytes, short of their end, which only the padded copy
    // of the last ones may be read past.
    if (byte + 2048 + INPUT_PADDING < e.hi) {
      *in = {e.view, e.lo, e.hi - INPUT_PADDING, false};
    } else {
      *in = {e.tail_copy, e.tail_first, e.hi, true};
    }
    return true;
  }
  if (byte >= e.lo && byte < e.hi + (e.input_final ? 1 : 0)) {
    *in = {e.view, e.lo, e.hi, e.input_final};
    return byte + 1024 < e.hi || e.input_final;
  }
  for (std::uint64_t k = e.tail; k > e.deliver; --k) {
    Slot& s = slotAt(e, k - 1);
    if (s.begin <= byte && byte < s.input.end) {
      *in = s.input;
      return true;
    }
  }
  return false;
}

bool allZeros(Engine& e, std::uint64_t from);

// Delivers chunk `deliver`: its fills in order, decoding it on after a
// full buffer or a page's end.  False when it waits (for a worker, and
// wait is false, or for input).
bool deliverChunk(Engine& e, bool wait) {
  Slot& s = slotAt(e, e.deliver);
  if (!s.finished.load(std::memory_order_acquire)) {
    if (!wait) return false;
    await(e, s.finished, true);
  }
  if (e.chunk_delivered == 0 && !s.finish_submitted) {
    e.chunk_check = e.member_check;
    e.chunk_size = e.member_size;
    e.chunk_later = e.later_member;
    if (e.settings.recorder != nullptr) e.settings.recorder->checkpoint(e.checkpoint);
    s.finish_submitted = true;
  }
  for (;;) {
    if (s.status != ChunkStatus::anomaly && s.lowest != UINT32_MAX) {
      if (!deliverFill(e, s)) {
        takeOver(e);
        return true;
      }
      s.lowest = UINT32_MAX;  // delivered
      e.progress = std::min<std::uint64_t>(s.dec.bit >> 3, e.hi);
    }
    if (s.status == ChunkStatus::anomaly) {
      takeOver(e);
      return true;
    }
    if (s.status == ChunkStatus::done || s.status == ChunkStatus::ended) break;
    // Decode on from here, on this thread.
    ChunkInput in;
    if (!spanFor(e, s.dec.bit, &in)) return false;
    chunkEmpty(s.dec, e.window, windowValid(e));
    s.input = in;
    s.dec.trailer_total = 0;
    s.dec.wide_written = 0;
    s.status = runTo(e, s, e.deliver);
    afterFill(e, s);
    placeFill(e, s);
    runFinish(e, s);
  }
  if (s.status == ChunkStatus::done) {
    // Acceptance waited for this chunk's decoding to go on: the next
    // chunk's start is known now.
    if (!e.have_start && e.accept == e.deliver + 1) {
      e.start = s.dec.done_at;
      e.have_start = true;
    }
  } else {
    e.ended = true;
    e.ended_at = s.dec.ended_at;
    e.accept_over = true;
    if (!allZeros(e, e.ended_at)) {
      e.trailing = InflateTrailing::data;
    } else if (e.hi > e.ended_at || s.input.end > e.ended_at) {
      e.trailing = InflateTrailing::zeros;
    }
  }
  ++e.deliver;
  e.chunk_delivered = 0;
  s.accepted = false;
  s.finish_submitted = false;
  return true;
}

// ---------------------------------------------------------------------------
// Cutting
// ---------------------------------------------------------------------------

void startWorkers(Engine& e);

// The first point of the index in the chunk [begin, end), or null.
const IndexPoint* pointIn(const Engine& e, std::uint64_t begin, std::uint64_t end) {
  if (e.settings.index == nullptr || e.framing != ChunkFraming::gzip) return nullptr;
  const std::vector<IndexPoint>& points = e.settings.index->points;
  const auto p =
      std::lower_bound(points.begin(), points.end(), begin * 8,
                       [](const IndexPoint& q, std::uint64_t bit) { return q.bit < bit; });
  return p != points.end() && p->bit < end * 8 ? &*p : nullptr;
}

void cutChunk(Engine& e) {
  if (!e.workers_started) startWorkers(e);
  Slot& s = slotAt(e, e.tail);
  const std::uint64_t begin = e.next_cut;
  const std::uint64_t page_end = std::min<std::uint64_t>(e.hi, begin + e.length + e.overlap);
  const bool final = e.input_final && page_end == e.hi;
  const std::uint64_t end = final && begin + e.length >= e.hi ? e.hi : begin + e.length;
  const bool first = e.tail == 0;
  s.point = first ? nullptr : pointIn(e, begin, end);
  s.incoming_ready.store(false, std::memory_order_relaxed);
  s.handed = false;
  s.scanned = false;
  // The next chunk will start at its point, if it has one: the decoding
  // goes there at once, whenever that chunk is cut.
  const IndexPoint* next = pointIn(e, end, end + e.length);
  s.stop_first = next != nullptr ? next->bit : end * 8;
  const auto n = static_cast<std::size_t>(page_end - begin);
  if (e.borrowed && page_end + INPUT_PADDING <= e.hi) {
    s.own = e.view + (begin - e.lo);
  } else {
    std::memcpy(s.page, e.view + (begin - e.lo), n);
    std::memset(s.page + n, 0, INPUT_PADDING);
    s.own = s.page;
  }
  s.input = {s.own, begin, page_end, final};
  s.begin = begin;
  s.end = end;
  if (s.point != nullptr) {
    // Where the chunk before stops for it: a stored block's canonical
    // position (see block_finder.h), which decodes the same.
    s.start = {s.point->member ? s.point->bit : canonicalBoundary(s.input, s.point->bit),
               s.point->member ? BoundaryKind::member : BoundaryKind::block};
  }
  // A point is published before the chunk is seen, for the chunk before
  // to stop there.
  s.published.store(s.point != nullptr ? packStart(s.start) : START_UNKNOWN,
                    std::memory_order_relaxed);
  s.seq.store(e.tail, std::memory_order_release);
  s.accepted = false;
  s.finish_submitted = false;
  s.found = false;
  s.lowest = 0;
  s.dec.trailer_total = 0;
  s.dec.wide_written = 0;
  s.guessed = !first;
  if (first) {
    s.start = {e.data_start * 8, BoundaryKind::block};
    s.found = true;
    chunkStart(s.dec, s.start, e.window, 0);
    s.dec.stop = s.stop_first;
    submit(e, TASK_KNOWN, s);
  } else if (s.point != nullptr) {
    s.found = true;
    indexWindow(*e.settings.index, *s.point, s.incoming);
    chunkStart(s.dec, s.start, s.incoming, s.point->history);
    s.dec.stop = s.stop_first;
    submit(e, TASK_KNOWN, s);
  } else {
    ++e.guessed;
    takeAhead(e, s);
    submit(e, TASK_GUESS, s);
  }
  ++e.tail;
  e.next_cut = end;
  if (end == e.hi && e.input_final) e.cut_last = true;
}

// Makes room in the intake: what pages hold goes.
void compactIntake(Engine& e) {
  const std::uint64_t keep = e.next_cut;
  if (keep <= e.lo) return;
  std::memmove(e.intake, e.intake + (keep - e.lo), static_cast<std::size_t>(e.hi - keep));
  e.lo = keep;
}

void cutReady(Engine& e) {
  // A stream that ends within its first chunk has nothing to share out.
  if (e.tail == 0 && e.input_final && e.single == nullptr &&
      e.hi - e.next_cut <= e.length + e.overlap) {
    takeOverFromStart(e);
    return;
  }
  while (e.single == nullptr && !e.cut_last && !e.accept_over &&
         e.tail - e.deliver < e.slot_count &&
         (e.hi - e.next_cut >= e.length + e.overlap || (e.input_final && e.hi > e.next_cut) ||
          (e.input_final && e.tail == 0))) {
    cutChunk(e);
  }
}

// One step of progress: accepting or delivering a chunk.
bool stitchStep(Engine& e, bool wait) {
  if (e.single != nullptr) return false;
  handHistory(e);
  if (e.have_start && !e.accept_over && e.accept < e.tail) {
    if (acceptChunk(e, false)) return true;
  }
  if (e.deliver < e.accept) {
    if (deliverChunk(e, false)) return true;
  }
  if (!wait) return false;
  if (e.have_start && !e.accept_over && e.accept < e.tail) return acceptChunk(e, true);
  if (e.deliver < e.accept) return deliverChunk(e, true);
  return false;
}

// ---------------------------------------------------------------------------
// Before the data
// ---------------------------------------------------------------------------

// Reads what precedes the DEFLATE data; false while more input is needed.
// Anything unusual (a header this engine does not share out, or a bad
// one) goes to one decompressor from the start.
bool readPrefix(Engine& e) {
  if (e.active == format::automatic) {
    if (e.hi < 2 && !e.input_final) return false;
    e.active = e.hi < 2 ? format::raw : detect(std::as_bytes(std::span(e.view, 2)));
    if (e.hi < 2) {
      takeOverFromStart(e);
      return true;
    }
  }
  if (e.settings.recorder != nullptr && e.active != format::gzip) {
    raise(outcomeOf(errc::stream_error, "an index needs gzip data"));
  }
  e.framing = e.active == format::gzip      ? ChunkFraming::gzip
              : e.active == format::wrapped ? ChunkFraming::wrapped
                                            : ChunkFraming::raw;
  if (e.active == format::wrapped) {
    if (e.hi < 2) {
      if (!e.input_final) return false;
      takeOverFromStart(e);
      return true;
    }
    const unsigned cmf = e.view[0];
    const unsigned flg = e.view[1];
    if ((cmf & 15) != METHOD_DEFLATED ||
        (cmf >> 4) + 8 > static_cast<unsigned>(e.settings.window_bits) ||
        (cmf * 256 + flg) % 31 != 0 || (flg & 32) != 0) {
      takeOverFromStart(e);
      return true;
    }
    e.data_start = 2;
    e.member_check = 1;
  } else if (e.active == format::gzip) {
    bool done = false;
    Outcome failure;
    for (;;) {
      e.data_start += gzipHeaderRead(e.first, e.view + e.data_start,
                                     static_cast<std::size_t>(e.hi - e.data_start), &done, &failure);
      if (!e.first.extra_wanted) break;
      // The reader waits for room for the extra field it has met.
      e.first.extra = static_cast<unsigned char*>(take(e, e.first.extra_length));
      e.first.extra_capacity = e.first.extra_length;
      e.first.extra_wanted = false;
    }
    if (failure.failed() || (!done && e.input_final)) {
      takeOverFromStart(e);
      return true;
    }
    if (!done) return false;
    e.first_header = true;
    if (e.settings.recorder != nullptr) e.settings.recorder->boundary(0, 0, true);
  }
  e.prefix_done = true;
  e.have_start = true;
  e.start = {e.data_start * 8, BoundaryKind::block};
  e.next_cut = e.data_start;
  return true;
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
    threadsJoin(e->settings.threads_from);
    give(*e, e->threads);
  }
  if (e->slots != nullptr) {
    for (unsigned i = 0; i < e->slot_count; ++i) {
      Slot* s = e->slots[i];
      if (s == nullptr) continue;
      hookDelete(e->settings.memory, s);
    }
    give(*e, e->slots);
  }
  if (e->single != nullptr) hookDelete(e->settings.memory, e->single);
  give(*e, e->block);
  give(*e, e->urgent.tasks);
  give(*e, e->normal.tasks);
  give(*e, e->intake);
  give(*e, e->tail_copy);
  give(*e, e->window);
  give(*e, e->staging);
  give(*e, e->name);
  give(*e, e->first.extra);
  hookDelete(e->settings.memory, e);
}

void setUp(Engine& e) {
  const InflateSettings& s = e.settings;
  e.w = 1u << s.window_bits;
  e.length = s.chunk != 0 ? s.chunk : CHUNK_DEFAULT;
  e.overlap = std::max(e.length / 4, OVERLAP_MIN);
  e.out_capacity = std::max(OUTPUT_FACTOR * e.length, 4 * std::size_t{e.w} + 32 * 1024);
  e.trailer_capacity = static_cast<std::uint32_t>((e.length + e.overlap) / 18 + 16);
  e.slot_count = s.threads + 3;
  e.active = s.format;
  // Room for a block that runs on past every chunk in flight.
  e.intake_capacity = std::max(2 * (e.length + e.overlap), INTAKE_MIN);
  e.intake = static_cast<unsigned char*>(take(e, e.intake_capacity + INPUT_PADDING));
  e.view = e.intake;
  e.window = static_cast<unsigned char*>(take(e, e.w));
  std::memset(e.window, 0, e.w);
  if (s.format == format::gzip || s.format == format::automatic) {
    e.name = static_cast<char*>(take(e, GZIP_TEXT_SIZE));
  }
  gzipHeaderStart(e.first, e.name, e.name != nullptr ? e.name + GZIP_NAME_MAX + 1 : nullptr);
  e.first.keep_extra = e.name != nullptr;
  e.slots = static_cast<Slot**>(take(e, e.slot_count * sizeof(Slot*)));
  for (unsigned i = 0; i < e.slot_count; ++i) e.slots[i] = nullptr;
  for (TaskRing<Task>* ring : {&e.urgent, &e.normal}) {
    ring->capacity = e.slot_count + 1;
    ring->tasks = static_cast<Task*>(take(e, ring->capacity * sizeof(Task)));
  }
}

// One chunk's buffers: its output, page, tables, trailers, checks and
// window, each on a cache line of its own.
std::size_t slotBytes(const Engine& e) {
  auto line = [](std::size_t n) { return (n + 63) & ~std::size_t{63}; };
  return line(e.out_capacity) + line(e.length + e.overlap + INPUT_PADDING) +
         line(TABLE_ARENA_SIZE) + line(e.trailer_capacity * sizeof(ChunkTrailer)) +
         line((e.trailer_capacity + 1) * sizeof(std::uint32_t)) + 2 * line(e.w) +
         (e.settings.recorder != nullptr ? line(BOUNDARIES_MAX * sizeof(ChunkBoundary)) : 0);
}

// The chunks' memory and the workers, set up when the first chunk is cut:
// a stream that ends before then goes to one decompressor and costs
// neither.
void startWorkers(Engine& e) {
  const InflateSettings& s = e.settings;
  // All the chunks' buffers in one block: so large a request gets fresh
  // pages from the system, which a worker touches first, instead of
  // recycled memory that the C allocator's zeroing hooks would clear here.
  const std::size_t per_slot = slotBytes(e);
  e.block = static_cast<unsigned char*>(take(e, per_slot * e.slot_count));
  for (unsigned i = 0; i < e.slot_count; ++i) {
    Slot* slot = hookNew<Slot>(s.memory);
    if (slot == nullptr) failMemory();
    e.slots[i] = slot;
    unsigned char* at = e.block + i * per_slot;
    auto carve = [&at](std::size_t n) {
      unsigned char* p = at;
      at += (n + 63) & ~std::size_t{63};
      return p;
    };
    slot->dec.buffer = carve(e.out_capacity);
    adviseHuge(slot->dec.buffer, e.out_capacity);
    slot->dec.capacity = e.out_capacity;
    slot->page = carve(e.length + e.overlap + INPUT_PADDING);
    slot->dec.window = e.w;
    slot->dec.arena.base = carve(TABLE_ARENA_SIZE);
    slot->dec.arena.size = TABLE_ARENA_SIZE;
    slot->dec.trailers =
        reinterpret_cast<ChunkTrailer*>(carve(e.trailer_capacity * sizeof(ChunkTrailer)));
    slot->dec.trailer_capacity = e.trailer_capacity;
    slot->piece_checks =
        reinterpret_cast<std::uint32_t*>(carve((e.trailer_capacity + 1) * sizeof(std::uint32_t)));
    slot->before = carve(e.w);
    slot->incoming = carve(e.w);
    if (e.settings.recorder != nullptr) {
      slot->dec.boundaries =
          reinterpret_cast<ChunkBoundary*>(carve(BOUNDARIES_MAX * sizeof(ChunkBoundary)));
      slot->dec.boundary_capacity = BOUNDARIES_MAX;
    }
    slot->dec.framing = e.framing;
  }
  const unsigned workers = s.threads;
  e.threads = static_cast<std::thread*>(take(e, workers * sizeof(std::thread)));
  for (unsigned i = 0; i < workers; ++i) ::new (e.threads + i) std::thread();
  e.thread_count = workers;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      e.threads[i] = threadFrom(
          s.threads_from, [](void* c, unsigned) { workerMain(*static_cast<Engine*>(c)); }, &e, i);
    } catch (const std::exception&) {
      raise(outcomeOf(errc::stream_error, "cannot start the decompression threads"));
    }
  }
  e.workers_started = true;
}

void setFraming(Engine& e) {
  for (unsigned i = 0; i < e.slot_count; ++i) {
    if (e.slots[i] != nullptr) e.slots[i]->dec.framing = e.framing;
  }
}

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

// Takes input into the intake, making room by cutting and stitching.
void takeInput(Engine& e, const unsigned char* bytes, std::size_t size) {
  while (size != 0 && e.single == nullptr) {
    if (e.ended) {
      trailingBytes(e, bytes, size);
      return;
    }
    std::size_t room = e.intake_capacity - static_cast<std::size_t>(e.hi - e.lo);
    if (room == 0 && e.prefix_done) {
      compactIntake(e);
      room = e.intake_capacity - static_cast<std::size_t>(e.hi - e.lo);
    }
    if (room == 0) {
      cutReady(e);
      while (e.intake_capacity == e.hi - e.lo && e.single == nullptr) {
        compactIntake(e);
        if (e.intake_capacity != e.hi - e.lo) break;
        if (!stitchStep(e, true)) {
          if (e.ended) break;
          // Nothing can go on without more room than the intake has: the
          // rest to one decompressor.
          if (e.deliver < e.tail) {
            takeOver(e);
          } else {
            throw std::logic_error("the decoder cannot go on");
          }
          break;
        }
        cutReady(e);
      }
      continue;
    }
    const std::size_t n = std::min(room, size);
    std::memcpy(e.intake + (e.hi - e.lo), bytes, n);
    e.hi += n;
    bytes += n;
    size -= n;
    if (!e.prefix_done) {
      if (!readPrefix(e)) continue;
      if (e.single != nullptr) break;
      setFraming(e);
    }
    cutReady(e);
    while (stitchStep(e, false)) cutReady(e);
  }
  if (size != 0 && e.single != nullptr) singleFeed(e, bytes, size);
}

// Whether the bytes [from, hi) that follow the stream are all zeros.
bool allZeros(Engine& e, std::uint64_t from) {
  for (std::uint64_t k = e.deliver; k < e.tail; ++k) {
    Slot& s = slotAt(e, k);
    const std::uint64_t to = k + 1 < e.tail ? slotAt(e, k + 1).begin : e.next_cut;
    for (std::uint64_t p = std::max(from, s.begin); p < to; ++p) {
      if (s.own[p - s.begin] != 0) return false;
    }
  }
  for (std::uint64_t p = std::max(from, e.next_cut); p < e.hi; ++p) {
    if (e.view[p - e.lo] != 0) return false;
  }
  return true;
}

}  // namespace

ParallelInflate* inflateCreate(const InflateSettings& settings, InflateSink sink) {
  if (settings.window_bits < 8 || settings.window_bits > 15 || !hooksValid(settings.memory) ||
      settings.threads == 0 || settings.format > format::automatic) {
    raise(outcomeOf(errc::stream_error, "invalid settings"));
  }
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

void inflateWrite(ParallelInflate& e, const unsigned char* bytes, std::size_t size) {
  guarded(e, [&] {
    if (e.settings.recorder != nullptr) e.settings.recorder->input(bytes, size);
    if (e.single != nullptr) {
      singleFeed(e, bytes, size);
      return;
    }
    takeInput(e, bytes, size);
  });
}

void inflateFinish(ParallelInflate& e) {
  guarded(e, [&] {
    e.input_final = true;
    if (e.single == nullptr && !e.prefix_done) {
      readPrefix(e);
      if (e.single == nullptr && !e.prefix_done) takeOverFromStart(e);
      if (e.single == nullptr) setFraming(e);
    }
    if (e.single == nullptr) {
      cutReady(e);
      while (e.single == nullptr && !e.ended) {
        if (!stitchStep(e, true)) {
          cutReady(e);
          if (e.tail == e.deliver && !e.ended) {
            // Nothing left to decode, and no end: cut short.
            throw std::logic_error("the decoder stopped short");
          }
        }
        cutReady(e);
      }
    }
    if (e.single != nullptr) {
      if (e.single_stopped) return;
      const unsigned magic = decompressorMagicTaken(*e.single);
      if (!e.single_ended && e.settings.stop_at_trailing && magic != 0) {
        // The first byte of a magic number, and the end, after the last
        // member: no member either, it ends the stream as other data does.
        e.single_in -= magic;
        e.single_ended = e.single_stopped = true;
        e.trailing = InflateTrailing::data;
        return;
      }
      if (!e.single_ended) raise(outcomeOf(errc::data_error, TEXT_TRUNCATED));
      return;
    }
    if (e.trailing != InflateTrailing::none && !e.settings.stop_at_trailing) {
      raise(outcomeOf(errc::data_error, TEXT_TRAILING));
    }
  });
  if (e.settings.recorder != nullptr && inflateStatus(e).ended) e.settings.recorder->finish();
}

void inflateWhole(ParallelInflate& e, const unsigned char* bytes, std::size_t size) {
  guarded(e, [&] {
    if (e.hi != 0 || e.single != nullptr)
      raise(outcomeOf(errc::stream_error, "input already taken"));
    // Borrowed: pages are the caller's bytes, but for the last ones,
    // which a padded copy holds.
    const std::size_t n = std::min<std::size_t>(size, 64 * 1024);
    e.tail_copy = static_cast<unsigned char*>(take(e, n + INPUT_PADDING));
    if (n != 0) std::memcpy(e.tail_copy, bytes + (size - n), n);
    std::memset(e.tail_copy + n, 0, INPUT_PADDING);
    e.tail_first = size - n;
    e.borrowed = true;
    e.view = bytes;
    if (e.settings.recorder != nullptr) e.settings.recorder->input(bytes, size);
    e.lo = 0;
    e.hi = size;
  });
  inflateFinish(e);
}

bool inflateFirstHeader(const ParallelInflate& e, gzip_header* header) noexcept {
  if (e.first_header) {
    *header = gzipHeaderFields(e.first);
    return true;
  }
  // One decompressor from the start: its member's header, which is the
  // first one until it has given the first member's bytes.
  if (e.single != nullptr && e.single_from_start && e.single->detected_format() == format::gzip &&
      (e.single_out != 0 || e.single_ended)) {
    *header = e.single->header();
    return true;
  }
  return false;
}

InflateStatus inflateStatus(const ParallelInflate& e) noexcept {
  InflateStatus s;
  s.ended = e.single != nullptr ? e.single_ended : e.ended;
  s.consumed = e.single != nullptr ? e.single_in : e.ended_at;
  s.progress = e.single != nullptr ? e.single_in : e.progress;
  s.trailing = e.trailing;
  s.total_out = e.total_out;
  s.crc = e.total_crc;
  s.guessed = e.guessed;
  s.confirmed = e.confirmed;
  s.redone = e.redone;
  s.wide_symbols = e.wide_symbols;
  s.single = e.single != nullptr;
  return s;
}

void inflateDestroy(ParallelInflate* e) noexcept {
  if (e != nullptr) releaseAll(e);
}

std::size_t inflateMemory(const InflateSettings& s) noexcept {
  const std::size_t length = s.chunk != 0 ? s.chunk : CHUNK_DEFAULT;
  const std::size_t overlap = std::max(length / 4, OVERLAP_MIN);
  const std::size_t w = std::size_t{1} << s.window_bits;
  const std::size_t out = std::max(OUTPUT_FACTOR * length, 4 * w + 32 * 1024);
  const std::size_t trailers = (length + overlap) / 18 + 16;
  const std::size_t slot = sizeof(Slot) + length + overlap + INPUT_PADDING + out +
                           TABLE_ARENA_SIZE + trailers * (sizeof(ChunkTrailer) + 4) + 4 + 2 * w +
                           7 * 64 +
                           (s.recorder != nullptr ? BOUNDARIES_MAX * sizeof(ChunkBoundary) : 0);
  const std::size_t slots = s.threads + 3;
  // One decompressor for a take-over: its window, record and name.
  const std::size_t single = w + 8192 + GZIP_TEXT_SIZE + STAGING_SIZE;
  return sizeof(ParallelInflate) + slots * (slot + sizeof(Slot*)) + 2 * (slots + 1) * sizeof(Task) +
         s.threads * sizeof(std::thread) + std::max(2 * (length + overlap), INTAKE_MIN) +
         INPUT_PADDING + w + GZIP_TEXT_SIZE + single;
}

}  // namespace plim
