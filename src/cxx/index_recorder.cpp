// Recording an index while decoding, and the windows of its points (see
// index_core.h).
//
// The recorder sees every byte of output but keeps only those a point can
// need: from a window before the threshold (where the next point may be,
// at the earliest) on, in a ring of one window.  A point found ahead of
// the output (bytes decoded but not delivered yet) takes its window when
// the output reaches it.
#include <algorithm>
#include <cstring>

#include "checksum/checksum.h"
#include "cxx/index_core.h"

namespace plim {

namespace {

// The most the room for windows grows by at once: enough that a file of
// gigabytes is copied a few times at most while it is small, bounded so
// that a guess from the first points reserves no more than that.
inline constexpr double GROWTH_MAX = 64;

}  // namespace

void indexWindow(const detail::gzip_index_core& index, const IndexPoint& p,
                 unsigned char* out) noexcept {
  if (p.history == 0) return;
  std::memset(out, 0, p.history);
  const unsigned char* from = index.bytes.data() + p.first_byte;
  for (std::uint32_t i = 0; i < p.runs; ++i) {
    const IndexRun& r = index.runs[p.first_run + i];
    std::memcpy(out + r.start, from, r.length);
    from += r.length;
  }
}

const IndexPoint& indexPointBefore(const detail::gzip_index_core& index,
                                   std::uint64_t offset) noexcept {
  const auto after =
      std::upper_bound(index.points.begin(), index.points.end(), offset,
                       [](std::uint64_t o, const IndexPoint& p) { return o < p.out; });
  return after == index.points.begin() ? index.points.front() : *(after - 1);
}

IndexRecorder::IndexRecorder(detail::gzip_index_core& index) : index_(index), ring_(INDEX_WINDOW) {
  start();
}

void IndexRecorder::start() noexcept {
  index_.points.clear();
  index_.runs.clear();
  index_.bytes.clear();
  index_.complete = false;
  index_.identity = {};
  index_.total_out = 0;
  out_ = in_ = threshold_ = member_out_ = 0;
  waiting_ = 0;
  head_crc_ = 0;
  std::memset(tail_, 0, sizeof tail_);
}

std::uint64_t IndexRecorder::keepFrom() const noexcept {
  if (waiting_ < index_.points.size()) {
    const IndexPoint& p = index_.points[waiting_];
    return p.out - p.history;
  }
  return threshold_ > INDEX_WINDOW ? threshold_ - INDEX_WINDOW : 0;
}

void IndexRecorder::keep(const unsigned char* bytes, std::size_t size) noexcept {
  // Only the last window of them can matter.
  if (size > INDEX_WINDOW) {
    bytes += size - INDEX_WINDOW;
    out_ += size - INDEX_WINDOW;
    size = INDEX_WINDOW;
  }
  const std::uint64_t from = std::max(out_, keepFrom());
  const std::uint64_t to = out_ + size;
  if (from < to) {
    const unsigned char* p = bytes + (from - out_);
    std::size_t n = static_cast<std::size_t>(to - from);
    auto at = static_cast<std::size_t>(from % INDEX_WINDOW);
    const std::size_t first = std::min(n, INDEX_WINDOW - at);
    std::memcpy(ring_.data() + at, p, first);
    if (n > first) std::memcpy(ring_.data(), p + first, n - first);
  }
  out_ = to;
}

void IndexRecorder::output(const unsigned char* bytes, std::size_t size) {
  while (waiting_ < index_.points.size() && out_ + size >= index_.points[waiting_].out) {
    const auto before = static_cast<std::size_t>(index_.points[waiting_].out - out_);
    keep(bytes, before);
    takeWindow(index_.points[waiting_]);
    bytes += before;
    size -= before;
  }
  keep(bytes, size);
}

// The windows kept grow with the output, 32 KiB a point: grown by
// doubling, they would be copied and faulted in as much again, most of
// what recording costs.  When the input seen runs well ahead of the point
// (a decoding given all of it at once), the share of it decoded so far
// tells how many windows are to come, and room for them is taken at
// once; pages not used are never touched.  The foretelling is bounded, as
// the first points say little of the rest.
void IndexRecorder::reserveFor(const IndexPoint& p) {
  std::vector<unsigned char>& bytes = index_.bytes;
  const std::size_t need = bytes.size() + p.history;
  if (need <= bytes.capacity()) return;
  double want = 2.0 * static_cast<double>(need);
  const double at = static_cast<double>(p.bit / 8 + 1);
  const double seen = static_cast<double>(in_);
  if (seen > 2 * at) want = std::max(want, std::min(seen / at * 1.125, GROWTH_MAX) * need);
  want = std::min(want, static_cast<double>(bytes.max_size()));
  bytes.reserve(static_cast<std::size_t>(want));
}

// Points take their windows in order: the runs and bytes of the index
// stay in the order of the points.
void IndexRecorder::takeWindow(IndexPoint& p) {
  reserveFor(p);
  ++waiting_;
  while (waiting_ < index_.points.size() && index_.points[waiting_].history == 0) ++waiting_;
  p.first_run = static_cast<std::uint32_t>(index_.runs.size());
  p.first_byte = index_.bytes.size();
  p.runs = 1;
  index_.runs.push_back({0, p.history});
  const std::size_t base = index_.bytes.size();
  index_.bytes.resize(base + p.history);
  const std::uint64_t from = p.out - p.history;
  auto at = static_cast<std::size_t>(from % INDEX_WINDOW);
  const std::size_t first = std::min<std::size_t>(p.history, INDEX_WINDOW - at);
  std::memcpy(index_.bytes.data() + base, ring_.data() + at, first);
  if (p.history > first) {
    std::memcpy(index_.bytes.data() + base + first, ring_.data(), p.history - first);
  }
}

void IndexRecorder::boundary(std::uint64_t out, std::uint64_t bit, bool member) {
  if (member) member_out_ = out;
  if (out < threshold_) return;
  if (!index_.points.empty() && bit <= index_.points.back().bit) return;
  IndexPoint p;
  p.out = out;
  p.bit = bit;
  p.member = member;
  p.history =
      member ? 0
             : static_cast<std::uint32_t>(std::min<std::uint64_t>(INDEX_WINDOW, out - member_out_));
  index_.points.push_back(p);
  threshold_ = out + index_.spacing;
  if (waiting_ == index_.points.size() - 1) {
    if (p.history == 0) {
      ++waiting_;
    } else if (out_ >= out) {
      takeWindow(index_.points.back());
    }
  }
}

void IndexRecorder::input(const unsigned char* bytes, std::size_t size) noexcept {
  if (size == 0) return;
  index_.complete = false;
  if (in_ < INDEX_HEAD) {
    head_crc_ =
        crc32Update(head_crc_, bytes,
                    static_cast<std::size_t>(std::min<std::uint64_t>(size, INDEX_HEAD - in_)));
  }
  const std::size_t from = size > INDEX_TAIL ? size - INDEX_TAIL : 0;
  for (std::size_t i = from; i < size; ++i) tail_[(in_ + i) % INDEX_TAIL] = bytes[i];
  in_ += size;
}

void IndexRecorder::finish() noexcept {
  if (waiting_ < index_.points.size() || index_.points.empty()) return;
  index_.complete = true;
  index_.total_out = out_;
  IndexIdentity& id = index_.identity;
  id.file_size = in_;
  id.head_crc = head_crc_;
  const std::uint64_t n = std::min<std::uint64_t>(in_, INDEX_TAIL);
  for (std::uint64_t i = 0; i < INDEX_TAIL; ++i) {
    id.tail[i] = i < n ? tail_[(in_ - n + i) % INDEX_TAIL] : 0;
  }
}

void IndexRecorder::checkpoint(Checkpoint& to) const {
  to.points = index_.points.size();
  to.runs = index_.runs.size();
  to.bytes = index_.bytes.size();
  to.out = out_;
  to.threshold = threshold_;
  to.member_out = member_out_;
  to.waiting = waiting_;
  to.ring = ring_;
}

void IndexRecorder::rollback(const Checkpoint& to) noexcept {
  index_.points.resize(to.points);
  index_.runs.resize(to.runs);
  index_.bytes.resize(to.bytes);
  out_ = to.out;
  threshold_ = to.threshold;
  member_out_ = to.member_out;
  waiting_ = to.waiting;
  if (to.ring.size() == ring_.size()) std::memcpy(ring_.data(), to.ring.data(), ring_.size());
}

}  // namespace plim
