// Reading, writing, flushing and closing gzip files, and their error text.
//
// Reading runs inflate over the handle's input buffer into the caller's
// buffer, checks each member's trailer (CRC-32 and length of its data) and
// goes on into the next member, so concatenated members read as one; bytes
// after a member that are not a member are delivered unchanged.  The CRC is
// taken over the caller's buffer in one pass per member and call rather
// than per inflate call.
//
// Writing runs deflate from the caller's bytes into the handle's output
// buffer and hands the buffer to stdio each time it is full; gzflush and
// gzclose hand over the rest.  The trailer is written at close.
//
// last_status is sticky for errors: after a data, file or memory error
// every read returns -1 and gzclose returns the error, so damage is never
// mistaken for a clean end of the data.  A call that meets an error after
// delivering bytes returns them, and the next call returns -1; one that
// delivered nothing returns -1 at once, since 0 means the end.  Writing, a
// file error is sticky too: once stdio has lost bytes of the member the
// file cannot become whole again, so no later call may report success.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "convenience/file.h"
#include "frame/frame.h"

namespace plim {

namespace {

// Counts are signed 32-bit: one call handles at most this many bytes.
inline constexpr std::uint32_t FILE_CALL_MAX = 0x7FFFFFFF;

// The text of a file that ends inside a member, which stdio reports as a
// plain end of file.
inline constexpr const char* TRUNCATED_TEXT = "unexpected end of file";

// Reading stops for good at any error; the statuses of a clean state are
// never negative (truncation has become STATUS_DATA_ERROR by then).
bool fileReadFailed(const CompressedFile* file) noexcept {
  return file->last_status < 0;
}

// After a member's compressed data: its trailer, then the next member's
// header if there is one.
void fileEndMember(CompressedFile* file) noexcept {
  const std::uint32_t crc = fileReadLong(file);
  if (fileReadFailed(file)) return;
  if (crc != file->running_crc) {
    file->last_status = STATUS_DATA_ERROR;
    return;
  }
  const std::uint32_t size = fileReadLong(file);
  if (fileReadFailed(file)) return;
  if (size != file->stream.out_total) {
    file->last_status = STATUS_DATA_ERROR;
    return;
  }
  fileCheckHeader(file);
  if (file->last_status == STATUS_OK) {
    inflateReset(&file->stream);
    file->running_crc = 0;
  }
}

// Adds the bytes a call handed out or took to the trailer's CRC.  The
// internal update, not the exported crc32: that one answers 0 for a null
// pointer, so a zero-length call with a null buffer would wipe the CRC.
void fileAddToCrc(CompressedFile* file, const void* bytes, std::size_t length) noexcept {
  file->running_crc =
      crc32Update(file->running_crc, static_cast<const unsigned char*>(bytes), length);
}

// Hands the compressed bytes held in the write buffer to stdio and makes the
// whole buffer free again; false, with STATUS_FILE_ERROR, when stdio takes
// less.
bool fileDrainOutput(CompressedFile* file) noexcept {
  StreamRecord& s = file->stream;
  const std::uint32_t held = FILE_BUFFER_SIZE - s.out_left;
  if (held > 0 && std::fwrite(file->write_buffer, 1, held, file->stdio_stream) != held) {
    file->last_status = STATUS_FILE_ERROR;
    return false;
  }
  s.out_next = file->write_buffer;
  s.out_left = FILE_BUFFER_SIZE;
  return true;
}

}  // namespace

std::uint32_t fileReadLong(CompressedFile* file) noexcept {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = fileReadByte(file);
    // A trailer cut short is damage, but one that could not be read is a
    // file error, and gzerror should say which.
    if (c < 0 && i == 3 && file->last_status != STATUS_FILE_ERROR) {
      file->last_status = STATUS_DATA_ERROR;
    }
    value |= static_cast<std::uint32_t>(c & 0xFF) << (8 * i);
  }
  return value;
}

void fileWriteLong(std::FILE* stdio_stream, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) {
    std::fputc(static_cast<int>(value & 0xFF), stdio_stream);
    value >>= 8;
  }
}

}  // namespace plim

