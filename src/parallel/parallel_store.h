// Level 0 on threads: the stored blocks one deflate() call with
// FLUSH_FINISH writes at level 0, copied by several threads at once.
//
// At level 0 the data is copied, and where its blocks end follows from the
// lengths alone: the engine's window is filled whole at every refill of
// one call, so the stored routine's decisions (how far each block reaches,
// where the window slides) depend on the input's length, the window and
// the memory level, never on the bytes.  Each block is a byte with its
// last-block bit, LEN, NLEN and the bytes, and starts on a byte boundary,
// so every thread can follow the same layout and write its share of the
// blocks where they go.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plim {

namespace detail {
class worker_pool_core;
}

struct StoredSettings {
  int window_bits = 15;
  int memory_level = 8;
  std::size_t dictionary = 0;  // the dictionary length deflateSetDictionary was given
};

// The raw data's size for `size` bytes of input.
std::uint64_t storedSize(const StoredSettings& settings, std::uint64_t size);

// Writes the raw data for input into out (storedSize bytes) on `threads`
// threads, the calling one among them: the others started for it, or
// seats of the pool that are free (the calling thread copies the shares
// nobody took).
void storedWrite(const StoredSettings& settings, const unsigned char* input, std::size_t size,
                 unsigned char* out, unsigned threads, detail::worker_pool_core* pool = nullptr);

}  // namespace plim
