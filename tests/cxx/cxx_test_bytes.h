// What the tests of the C++ interface share: conversions between the test
// support's byte vectors and std::byte, the corpus (cut short under the
// sanitizers), and hooks over an AuditedAllocator.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plim.hpp"
#include "test_support.h"

namespace plim_test {

#ifdef PLIM_TEST_SANITIZE
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#ifdef PLIM_TEST_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

using ByteVector = std::vector<std::byte>;

inline std::span<const std::byte> byteView(const Bytes& bytes) {
  return std::as_bytes(std::span(bytes));
}

inline Bytes plainBytes(std::span<const std::byte> bytes) {
  Bytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

inline ByteVector byteVector(const Bytes& bytes) {
  const auto view = byteView(bytes);
  return ByteVector(view.begin(), view.end());
}

struct NamedData {
  std::string name;
  Bytes data;
};

// Every corpus file, whole, or its first `sanitized_cut` bytes under the
// sanitizers; empty when there is no corpus.
inline std::vector<NamedData> corpusData(std::size_t sanitized_cut) {
  std::vector<NamedData> files;
  for (const auto& path : corpusFiles()) {
    Bytes data = readFile(path);
    if (kSanitized && data.size() > sanitized_cut) data.resize(sanitized_cut);
    files.push_back({path.filename().string(), std::move(data)});
  }
  return files;
}

// Some of each corpus file, up to about `size` bytes in all.
inline Bytes corpusSample(std::size_t size) {
  const auto files = corpusFiles();
  Bytes sample;
  for (const auto& path : files) {
    const Bytes data = readFile(path);
    const std::size_t n = std::min(data.size(), size / files.size() + 1);
    sample.insert(sample.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (sample.empty()) sample = Random(7).bytes(size);
  return sample;
}

inline plim::hooks auditedHooks(AuditedAllocator& audited) {
  return {&AuditedAllocator::alloc, &AuditedAllocator::release, &audited};
}

inline std::string formatName(plim::format f) {
  switch (f) {
    case plim::format::raw:
      return "raw";
    case plim::format::wrapped:
      return "wrapped";
    case plim::format::gzip:
      return "gzip";
    default:
      return "automatic";
  }
}

inline constexpr plim::format kFormats[] = {plim::format::raw, plim::format::wrapped,
                                            plim::format::gzip};

}  // namespace plim_test
