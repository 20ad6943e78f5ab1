// Inputs: a named file or standard input, and the check that an input
// really is gzip data before it is decompressed (the library passes other
// data through unchanged, which a decompressing command must not do).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>

#include "plim.h"

namespace plim_cli {

struct Input {
  int fd = -1;
  std::string name;  // as shown in messages: the path, or "stdin"
  bool is_stdin = false;
  struct stat status {};

  Input() = default;
  Input(Input&& other) noexcept;
  Input& operator=(Input&&) = delete;
  ~Input();
};

// Opens path ("-" is standard input); on failure the reason is in error.
std::optional<Input> openInput(const std::string& path, std::string& error);

// A handle on gzip data from an input.  The first two bytes are checked to
// be the gzip magic; a seekable input is then read from its start, while
// from a pipe the bytes already taken are fed back through a pipe of our
// own, ahead of the rest.
class GzipReader {
 public:
  GzipReader() = default;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader();

  // False, with the reason in error, when the data is not gzip.
  bool open(const Input& input, std::string& error);
  CompressedFile* file() const { return file_; }
  // The last failure, as "reason" (without the library's handle name).
  std::string failure() const;
  // Closes the handle; STATUS_OK when the data read was sound.
  int close();

 private:
  CompressedFile* file_ = nullptr;
  std::thread feeder_;
};

}  // namespace plim_cli
