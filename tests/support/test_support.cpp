/*
 * Gives the test programs their file access, scratch directories, pseudo-random bytes and an
 * auditing allocator. File and directory problems are mostly reported as test failures instead of
 * exceptions. The allocator's static hooks get their object back through the context pointer that
 * install() stores, so it must outlive the stream's last free; its destructor then checks the
 * account.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace plim_test {

std::filesystem::path sharedDir() {
  if (const char* env = std::getenv("PLIM_SHARED_DIR"); env != nullptr && *env != '\0') return env;
  return PLIM_DEFAULT_SHARED_DIR;
}

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  const auto dir = sharedDir() / "corpus";
  // With the error code, a missing directory gives an end iterator, so the list stays empty
  // instead of an exception being thrown.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

TempDir::TempDir() {
#if defined(_WIN32)
  // No mkdtemp: names from a random sequence until one is new.
  static std::atomic<std::uint64_t> seed{std::random_device{}()};
  Random rng(seed.fetch_add(0x9E3779B97F4A7C15ull));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("plim-test-" + std::to_string(rng.next() % 1000000000));
    std::error_code ec;
    // Returns false for a directory that already exists, so a name in use leads to another
    // attempt.
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir;
      return;
    }
  }
  ADD_FAILURE() << "no temporary directory could be made";
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "plim-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ can be taken from pattern only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Bytes Random::bytes(std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(next() >> 56);
  return out;
}

AuditedAllocator::~AuditedAllocator() {
  EXPECT_EQ(live_.size(), 0u) << "blocks leaked";
  EXPECT_EQ(bad_frees_, 0) << "frees of addresses never handed out";
  for (auto& [address, size] : live_) std::free(address);
}

void AuditedAllocator::install(StreamRecord& stream) {
  stream.alloc_hook = &AuditedAllocator::alloc;
  stream.free_hook = &AuditedAllocator::release;
  stream.hook_context = this;
}

void* AuditedAllocator::alloc(void* context, std::uint32_t items, std::uint32_t size) {
  auto* self = static_cast<AuditedAllocator*>(context);
  ++self->requests_;
  // Only this one request fails: with fail_at_ 3, the fourth succeeds again.
  if (self->requests_ == self->fail_at_) return nullptr;
  // Widened before multiplying: with a 64-bit size_t, 65536 items of 65536 bytes give 4294967296,
  // not 0.
  const std::size_t bytes = std::size_t{items} * size;
  // malloc(0) may return null, which would look like a failed allocation.
  void* p = std::malloc(bytes ? bytes : 1);
  if (p == nullptr) return nullptr;
  std::memset(p, 0xA5, bytes);
  self->live_[p] = bytes;
  self->live_bytes_ += bytes;
  self->peak_bytes_ = std::max(self->peak_bytes_, self->live_bytes_);
  return p;
}

void AuditedAllocator::release(void* context, void* address) {
  auto* self = static_cast<AuditedAllocator*>(context);
  auto it = self->live_.find(address);
  // A second release of a block also lands here, since the first erased its entry.
  if (it == self->live_.end()) {
    ++self->bad_frees_;
    return;
  }
  std::free(address);
  self->live_bytes_ -= it->second;
  self->live_.erase(it);
}

}  // namespace plim_test
