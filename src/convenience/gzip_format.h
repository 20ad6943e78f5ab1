// Field values of the gzip member format (RFC 1952) that the file layer
// writes and parses.
#pragma once

#include <cstdint>

namespace plim::gzip {

inline constexpr unsigned char MAGIC_1 = 0x1f;
inline constexpr unsigned char MAGIC_2 = 0x8b;
inline constexpr unsigned char METHOD_DEFLATE = 8;

// FLG bits.
inline constexpr unsigned FLAG_TEXT = 0x01;  // a hint only; ignored
inline constexpr unsigned FLAG_HEADER_CRC = 0x02;
inline constexpr unsigned FLAG_EXTRA = 0x04;
inline constexpr unsigned FLAG_NAME = 0x08;
inline constexpr unsigned FLAG_COMMENT = 0x10;
inline constexpr unsigned FLAG_RESERVED = 0xE0;

// OS byte of the headers written here: 11, listed as NTFS.
inline constexpr unsigned char OS_WRITTEN = 0x0b;

// MTIME (4 bytes), XFL and OS follow the flags in every header.
inline constexpr int FIXED_FIELDS_AFTER_FLAGS = 6;

}  // namespace plim::gzip
