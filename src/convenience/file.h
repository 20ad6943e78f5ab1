// The record behind a gzip file handle, and the helpers its open, read,
// write and close share.
#pragma once

#include <cstdint>
#include <cstdio>

#include "plim.h"

// Public: the header declares it opaque.
struct CompressedFile {
  StreamRecord stream;  // the engine: reading, in_* is the unread part of
                        // read_buffer; writing, out_* the free part of write_buffer
  int last_status;      // last engine or file status; sticky once an error
  int input_ended;      // a read of the file has returned nothing
  std::FILE* stdio_stream;
  unsigned char* read_buffer;   // FILE_BUFFER_SIZE bytes, reading only
  unsigned char* write_buffer;  // FILE_BUFFER_SIZE bytes, writing only
  std::uint32_t running_crc;    // CRC-32 of the current member's data
  char* error_text;             // composed by gzerror, owned here
  char* name;                   // the path, or "<fd:N>"
  int pass_through;             // the input is not gzip: copied unchanged
  char access;                  // 'r', 'w', or 0 while the mode is unknown
};

namespace plim {

// Both buffers, and the amount asked of each stdio read.  Larger buffers
// would mean fewer stdio calls, but stdio buffers again underneath.
inline constexpr std::uint32_t FILE_BUFFER_SIZE = 4096;

// Capacity of the mode text handed to stdio, terminator included.
inline constexpr int FILE_MODE_MAX = 80;

// Opens name (descriptor < 0) or the descriptor; null on any failure, with
// everything released.
CompressedFile* fileOpen(const char* name, const char* mode, int descriptor) noexcept;

// Parses a member header at the read position, or falls back to
// pass-through; leaves the outcome in last_status.
void fileCheckHeader(CompressedFile* file) noexcept;

// Reads the next load of the file behind whatever is still unread, which
// moves to the start of read_buffer.  A read of nothing sets input_ended,
// and STATUS_FILE_ERROR in last_status when stdio reports an error.
void fileLoadMore(CompressedFile* file) noexcept;

// The next input byte, or -1 at the end of the input (sticky).
int fileReadByte(CompressedFile* file) noexcept;

// Releases everything the handle owns; returns the engine's end status,
// STATUS_FILE_ERROR for a failed close, or a negative last_status.
int fileDestroy(CompressedFile* file) noexcept;

// Four bytes, least significant first.
std::uint32_t fileReadLong(CompressedFile* file) noexcept;
void fileWriteLong(std::FILE* stdio_stream, std::uint32_t value) noexcept;

}  // namespace plim
