// The checksums, for the engines' internal use.  The exported adler32 and
// crc32 wrap these; inside the library the engines call them directly so
// that no call goes through the dynamic symbol table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plim {

// Running Adler-32 over length bytes; p must not be null unless length is 0.
std::uint32_t adler32Update(std::uint32_t adler, const unsigned char* p,
                            std::size_t length) noexcept;

// Running CRC-32 over length bytes; p must not be null unless length is 0.
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept;

// The checksum of A followed by B, from those of A and of B and B's
// length (any length: the pieces of one stream on many threads).
std::uint32_t crc32Combine(std::uint32_t crc_a, std::uint32_t crc_b,
                           std::uint64_t length_b) noexcept;
std::uint32_t adler32Combine(std::uint32_t adler_a, std::uint32_t adler_b,
                             std::uint64_t length_b) noexcept;

}  // namespace plim