extern "C" int gzread(CompressedFile* file, void* buffer, uint32_t length) noexcept {
  if (file == nullptr || file->access != 'r') return STATUS_STREAM_ERROR;
  if (plim::fileReadFailed(file)) return -1;
  if (file->last_status == STATUS_STREAM_END) return 0;
  if (length > plim::FILE_CALL_MAX) length = plim::FILE_CALL_MAX;

  StreamRecord& s = file->stream;
  s.out_next = static_cast<unsigned char*>(buffer);
  s.out_left = length;
  const unsigned char* crc_start = s.out_next;
  while (s.out_left != 0) {
    if (file->pass_through) {
      const std::uint32_t n = s.in_left < s.out_left ? s.in_left : s.out_left;
      if (n > 0) std::memcpy(s.out_next, s.in_next, n);
      s.in_next += n;
      s.in_left -= n;
      s.out_next += n;
      s.out_left -= n;
      if (s.out_left != 0) {
        const std::size_t got = std::fread(s.out_next, 1, s.out_left, file->stdio_stream);
        s.out_next += got;
        s.out_left -= static_cast<std::uint32_t>(got);
        // A failed read is not the end of the data.
        if (std::ferror(file->stdio_stream)) file->last_status = STATUS_FILE_ERROR;
      }
      // Member data before this point is in running_crc already; bytes
      // passed through belong to no member.
      break;
    }
    if (s.in_left == 0 && !file->input_ended) {
      plim::fileLoadMore(file);
      if (file->last_status == STATUS_FILE_ERROR) break;
    }
    file->last_status = inflate(&s, FLUSH_NONE);
    if (file->last_status == STATUS_STREAM_END) {
      plim::fileAddToCrc(file, crc_start, static_cast<std::size_t>(s.out_next - crc_start));
      crc_start = s.out_next;
      plim::fileEndMember(file);
    } else if (file->last_status >= STATUS_OK || file->last_status == STATUS_BUFFER_ERROR) {
      // The decompressor wants more, and the file has no more: the member
      // was cut short.
      if (file->input_ended && s.in_left == 0 && s.out_left != 0) {
        file->last_status = STATUS_DATA_ERROR;
        s.message = plim::TRUNCATED_TEXT;
      }
    }
    if (file->last_status != STATUS_OK || file->input_ended) break;
  }
  if (!file->pass_through) {
    plim::fileAddToCrc(file, crc_start, static_cast<std::size_t>(s.out_next - crc_start));
  }
  const std::uint32_t delivered = length - s.out_left;
  // 0 is the end of the data: an error with nothing to show for it says so.
  if (delivered == 0 && plim::fileReadFailed(file)) return -1;
  return static_cast<int>(delivered);
}

extern "C" int gzwrite(CompressedFile* file, const void* bytes, uint32_t length) noexcept {
  if (file == nullptr || file->access != 'w') return STATUS_STREAM_ERROR;
  if (file->last_status == STATUS_FILE_ERROR) return STATUS_FILE_ERROR;
  if (length > plim::FILE_CALL_MAX) length = plim::FILE_CALL_MAX;
  StreamRecord& s = file->stream;
  s.in_next = static_cast<const unsigned char*>(bytes);
  s.in_left = length;
  while (s.in_left != 0) {
    if (s.out_left == 0 && !plim::fileDrainOutput(file)) break;
    file->last_status = deflate(&s, FLUSH_NONE);
    if (file->last_status != STATUS_OK) break;
  }
  // Only what the compressor took belongs in the trailer's CRC.
  const std::uint32_t taken = length - s.in_left;
  plim::fileAddToCrc(file, bytes, taken);
  // A count of 0 for a call that failed would read as "try again".
  if (taken == 0 && length != 0 && file->last_status < 0) return file->last_status;
  return static_cast<int>(taken);
}

extern "C" int gzflush(CompressedFile* file, int flush) noexcept {
  if (file == nullptr || file->access != 'w') return STATUS_STREAM_ERROR;
  if (file->last_status == STATUS_FILE_ERROR) return STATUS_FILE_ERROR;
  StreamRecord& s = file->stream;
  s.in_left = 0;
  bool done = false;
  for (;;) {
    if (!plim::fileDrainOutput(file)) return STATUS_FILE_ERROR;
    if (done) break;
    file->last_status = deflate(&s, flush);
    done = s.out_left != 0 || file->last_status == STATUS_STREAM_END;
    if (file->last_status != STATUS_OK && file->last_status != STATUS_STREAM_END) break;
  }
  // A flush is a promise that the data reached the file: a stdio failure
  // here must not read as success.
  if (std::fflush(file->stdio_stream) != 0) {
    file->last_status = STATUS_FILE_ERROR;
    return STATUS_FILE_ERROR;
  }
  return file->last_status == STATUS_STREAM_END ? STATUS_OK : file->last_status;
}

extern "C" int gzclose(CompressedFile* file) noexcept {
  if (file == nullptr) return STATUS_STREAM_ERROR;
  if (file->access == 'w') {
    if (gzflush(file, FLUSH_FINISH) != STATUS_OK) return plim::fileDestroy(file);
    plim::fileWriteLong(file->stdio_stream, file->running_crc);
    plim::fileWriteLong(file->stdio_stream, file->stream.in_total);
  }
  return plim::fileDestroy(file);
}

extern "C" const char* gzerror(CompressedFile* file, int* status) noexcept {
  if (file == nullptr) {
    if (status != nullptr) *status = STATUS_STREAM_ERROR;
    return plim::statusText(STATUS_STREAM_ERROR);
  }
  if (status != nullptr) *status = file->last_status;
  if (file->last_status == STATUS_OK) return "";

  const char* message = plim::statusText(file->last_status);
  if (file->last_status != STATUS_FILE_ERROR && file->stream.message != nullptr &&
      file->stream.message[0] != '\0') {
    message = file->stream.message;
  }
  std::free(file->error_text);
  const std::size_t name_length = std::strlen(file->name);
  const std::size_t message_length = std::strlen(message);
  file->error_text = static_cast<char*>(std::malloc(name_length + message_length + 3));
  // Without memory for the composed text the message alone still says what
  // went wrong; it is static, so it outlives the handle.
  if (file->error_text == nullptr) return message;
  std::memcpy(file->error_text, file->name, name_length);
  std::memcpy(file->error_text + name_length, ": ", 2);
  std::memcpy(file->error_text + name_length + 2, message, message_length + 1);
  return file->error_text;
}
