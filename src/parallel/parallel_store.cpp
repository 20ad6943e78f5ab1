// Level 0 on threads (see parallel_store.h).
#include "parallel/parallel_store.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "compress/compressor_state.h"
#include "parallel/worker_pool.h"

namespace plim {

namespace {

// The stored routine and its refills over `size` bytes of input, all of it
// at hand, as one FLUSH_FINISH call runs them: the same steps on lengths
// alone.  emit(from, length, last) gets each block, from an offset into
// the input.
template <class Emit>
void storedLayout(const StoredSettings& settings, std::uint64_t size, Emit emit) {
  const unsigned span = 1u << std::max(settings.window_bits, 9);
  const unsigned total = 2 * span;
  const unsigned capacity = 1u << (settings.memory_level + 6);
  const unsigned limit = std::min(4 * capacity - 7, 65535u);
  const unsigned reach = span - LOOKAHEAD_MIN;
  const unsigned block_end = std::min(reach, limit);
  // A preset dictionary of three bytes or more takes its last reach bytes
  // into the window; the blocks begin after it.
  const unsigned n = settings.dictionary >= MATCH_MIN
                         ? static_cast<unsigned>(std::min<std::size_t>(settings.dictionary, reach))
                         : 0;
  unsigned position = n;
  unsigned bytes_ahead = 0;
  unsigned block_origin = n;
  std::uint64_t base = 0;  // the input offset of window offset n
  std::uint64_t in_left = size;
  auto fill = [&] {
    do {
      unsigned more = total - bytes_ahead - position;
      if (position >= span + (span - LOOKAHEAD_MIN)) {
        position -= span;
        block_origin -= span;
        base += span;
        more += span;
      }
      if (in_left == 0) return;
      const unsigned read = static_cast<unsigned>(std::min<std::uint64_t>(in_left, more));
      bytes_ahead += read;
      in_left -= read;
    } while (bytes_ahead < LOOKAHEAD_MIN && in_left != 0);
  };
  auto block = [&](bool last) {
    emit(base + block_origin - n, position - block_origin, last);
    block_origin = position;
  };
  for (;;) {
    if (bytes_ahead <= 1) {
      fill();
      if (bytes_ahead == 0) break;
    }
    position += bytes_ahead;
    bytes_ahead = 0;
    if (position >= 65535) {
      bytes_ahead = position - 65535;
      position = 65535;
    }
    if (position - block_origin > limit) {
      bytes_ahead += position - block_origin - limit;
      position = block_origin + limit;
    }
    if (position - block_origin >= block_end) block(false);
  }
  block(true);
}

}  // namespace

std::uint64_t storedSize(const StoredSettings& settings, std::uint64_t size) {
  std::uint64_t blocks = 0;
  storedLayout(settings, size, [&](std::uint64_t, unsigned, bool) { ++blocks; });
  return size + 5 * blocks;
}

void storedWrite(const StoredSettings& settings, const unsigned char* input, std::size_t size,
                 unsigned char* out, unsigned threads, detail::worker_pool_core* pool) {
  // Thread k writes the blocks that start in its k-th of the output.
  const std::uint64_t whole = storedSize(settings, size);
  auto share = [&](unsigned k) {
    const std::uint64_t from = whole * k / threads;
    const std::uint64_t to = whole * (k + 1) / threads;
    std::uint64_t at = 0;
    storedLayout(settings, size, [&](std::uint64_t offset, unsigned length, bool last) {
      if (at >= from && at < to) {
        unsigned char* p = out + at;
        p[0] = last ? 1 : 0;
        p[1] = static_cast<unsigned char>(length);
        p[2] = static_cast<unsigned char>(length >> 8);
        p[3] = static_cast<unsigned char>(~length);
        p[4] = static_cast<unsigned char>(~length >> 8);
        if (length != 0) std::memcpy(p + 5, input + offset, length);
      }
      at += 5 + std::uint64_t{length};
    });
  };
  if (pool != nullptr) {
    ThreadSource source(pool);
    const unsigned seats = source.reserve(threads > 1 ? threads - 1 : 0);
    auto body = [](void* context, unsigned k) { (*static_cast<decltype(share)*>(context))(k); };
    for (unsigned k = 1; k <= seats; ++k) source.start(body, &share, k);
    share(0);
    for (unsigned k = seats + 1; k < threads; ++k) share(k);
    source.join();
    return;
  }
  std::vector<std::thread> helpers;
  unsigned started = 1;
  try {
    for (; started < threads; ++started) helpers.emplace_back(share, started);
  } catch (...) {
    // Fewer threads than asked for: the calling one does the rest.
  }
  share(0);
  for (unsigned k = started; k < threads; ++k) share(k);
  for (std::thread& t : helpers) t.join();
}

}  // namespace plim
