// Files read at any offset, for the index and the reader (index_file.h).
#include "cxx/index_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/outcome.h"

namespace plim {

namespace {

bool seekTo(std::FILE* file, std::uint64_t offset) noexcept {
#if defined(_WIN32)
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// UINT64_MAX stands for failure. The file is left positioned at its end, which does no harm
// because sourceRead seeks before each read.
std::uint64_t tellEnd(std::FILE* file) noexcept {
  if (std::fseek(file, 0, SEEK_END) != 0) return UINT64_MAX;
#if defined(_WIN32)
  const long long at = _ftelli64(file);
#else
  const off_t at = ftello(file);
#endif
  return at < 0 ? UINT64_MAX : static_cast<std::uint64_t>(at);
}

}  // namespace

void sourceOpen(IndexSource& source, const std::filesystem::path& path) {
  // Cleared so that an older error is not reported as this one; EIO stands in when fopen sets no
  // code.
  errno = 0;
  source.file = std::fopen(path.string().c_str(), "rb");
  if (source.file == nullptr) {
    const int error_number = errno != 0 ? errno : EIO;
    throw error(std::error_code(error_number, std::generic_category()),
                "cannot open " + path.string());
  }
  source.size = tellEnd(source.file);
  if (source.size == UINT64_MAX) {
    sourceClose(source);
    throw error(make_error_code(errc::file_error), "cannot find the size of " + path.string());
  }
}

void sourceClose(IndexSource& source) noexcept {
  if (source.file != nullptr) std::fclose(source.file);
  // Makes a second close do nothing, as when sourceOpen closes and throws and the reader's
  // destructor then closes again.
  source.file = nullptr;
}

std::size_t sourceRead(IndexSource& source, std::uint64_t offset, unsigned char* buffer,
                       std::size_t size) {
  // Must come first, or the subtraction below would wrap around.
  if (offset >= source.size) return 0;
  // Comparing with what remains avoids overflow in offset + size: at offset 90 of 100 bytes, a
  // request for 20 becomes 10.
  if (size > source.size - offset) size = static_cast<std::size_t>(source.size - offset);
  if (source.file == nullptr) {
    if (size != 0) std::memcpy(buffer, source.memory.data() + offset, size);
    return size;
  }
  if (!seekTo(source.file, offset)) outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
  const std::size_t got = std::fread(buffer, 1, size, source.file);
  // The size was already cut to the length found at opening, so a short count is a failure, not
  // the end.
  if (got != size) outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
  return got;
}

}  // namespace plim
