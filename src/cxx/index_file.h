// Reading a file at any offset, for the index and the reader: a path
// opened once per user, or bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

namespace plim {

struct IndexSource {
  std::span<const std::byte> memory{};
  std::FILE* file = nullptr;  // when not in memory
  std::uint64_t size = 0;
};

// Opens path for reading and takes its size; throws plim::error with
// errno's code.
void sourceOpen(IndexSource& source, const std::filesystem::path& path);
void sourceClose(IndexSource& source) noexcept;

// Bytes [offset, offset + size) into buffer; returns the count, fewer
// only at the end.  Throws plim::error (file_error) when reading fails.
std::size_t sourceRead(IndexSource& source, std::uint64_t offset, unsigned char* buffer,
                       std::size_t size);

}  // namespace plim
