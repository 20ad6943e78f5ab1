// SHA-256 (FIPS 180-4), for the tests that pin compressed output by digest.
// Written here so that a pinned digest depends on nothing the library
// itself computes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plim_test {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  // The digest of everything given so far; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();
  // finish() as 64 lowercase hex digits.
  std::string finishHex();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace plim_test
