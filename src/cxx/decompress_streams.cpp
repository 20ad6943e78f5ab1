// The decompressing stream buffer and its std::istream.
//
// The input buffer holds compressed bytes read from the source; the get
// area is the output buffer, refilled by the decompressor whenever it runs
// empty.  A read at least as large as the output buffer is decompressed
// straight into the caller's bytes.
//
// The end of the data is clean only when the source has ended exactly
// after a complete stream: the source ending inside one is "unexpected end
// of data", and for raw and wrapped data bytes after the end are "trailing
// data after the end of the stream" (for gzip the decompressor itself
// holds them to be another member).  Every failure is thrown, kept, and
// thrown again by every later read, as for the compressing buffer; the
// std::istream functions catch it and set badbit.  A read that fails
// delivers nothing, not the part before the failure: std::istream::read
// would count a short read as the end of the data.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cxx/hook_memory.h"
#include "cxx/outcome.h"

namespace plim {

struct detail::decompress_streambuf_core {
  explicit decompress_streambuf_core(decompressor&& d) noexcept : engine(std::move(d)) {}

  plim::hooks hooks{};
  decompressor engine;
  std::istream* source = nullptr;
  std::FILE* file = nullptr;
  std::byte* in_buffer = nullptr;
  std::size_t in_size = 0;
  std::size_t in_pos = 0;  // the unread compressed bytes: [in_pos, in_end)
  std::size_t in_end = 0;
  bool source_ended = false;
  std::uint64_t taken = 0;  // compressed bytes the engine has consumed
  char* out_buffer = nullptr;
  std::size_t out_size = 0;
  std::exception_ptr failure;
};

namespace {

using Core = detail::decompress_streambuf_core;

inline constexpr std::size_t BUFFER_SIZE_MAX = std::size_t{1} << 30;

void coreDestroy(Core* c) noexcept {
  if (c == nullptr) return;
  const plim::hooks h = c->hooks;
  if (c->file != nullptr) std::fclose(c->file);
  hookRelease(h, c->in_buffer);
  hookRelease(h, c->out_buffer);
  hookDelete(h, c);
}

Core* coreMake(const decompress_options& options, std::size_t buffer_size) {
  if (buffer_size == 0 || buffer_size > BUFFER_SIZE_MAX) {
    outcomeThrow(outcomeOf(errc::stream_error, "invalid buffer size"));
  }
  decompressor engine(options);
  Core* c = hookNew<Core>(options.hooks, std::move(engine));
  if (c == nullptr) outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
  c->hooks = options.hooks;
  c->in_buffer = static_cast<std::byte*>(hookAllocate(options.hooks, buffer_size));
  c->out_buffer = static_cast<char*>(hookAllocate(options.hooks, buffer_size));
  if (c->in_buffer == nullptr || c->out_buffer == nullptr) {
    coreDestroy(c);
    outcomeThrow(outcomeOf(errc::memory_error, TEXT_MEMORY));
  }
  c->in_size = buffer_size;
  c->out_size = buffer_size;
  return c;
}

// Reads the next load of compressed bytes; the previous load is all used.
void coreRefill(Core& c) {
  c.in_pos = 0;
  c.in_end = 0;
  if (c.source_ended) return;
  char* bytes = reinterpret_cast<char*>(c.in_buffer);
  if (c.file != nullptr) {
    c.in_end = std::fread(bytes, 1, c.in_size, c.file);
    if (std::ferror(c.file)) outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
    if (c.in_end < c.in_size) c.source_ended = true;
    return;
  }
  c.source->read(bytes, static_cast<std::streamsize>(c.in_size));
  c.in_end = static_cast<std::size_t>(c.source->gcount());
  if (c.source->bad() || (c.in_end == 0 && !c.source->eof())) {
    outcomeThrow(outcomeOf(errc::file_error, TEXT_READ));
  }
  if (c.source->eof()) c.source_ended = true;
}

// Decompresses into [out, out + size); returns the count, 0 only at the
// clean end of the data.
std::size_t coreProduce(Core& c, char* out, std::size_t size) {
  for (;;) {
    if (c.in_pos == c.in_end) coreRefill(c);
    const std::span<const std::byte> input(c.in_buffer + c.in_pos, c.in_end - c.in_pos);
    const step_result r = c.engine.step(input, std::as_writable_bytes(std::span<char>(out, size)));
    c.in_pos += r.consumed;
    c.taken += r.consumed;
    if (r.produced != 0) return r.produced;
    if (r.ended) {
      // Bytes left, or taken past the end of a raw stream (total_in()
      // leaves those out), follow the stream.
      if (c.in_pos != c.in_end || c.engine.total_in() != c.taken) {
        outcomeThrow(outcomeOf(errc::data_error, TEXT_TRAILING));
      }
      if (c.source_ended) return 0;
      continue;
    }
    if (c.in_pos != c.in_end) {
      if (r.consumed == 0) outcomeThrow(outcomeOf(errc::stream_error, TEXT_NO_PROGRESS));
      continue;
    }
    if (c.source_ended) outcomeThrow(outcomeOf(errc::data_error, TEXT_TRUNCATED));
  }
}

template <class Operation>
auto coreGuard(Core& c, Operation operation) {
  if (c.failure) std::rethrow_exception(c.failure);
  try {
    return operation();
  } catch (...) {
    c.failure = std::current_exception();
    throw;
  }
}

Core& coreOf(Core* c) {
  if (c == nullptr) outcomeThrow(outcomeOf(errc::stream_error, TEXT_MOVED_FROM));
  return *c;
}

std::error_code failureCode(const std::exception_ptr& failure) noexcept {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (...) {
    return make_error_code(errc::file_error);
  }
}

}  // namespace

decompress_streambuf::decompress_streambuf(std::istream& source, const decompress_options& options,
                                           std::size_t buffer_size)
    : core_(coreMake(options, buffer_size)) {
  core_->source = &source;
}

decompress_streambuf::decompress_streambuf(const std::filesystem::path& path,
                                           const decompress_options& options,
                                           std::size_t buffer_size)
    : core_(coreMake(options, buffer_size)) {
  errno = 0;
  core_->file = std::fopen(path.c_str(), "rb");
  if (core_->file == nullptr) {
    const int error_number = errno != 0 ? errno : EIO;
    coreDestroy(core_);
    core_ = nullptr;
    throw plim::error(std::error_code(error_number, std::generic_category()),
                      "cannot open " + path.string());
  }
}

decompress_streambuf::~decompress_streambuf() {
  coreDestroy(core_);
}

decompress_streambuf::int_type decompress_streambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  Core& k = coreOf(core_);
  const std::size_t n = coreGuard(k, [&] { return coreProduce(k, k.out_buffer, k.out_size); });
  setg(k.out_buffer, k.out_buffer, k.out_buffer + n);
  return n != 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize decompress_streambuf::xsgetn(char_type* s, std::streamsize n) {
  if (n <= 0) return 0;
  auto wanted = static_cast<std::size_t>(n);
  const auto buffered = static_cast<std::size_t>(egptr() - gptr());
  if (wanted <= buffered) {
    std::memcpy(s, gptr(), wanted);
    gbump(static_cast<int>(wanted));
    return n;
  }
  Core& k = coreOf(core_);
  return coreGuard(k, [&]() -> std::streamsize {
    if (buffered != 0) std::memcpy(s, gptr(), buffered);
    setg(k.out_buffer, k.out_buffer, k.out_buffer);
    std::size_t done = buffered;
    while (done < wanted) {
      const std::size_t left = wanted - done;
      if (left >= k.out_size) {
        const std::size_t got = coreProduce(k, s + done, left);
        if (got == 0) break;
        done += got;
        continue;
      }
      const std::size_t got = coreProduce(k, k.out_buffer, k.out_size);
      if (got == 0) break;
      const std::size_t take = std::min(got, left);
      std::memcpy(s + done, k.out_buffer, take);
      setg(k.out_buffer, k.out_buffer + take, k.out_buffer + got);
      done += take;
    }
    return static_cast<std::streamsize>(done);
  });
}

gzip_header decompress_streambuf::header() const noexcept {
  return core_ != nullptr ? core_->engine.header() : gzip_header{};
}

std::error_code decompress_streambuf::error() const noexcept {
  return core_ != nullptr ? failureCode(core_->failure) : std::error_code{};
}

std::uint64_t decompress_streambuf::total_in() const noexcept {
  return core_ != nullptr ? core_->engine.total_in() : 0;
}

std::uint64_t decompress_streambuf::total_out() const noexcept {
  return core_ != nullptr ? core_->engine.total_out() : 0;
}

decompress_istream::decompress_istream(std::istream& source, const decompress_options& options,
                                       std::size_t buffer_size)
    : std::istream(nullptr), buf_(source, options, buffer_size) {
  std::istream::rdbuf(&buf_);
}

decompress_istream::decompress_istream(const std::filesystem::path& path,
                                       const decompress_options& options, std::size_t buffer_size)
    : std::istream(nullptr), buf_(path, options, buffer_size) {
  std::istream::rdbuf(&buf_);
}

decompress_istream::~decompress_istream() = default;

}  // namespace plim
