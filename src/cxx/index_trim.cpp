// Trimming an index's windows to the bytes that decoding from each point
// can reach (see indexTrim in index_core.h).
//
// The chunk decoder of the parallel decoder, started at the point without
// its history, writes a placeholder for every byte a match copies from
// the window; the window's size of output later no match can reach the
// window any more (nor past a member's end), so the placeholders in that
// stretch name every window byte the decoding from the point ever uses.
// The others are stored as zeros, which nothing then reads.  For text
// this keeps about one byte in eight of a window.
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "cxx/index_core.h"
#include "parallel/chunk_decoder.h"

namespace plim {

namespace {

// The first read past a point; data that takes more to give a window of
// output (stored blocks, long headers) is read again with more, up to
// the most a window's output can take (a stored block's worth, and a
// match in every two bits beyond a window is less).
inline constexpr std::size_t SPAN_FIRST = 64 * 1024;
inline constexpr std::size_t SPAN_MOST = 4 << 20;

struct Trimmed {
  bool trimmed = false;
  std::vector<IndexRun> runs;
  std::vector<unsigned char> bytes;
};

struct Trimmer {
  std::vector<unsigned char> buffer;
  std::vector<unsigned char> arena;
  ChunkTrailer trailers[4] = {};
  std::vector<unsigned char> input;
  std::vector<unsigned char> marks;
  std::vector<unsigned char> window;

  Trimmer()
      : buffer(2 * (2 * std::size_t{INDEX_WINDOW} + 512)),
        arena(TABLE_ARENA_SIZE),
        marks(INDEX_WINDOW),
        window(INDEX_WINDOW) {}
};

// Marks the window bytes the decoding from p reaches; false when it
// cannot tell.
bool reach(Trimmer& t, IndexSource& source, const IndexPoint& p) {
  const std::uint64_t first = p.bit >> 3;
  for (std::size_t span = SPAN_FIRST;; span *= 4) {
    t.input.resize(span + INPUT_PADDING);
    const std::size_t got = sourceRead(source, first, t.input.data(), span);
    std::memset(t.input.data() + got, 0, INPUT_PADDING);
    const bool final = first + got >= source.size;
    const ChunkInput in{t.input.data(), first, first + got, final};
    ChunkDecoder d;
    d.framing = ChunkFraming::gzip;
    d.window = INDEX_WINDOW;
    d.buffer = t.buffer.data();
    d.capacity = t.buffer.size();
    d.arena.base = t.arena.data();
    d.arena.size = t.arena.size();
    d.trailers = t.trailers;
    d.trailer_capacity = 4;
    chunkStart(d, {p.bit, BoundaryKind::block}, nullptr, 0);
    d.stop = UINT64_MAX;
    const ChunkStatus status = chunkRun(d, in);
    if (status == ChunkStatus::need_input && !final && span < SPAN_MOST) continue;
    if (status == ChunkStatus::anomaly || status == ChunkStatus::need_input) return false;
    std::fill(t.marks.begin(), t.marks.end(), 0);
    const std::uint16_t* wide = chunkWide(d);
    const std::size_t n = chunkWideCount(d);
    for (std::size_t i = 0; i < n; ++i) {
      if (wide[i] >= 256) t.marks[wide[i] - 256] = 1;
    }
    // A match reaching past the history: the data is not what the
    // point's decoding meets; keep the window as it is.
    const std::uint32_t missing = INDEX_WINDOW - p.history;
    return std::find(t.marks.begin(), t.marks.begin() + missing, 1) == t.marks.begin() + missing;
  }
}

void trimPoint(Trimmer& t, IndexSource& source, const detail::gzip_index_core& index,
               const IndexPoint& p, Trimmed& out) {
  if (p.history == 0 || !reach(t, source, p)) return;
  indexWindow(index, p, t.window.data());
  const unsigned char* marks = t.marks.data() + (INDEX_WINDOW - p.history);
  std::uint32_t i = 0;
  while (i < p.history) {
    while (i < p.history && marks[i] == 0) ++i;
    const std::uint32_t start = i;
    while (i < p.history && marks[i] != 0) ++i;
    if (i == start) break;
    out.runs.push_back({start, i - start});
    out.bytes.insert(out.bytes.end(), t.window.data() + start, t.window.data() + i);
  }
  out.trimmed = true;
}

}  // namespace

void indexTrim(detail::gzip_index_core& index, const std::filesystem::path* path,
               std::span<const std::byte> memory, unsigned threads) {
  const std::size_t n = index.points.size();
  std::vector<Trimmed> trimmed(n);
  threads =
      static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(n / 8, 1)));
  std::mutex mutex;
  std::exception_ptr failure;
  std::size_t next = 0;
  auto work = [&] {
    try {
      IndexSource source;
      if (path != nullptr) {
        sourceOpen(source, *path);
      } else {
        source.memory = memory;
        source.size = memory.size();
      }
      Trimmer t;
      for (;;) {
        std::size_t i;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (next == n || failure) break;
          i = next++;
        }
        try {
          trimPoint(t, source, index, index.points[i], trimmed[i]);
        } catch (...) {
          sourceClose(source);
          throw;
        }
      }
      sourceClose(source);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  if (threads == 1) {
    work();
  } else {
    std::vector<std::thread> crew;
    try {
      for (unsigned k = 0; k < threads; ++k) crew.emplace_back(work);
    } catch (const std::exception&) {
      // Fewer threads: the ones started do it all.
    }
    if (crew.empty()) work();
    for (std::thread& t : crew) t.join();
  }
  if (failure) std::rethrow_exception(failure);

  std::vector<IndexRun> runs;
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < n; ++i) {
    IndexPoint& p = index.points[i];
    const std::uint32_t first_run = static_cast<std::uint32_t>(runs.size());
    const std::uint64_t first_byte = bytes.size();
    if (trimmed[i].trimmed) {
      runs.insert(runs.end(), trimmed[i].runs.begin(), trimmed[i].runs.end());
      bytes.insert(bytes.end(), trimmed[i].bytes.begin(), trimmed[i].bytes.end());
      p.runs = static_cast<std::uint32_t>(trimmed[i].runs.size());
    } else {
      const IndexRun* r = index.runs.data() + p.first_run;
      runs.insert(runs.end(), r, r + p.runs);
      const unsigned char* b = index.bytes.data() + p.first_byte;
      std::uint64_t length = 0;
      for (std::uint32_t k = 0; k < p.runs; ++k) length += r[k].length;
      bytes.insert(bytes.end(), b, b + length);
    }
    p.first_run = first_run;
    p.first_byte = first_byte;
  }
  index.runs = std::move(runs);
  index.bytes = std::move(bytes);
}

}  // namespace plim
