// The stream buffers' shared plumbing: buffers, files, kept failures.
#include "cxx/stream_plumbing.h"

#include <cerrno>
#include <string>

#include "common/hook_memory.h"
#include "common/outcome.h"

namespace plim {

namespace {

// The largest buffer, well within the hooks' 32-bit sizes.
inline constexpr std::size_t BUFFER_SIZE_MAX = std::size_t{1} << 30;

}  // namespace

// The size is checked before anything is allocated, and io.size is set only once every buffer
// asked for exists.
void plumbingAllocate(StreamPlumbing& io, std::size_t buffer_size, bool with_output) {
  if (buffer_size == 0 || buffer_size > BUFFER_SIZE_MAX) {
    outcomeThrow(outcomeOf(errc::stream_error, "invalid buffer size"));
  }
  io.in_buffer = static_cast<char*>(hookAllocate(io.hooks, buffer_size));
  // The second buffer is not tried when the first failed. When only the second fails, the first
  // stays in io for plumbingRelease.
  if (io.in_buffer != nullptr && with_output) {
    io.out_buffer = static_cast<char*>(hookAllocate(io.hooks, buffer_size));
  }
  if (io.in_buffer == nullptr || (with_output && io.out_buffer == nullptr)) {
    outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
  }
  io.size = buffer_size;
}

void plumbingOpen(StreamPlumbing& io, const std::filesystem::path& path, const char* mode) {
  // Cleared so that an old value is not taken for the cause; if fopen fails without setting errno,
  // EIO stands in.
  errno = 0;
  // The name in the C library's narrow encoding (a path's own strings are
  // wide on Windows).
  io.file = std::fopen(path.string().c_str(), mode);
  if (io.file == nullptr) {
    const int error_number = errno != 0 ? errno : EIO;
    throw error(std::error_code(error_number, std::generic_category()),
                "cannot open " + path.string());
  }
}

void plumbingFileFailure(const char* text) {
  // Read first, because building the exception may itself change errno.
  const int error_number = errno;
  if (error_number == 0) outcomeThrow(outcomeOf(errc::file_error, text));
  throw error(std::error_code(error_number, std::generic_category()), text);
}

bool plumbingCloseFile(StreamPlumbing& io) noexcept {
  if (io.file == nullptr) return true;
  errno = 0;
  const bool closed = std::fclose(io.file) == 0;
  // fclose ends the stream even when it fails, so the pointer is dropped either way. A failure is
  // thus reported once; a second call returns true.
  io.file = nullptr;
  return closed;
}

// The result of the close is ignored here. A caller that must know whether the last buffered bytes
// reached the file calls plumbingCloseFile first.
void plumbingRelease(StreamPlumbing& io) noexcept {
  plumbingCloseFile(io);
  hookRelease(io.hooks, io.in_buffer);
  hookRelease(io.hooks, io.out_buffer);
  io.in_buffer = nullptr;
  io.out_buffer = nullptr;
}

// An exception that carries no code, such as std::bad_alloc, is reported as file_error.
std::error_code plumbingFailureCode(const StreamPlumbing& io) noexcept {
  if (!io.failure) return {};
  try {
    std::rethrow_exception(io.failure);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (...) {
    return make_error_code(errc::file_error);
  }
}

const char* plumbingFailureText(const StreamPlumbing& io) noexcept {
  if (!io.failure) return "";
  try {
    std::rethrow_exception(io.failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

}  // namespace plim
