// Helpers shared by the test programs: the shared test data, reading and
// writing files, temporary directories, and an allocation hook that can fail
// on request and audits every block.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plim.h"

#if defined(_WIN32)
// A path's own string is wide on Windows, while plim's gzopen, like the C
// library's functions, takes the narrow name: the tests' calls with a
// path's c_str() go through this.
template <typename Char>
requires std::same_as<Char, wchar_t>
inline CompressedFile* gzopen(const Char* path, const char* mode) {
  return ::gzopen(std::filesystem::path(path).string().c_str(), mode);
}
#endif

namespace plim_test {

using Bytes = std::vector<unsigned char>;

// The directory with corpus/ and vectors/: $PLIM_SHARED_DIR, else the one
// configured at build time.
std::filesystem::path sharedDir();

// The regular files of sharedDir()/corpus, sorted by name; empty when absent.
std::vector<std::filesystem::path> corpusFiles();

Bytes readFile(const std::filesystem::path& path);

// Writes bytes as the whole content of path; a failed write fails the test.
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// A directory of its own for each test, removed afterwards with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Deterministic pseudo-random bytes (xorshift), for inputs and chunk sizes.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [lo, hi].
  std::uint32_t between(std::uint32_t lo, std::uint32_t hi) {
    return lo + static_cast<std::uint32_t>(next() % (std::uint64_t{hi} - lo + 1));
  }
  Bytes bytes(std::size_t n);

 private:
  std::uint64_t state_;
};

// An allocation hook for a StreamRecord that fails the k-th request (1-based;
// 0 never fails), fills blocks with garbage so that code relying on zeroed
// memory shows, and keeps account of every live block: a free of an unknown
// address or a block left at the end is a test failure.
class AuditedAllocator {
 public:
  explicit AuditedAllocator(int fail_at = 0) : fail_at_(fail_at) {}
  ~AuditedAllocator();
  AuditedAllocator(const AuditedAllocator&) = delete;
  AuditedAllocator& operator=(const AuditedAllocator&) = delete;

  // Points the record's hooks and context at this allocator.
  void install(StreamRecord& stream);

  int requests() const { return requests_; }
  std::size_t live() const { return live_.size(); }
  std::size_t liveBytes() const { return live_bytes_; }
  // The most bytes live at any one time so far.
  std::size_t peakBytes() const { return peak_bytes_; }
  int badFrees() const { return bad_frees_; }
  void failAt(int k) { fail_at_ = k; }

  static void* alloc(void* context, std::uint32_t items, std::uint32_t size);
  static void release(void* context, void* address);

 private:
  int fail_at_;
  int requests_ = 0;
  int bad_frees_ = 0;
  std::size_t live_bytes_ = 0;
  std::size_t peak_bytes_ = 0;
  std::map<void*, std::size_t> live_;
};

}  // namespace plim_test
