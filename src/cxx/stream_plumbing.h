// What the compressing and decompressing stream buffers share besides
// their engines: their buffers from the hooks, the file opened by path, and
// the failure that, once met, every later operation meets again.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/hook_memory.h"
#include "common/outcome.h"
#include "plim.hpp"

namespace plim {

struct StreamPlumbing {
  plim::hooks hooks{};
  std::FILE* file = nullptr;  // opened by path; else the other stream is used
  char* in_buffer = nullptr;
  char* out_buffer = nullptr;  // null when the stream buffer needs only one
  std::size_t size = 0;        // of each buffer
  std::exception_ptr failure;
};

// The input buffer and, when with_output, the output buffer, of
// buffer_size bytes each, through io.hooks.  Throws plim::error:
// stream_error for a size of 0 or over 1 GiB, memory_error.  Whatever it
// obtained stays in io for plumbingRelease.
void plumbingAllocate(StreamPlumbing& io, std::size_t buffer_size, bool with_output);

// Opens path with the stdio mode; throws plim::error with errno's code.
void plumbingOpen(StreamPlumbing& io, const std::filesystem::path& path, const char* mode);

// Closes the file, if any; false when the close failed (errno says why).
bool plumbingCloseFile(StreamPlumbing& io) noexcept;

// A file operation failed: throws plim::error with text and the system's
// code from errno (ENOSPC is std::errc::no_space_on_device, so a caller
// can tell a full disk from a bad one), or plim's file_error when the C
// library left errno unset.  Call it before anything else can change
// errno, having set it to 0 before the operation.
[[noreturn]] void plumbingFileFailure(const char* text);

// Closes the file and gives back the buffers.
void plumbingRelease(StreamPlumbing& io) noexcept;

// The code of the failure kept, or an empty one; its what(), or "".
std::error_code plumbingFailureCode(const StreamPlumbing& io) noexcept;
const char* plumbingFailureText(const StreamPlumbing& io) noexcept;

template <class Core>
void plumbingDestroy(Core* c) noexcept {
  if (c == nullptr) return;
  const plim::hooks h = c->io.hooks;
  plumbingRelease(c->io);
  hookDelete(h, c);
}

// A stream buffer's record: a Core holding the engine, built from it, and
// its plumbing, with buffers of buffer_size bytes through the hooks (the
// output buffer only when with_output) and, given a path, the file opened
// with the stdio mode.  Throws plim::error; nothing stays behind.
template <class Core, class Engine>
Core* plumbingMake(Engine&& engine, const hooks& h, std::size_t buffer_size, bool with_output,
                   const std::filesystem::path* path = nullptr, const char* mode = nullptr) {
  Core* c = hookNew<Core>(h, std::move(engine));
  if (c == nullptr) outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
  c->io.hooks = h;
  try {
    plumbingAllocate(c->io, buffer_size, with_output);
    if (path != nullptr) plumbingOpen(c->io, *path, mode);
  } catch (...) {
    plumbingDestroy(c);
    throw;
  }
  return c;
}

// Runs operation and returns what it returns.  A failure kept from before
// is thrown again instead; a failure of the operation is kept; either way
// on_failure runs before the exception goes on.
template <class Operation, class OnFailure>
auto plumbingGuard(StreamPlumbing& io, Operation operation, OnFailure on_failure) {
  try {
    if (io.failure) std::rethrow_exception(io.failure);
    return operation();
  } catch (...) {
    if (!io.failure) io.failure = std::current_exception();
    on_failure();
    throw;
  }
}

}  // namespace plim
