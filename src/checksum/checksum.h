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

}  // namespace plim
