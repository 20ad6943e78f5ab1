// Opening gzip files: the handle, the mode text, the engine behind it, the
// member header written on open or parsed on read, and the buffered byte
// reader that header parsing shares with the decompressor.
//
// The handle embeds a StreamRecord and drives the engines through their
// exported functions with raw DEFLATE data; the gzip header and trailer are
// this layer's own.  Everything the handle owns comes from the C allocator,
// and every failure on the way releases it all through fileDestroy, so a
// null result leaves the caller nothing to free.
//
// Reading shares one input buffer between the header parser (a byte at a
// time through fileReadByte) and inflate (through in_next/in_left), so the
// header, the compressed data, the trailer and the next member's header
// come out of one stream of bytes in order.  Data that does not start with
// the gzip magic is passed through unchanged.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "convenience/file.h"
#include "convenience/gzip_format.h"

namespace plim {

void fileLoadMore(CompressedFile* file) noexcept {
  StreamRecord& s = file->stream;
  if (s.in_left > 0 && s.in_next != file->read_buffer) {
    std::memmove(file->read_buffer, s.in_next, s.in_left);
  }
  s.in_next = file->read_buffer;
  errno = 0;
  const std::size_t count = std::fread(file->read_buffer + s.in_left, 1,
                                       FILE_BUFFER_SIZE - s.in_left, file->stdio_stream);
  if (count == 0) {
    file->input_ended = 1;
    if (std::ferror(file->stdio_stream)) file->last_status = STATUS_FILE_ERROR;
    return;
  }
  s.in_left += static_cast<std::uint32_t>(count);
}

namespace {

// Discards up to and including a zero byte, or to the end of the input.
void fileSkipText(CompressedFile* file) noexcept {
  int c;
  do c = fileReadByte(file);
  while (c > 0);
}

}  // namespace

int fileReadByte(CompressedFile* file) noexcept {
  if (file->input_ended) return -1;
  if (file->stream.in_left == 0) {
    fileLoadMore(file);
    if (file->input_ended) return -1;
  }
  --file->stream.in_left;
  return *file->stream.in_next++;
}

void fileCheckHeader(CompressedFile* file) noexcept {
  StreamRecord& s = file->stream;
  // Both magic bytes are looked at in the buffer before either is taken, so
  // that when the data is not gzip nothing needs putting back, even when
  // the two arrive in different loads of the file.
  while (s.in_left < 2 && !file->input_ended) fileLoadMore(file);
  if (s.in_left < 2 || s.in_next[0] != gzip::MAGIC_1 || s.in_next[1] != gzip::MAGIC_2) {
    file->pass_through = 1;
    file->last_status = s.in_left > 0 ? STATUS_OK : STATUS_STREAM_END;
  } else {
    s.in_next += 2;
    s.in_left -= 2;
    const int method = fileReadByte(file);
    const int flags = fileReadByte(file);
    if (method != gzip::METHOD_DEFLATE || flags < 0 || (flags & gzip::FLAG_RESERVED) != 0) {
      file->last_status = STATUS_DATA_ERROR;
      return;
    }
    for (int i = 0; i < gzip::FIXED_FIELDS_AFTER_FLAGS; ++i) fileReadByte(file);
    if (flags & gzip::FLAG_EXTRA) {
      unsigned length = static_cast<unsigned>(fileReadByte(file)) & 0xFF;
      length |= (static_cast<unsigned>(fileReadByte(file)) & 0xFF) << 8;
      while (length-- > 0 && fileReadByte(file) >= 0) {
      }
    }
    if (flags & gzip::FLAG_NAME) fileSkipText(file);
    if (flags & gzip::FLAG_COMMENT) fileSkipText(file);
    if (flags & gzip::FLAG_HEADER_CRC) {
      fileReadByte(file);
      fileReadByte(file);
    }
    file->last_status = file->input_ended ? STATUS_DATA_ERROR : STATUS_OK;
  }
  // A read that failed looks like the end of the input to the parse, but
  // it is not one: an unreadable file must not read as empty.
  if (std::ferror(file->stdio_stream)) file->last_status = STATUS_FILE_ERROR;
}

int fileDestroy(CompressedFile* file) noexcept {
  if (file == nullptr) return STATUS_STREAM_ERROR;
  std::free(file->error_text);
  int status = STATUS_OK;
  if (file->stream.internal != nullptr) {
    status = file->access == 'w' ? deflateEnd(&file->stream) : inflateEnd(&file->stream);
  }
  if (file->stdio_stream != nullptr) {
    // A write that failed earlier may not show in the close's own result.
    const bool failed_before = std::ferror(file->stdio_stream) != 0;
    if (std::fclose(file->stdio_stream) != 0 || failed_before) status = STATUS_FILE_ERROR;
  }
  if (file->last_status < 0) status = file->last_status;
  std::free(file->read_buffer);
  std::free(file->write_buffer);
  std::free(file->name);
  std::free(file);
  return status;
}

CompressedFile* fileOpen(const char* name, const char* mode, int descriptor) noexcept {
  if (name == nullptr || mode == nullptr) return nullptr;
  auto* file = static_cast<CompressedFile*>(std::calloc(1, sizeof(CompressedFile)));
  if (file == nullptr) return nullptr;
  // calloc has cleared the hooks, buffers, counts, flags and texts, and the
  // running CRC is 0, the CRC of nothing.

  const std::size_t name_size = std::strlen(name) + 1;
  file->name = static_cast<char*>(std::malloc(name_size));
  if (file->name == nullptr) {
    fileDestroy(file);
    return nullptr;
  }
  std::memcpy(file->name, name, name_size);

  // The mode: access letters and stdio flags go to stdio, level digits do
  // not.  A text that does not fit, terminator included, is refused rather
  // than handed to stdio cut short.
  // One byte more than the limit, for the 'b' that Windows needs.
  char stdio_mode[FILE_MODE_MAX + 1];
  int level = LEVEL_DEFAULT;
  int copied = 0;
  bool terminated = false;
  for (const char* p = mode; copied < FILE_MODE_MAX; ++p) {
    if (*p >= '0' && *p <= '9') {
      level = *p - '0';
      continue;
    }
    if (*p == 'r') file->access = 'r';
    if (*p == 'w' || *p == 'a') file->access = 'w';
    stdio_mode[copied++] = *p;
    if (*p == '\0') {
      terminated = true;
      break;
    }
  }
  if (file->access == 0 || !terminated) {
    fileDestroy(file);
    return nullptr;
  }
#if defined(_WIN32)
  // Compressed data is bytes: without 'b' Windows would translate line
  // ends, in the stream and in a descriptor given to gzdopen.
  if (std::strchr(stdio_mode, 'b') == nullptr) {
    stdio_mode[copied - 1] = 'b';
    stdio_mode[copied] = '\0';
  }
  if (descriptor >= 0) _setmode(descriptor, _O_BINARY);
#endif

  StreamRecord& s = file->stream;
  int status;
  if (file->access == 'w') {
    status = deflateInit2_(&s, level, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT, VERSION_STRING,
                           STREAM_RECORD_SIZE);
    file->write_buffer = static_cast<unsigned char*>(std::malloc(FILE_BUFFER_SIZE));
    s.out_next = file->write_buffer;
  } else {
    status = inflateInit2_(&s, -15, VERSION_STRING, STREAM_RECORD_SIZE);
    file->read_buffer = static_cast<unsigned char*>(std::malloc(FILE_BUFFER_SIZE));
    s.in_next = file->read_buffer;
  }
  if (status != STATUS_OK || (file->write_buffer == nullptr && file->read_buffer == nullptr)) {
    fileDestroy(file);
    return nullptr;
  }
  s.out_left = FILE_BUFFER_SIZE;

  errno = 0;
  file->stdio_stream =
      descriptor < 0 ? std::fopen(name, stdio_mode) : fdopen(descriptor, stdio_mode);
  if (file->stdio_stream == nullptr) {
    fileDestroy(file);
    return nullptr;
  }

  if (file->access == 'w') {
    std::fprintf(file->stdio_stream, "%c%c%c%c%c%c%c%c%c%c", gzip::MAGIC_1, gzip::MAGIC_2,
                 gzip::METHOD_DEFLATE, 0, 0, 0, 0, 0, 0, gzip::OS_WRITTEN);
  } else {
    fileCheckHeader(file);
  }
  return file;
}

}  // namespace plim

extern "C" CompressedFile* gzopen(const char* path, const char* mode) noexcept {
  return plim::fileOpen(path, mode, -1);
}

extern "C" CompressedFile* gzdopen(int descriptor, const char* mode) noexcept {
  if (descriptor < 0) return nullptr;
  char name[24];
  std::snprintf(name, sizeof name, "<fd:%d>", descriptor);
  return plim::fileOpen(name, mode, descriptor);
}
