// plim_buffers.hpp -- the C++ interface of plim without its streams.
//
// Everything of plim.hpp but the compressing and decompressing streams
// (plim_streams.hpp): the settings, the errors, the one-call functions and
// the engines, at a fraction of the compile time, since it needs neither
// <filesystem> nor the iostreams.  plim.hpp includes it, and is the manual
// of both.
#ifndef PLIM_BUFFERS_HPP
#define PLIM_BUFFERS_HPP

// The interface is made of std::span, concepts and designated
// initialisers: under an older standard one clear error, not hundreds.
#if __cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#error "plim_buffers.hpp needs C++20 or later (std::span, concepts): compile with -std=c++20"
#else

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define PLIM_CXX_API __attribute__((visibility("default")))
#else
#define PLIM_CXX_API
#endif

// The standard library's debug mode (_GLIBCXX_DEBUG) gives its containers
// another layout, which a std::vector returned across the library's
// boundary cannot survive.  Built so, every name here lives in an inline
// namespace of its own, so that such a program links only with a library
// built the same way: beside one built without, the mismatch is a link
// error ("undefined reference to plim::glibcxx_debug::compress(...)"),
// not damaged data at run time.
#if defined(_GLIBCXX_DEBUG)
#define PLIM_CXX_ABI_BEGIN inline namespace glibcxx_debug {
#define PLIM_CXX_ABI_END }
#else
#define PLIM_CXX_ABI_BEGIN
#define PLIM_CXX_ABI_END
#endif

namespace plim {
PLIM_CXX_ABI_BEGIN

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

// The container around the DEFLATE data.
enum class format : std::uint8_t {
  raw,        // bare DEFLATE blocks, no header, no check value
  wrapped,    // RFC 1950: two-byte header, optional dictionary id, Adler-32
  gzip,       // RFC 1952 members: header, CRC-32 and length trailer
  automatic,  // decompression only: gzip, else wrapped, else raw, told
              // from the first two bytes (see detect())
};

enum class strategy : std::uint8_t {
  standard,      // matches and literals as the level decides
  filtered,      // prefer literals to short matches (filtered, noisy data)
  huffman_only,  // literals only, no match search
};

// What a compressor step must make of the input so far.
enum class flush : std::uint8_t {
  none,     // compress as much as input and output allow
  partial,  // make all input so far decodable (adds an empty fixed block)
  sync,     // as partial, and end on a byte boundary with 00 00 FF FF
  full,     // as sync, and forget the history: decoding may restart here
  finish,   // write the last block and the trailer
};

// Where engine memory comes from: the same hooks as StreamRecord's in
// plim.h, so existing C hooks fit.  allocate returns a block of items * size
// bytes (it need not be zeroed) or null; release gives one back.  Both null
// (the default) means the C allocator; setting only one is an error.  The
// hooks must not throw.
struct hooks {
  void* (*allocate)(void* context, std::uint32_t items, std::uint32_t size) = nullptr;
  void (*release)(void* context, void* address) = nullptr;
  void* context = nullptr;
};

// What long work reports its progress to: a reference to a callable the
// caller keeps alive for the call or stream (a lambda, a function object:
// callback(bytes_in, bytes_out)), which must not throw.  It is called on
// the calling thread, never from a worker, after each piece of work (a
// few tens of KiB of output on one thread, a segment or chunk with
// threads), with the input taken and the output made so far; both only
// grow, and the last call of a call that succeeds gives its totals.
class progress_callback {
 public:
  progress_callback() noexcept = default;
  template <class F>
  requires std::is_invocable_v<F&, std::uint64_t, std::uint64_t> &&
      (!std::is_same_v<std::remove_cv_t<F>, progress_callback>)
          progress_callback(F& callable) noexcept
      : call_([](void* c, std::uint64_t in, std::uint64_t out) noexcept {
          (*static_cast<F*>(c))(in, out);
        }),
        context_(const_cast<void*>(static_cast<const void*>(&callable))) {}

  explicit operator bool() const noexcept { return call_ != nullptr; }
  void operator()(std::uint64_t in, std::uint64_t out) const noexcept { call_(context_, in, out); }

 private:
  void (*call_)(void*, std::uint64_t, std::uint64_t) noexcept = nullptr;
  void* context_ = nullptr;
};

// Where long work asks whether to stop: a copy of a std::stop_token (or
// of a std::stop_source, or of any small value whose stop_requested()
// says so), asked before the work starts and after each piece of it.
// Once it says stop, the call or stream fails with errc::cancelled, its
// threads joined and its memory given back; a stream is left unfinished.
// Held by value, without <stop_token>, which would double what this
// header costs to compile.
class stop_signal {
 public:
  stop_signal() noexcept = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, stop_signal>) && requires(const T& t) {
    { t.stop_requested() } -> std::convertible_to<bool>;
  }
  stop_signal(const T& token) noexcept : ops_(&opsOf<T>) {
    static_assert(sizeof(T) <= sizeof(held_) && alignof(T) <= alignof(void*) &&
                      std::is_nothrow_copy_constructible_v<T>,
                  "a stop_signal holds a small value, such as a std::stop_token");
    ::new (static_cast<void*>(held_)) T(token);
  }
  stop_signal(const stop_signal& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) ops_->copy(held_, other.held_);
  }
  stop_signal& operator=(const stop_signal& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) ops_->copy(held_, other.held_);
    }
    return *this;
  }
  ~stop_signal() { reset(); }

  // Whether a token is held, and whether it says stop.
  explicit operator bool() const noexcept { return ops_ != nullptr; }
  bool stop_requested() const noexcept { return ops_ != nullptr && ops_->asked(held_); }

 private:
  struct ops_table {
    bool (*asked)(const void* held) noexcept;
    void (*copy)(void* to, const void* from) noexcept;
    void (*destroy)(void* held) noexcept;
  };
  template <class T>
  static constexpr ops_table opsOf{
      [](const void* h) noexcept -> bool {
        return static_cast<bool>(static_cast<const T*>(h)->stop_requested());
      },
      [](void* to, const void* from) noexcept { ::new (to) T(*static_cast<const T*>(from)); },
      [](void* h) noexcept { static_cast<T*>(h)->~T(); },
  };
  void reset() noexcept {
    if (ops_ != nullptr) ops_->destroy(held_);
    ops_ = nullptr;
  }

  alignas(void*) unsigned char held_[2 * sizeof(void*)] = {};
  const ops_table* ops_ = nullptr;
};

namespace detail {
class worker_pool_core;
struct pool_access;
}  // namespace detail

// Threads that threaded calls and streams share instead of each starting
// its own: give its address as the options' `pool` (see "Threads" in
// plim.hpp).  Its threads start at construction and wait; a call on
// threads borrows some of them while it runs (a stream, for its life) and
// gives them back, and several calls from any threads may use one pool at
// once, never waiting for one another's work.
//
// Lifetime: a pool must outlive every call and stream that uses it.  Its
// destructor waits for the work still running on it to end, then joins
// its threads: destroyed while a stream that uses it is open, it waits
// until that stream is destroyed (on the same thread, never).  Neither
// copied nor moved: the options hold its address.  Thread-safe: any
// number of threads may use one pool at once.
class PLIM_CXX_API worker_pool {
 public:
  // Starts `threads` threads (0: one per core the process may run on; at
  // most 256).  Throws plim::error: memory_error, or stream_error ("cannot
  // start the pool's threads") when the system refuses a thread.
  explicit worker_pool(unsigned threads = 0);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // How many threads it has.
  unsigned size() const noexcept;

 private:
  friend struct detail::pool_access;
  detail::worker_pool_core* core_ = nullptr;
};

// Options are read when a call or an object takes them; the spans and
// views in them need to live only that long.
struct compress_options {
  plim::format format = plim::format::gzip;  // not automatic
  int level = 6;                             // 0 (store) .. 9 (best); -1 means 6
  plim::strategy strategy = plim::strategy::standard;
  int window_bits = 15;  // 8..15: a window of 2^window_bits bytes
  int memory_level = 8;  // 1..9: more memory, a little more speed and ratio

  // A preset dictionary (wrapped only: with raw or gzip it is stream_error,
  // "a preset dictionary needs the wrapped format"): data the stream may
  // refer back to, which the decompressor must be given too.  Copied by
  // the engine.
  std::span<const std::byte> dictionary{};

  // gzip only: the original file name (no zero byte; empty: none) and its
  // modification time in seconds since 1970-01-01 UTC (0: none), stored in
  // the member header.  The other formats have no place for them.
  std::string_view name{};
  std::uint32_t mtime = 0;

  // gzip only, the rest of the member header.  comment: text for people (no
  // zero byte; empty: none).  extra: the extra field, at most 65535 bytes,
  // laid out by the caller (subfields of a two-byte id and a two-byte
  // little-endian length each; empty: none).  os: the OS byte (0..255, e.g.
  // 3 Unix, 255 unknown); -1 writes this library's own, 11.  text: the
  // flag that says the data is probably text, a hint for the reader.
  // header_crc: the header ends with the low 16 bits of its CRC-32, which a
  // reader checks.  The defaults write the same ten bytes as before.
  std::string_view comment{};
  std::span<const std::byte> extra{};
  int os = -1;
  bool text = false;
  bool header_crc = false;

  // Worker threads for compress(), compress_into() and the compressing
  // streams (not the compressor engine): 1, the default, compresses on the
  // calling thread; 0 takes as many as there are cores the process may run
  // on (its affinity mask); at most 256 are started.  The bytes are the
  // same for every count (see "Threads" in plim.hpp).  Levels 4-9 use them;
  // level 0 too in the one-call functions (its blocks are copied in
  // parallel) but not in a stream, where the copy waits for the writes
  // anyway; levels 1-3 always run on the calling thread: they skip strings
  // inside long matches, so their search depends on the parse itself and
  // cannot be shared out.
  unsigned threads = 1;

  plim::hooks hooks{};

  // Long work, watched and stopped: compress(), compress_into(),
  // compress_to() and the compressing streams report the bytes taken and
  // written to `progress`, and fail with errc::cancelled once `stop` says
  // so (see progress_callback and stop_signal).  With neither, nothing is
  // asked.  The bytes written before a stop are those of the whole
  // stream's start, and the stop comes within a piece of work.
  progress_callback progress{};
  stop_signal stop{};
  // Threads for the work on threads come from this pool instead of being
  // started for it (null: started by each call or stream, as above).
  // `threads` then counts the pool's threads to use, 0 meaning all of the
  // pool's: the work takes at most min(threads, pool size), and only those
  // free when it starts its workers, never waiting for one; when none is
  // free it runs on the calling thread.  The bytes are the same in every
  // case.  The pool must outlive the call or the stream.
  worker_pool* pool = nullptr;
};

// A gzip member's header, every field of it.  The views point into the
// reader that gave it, and last as long as its header() says.
struct gzip_header {
  std::string_view name;             // the stored file name (its first 4095 bytes), or empty
  std::uint32_t mtime = 0;           // seconds since 1970-01-01 UTC, 0 when not stored
  std::string_view comment;          // the stored comment (its first 4095 bytes), or empty
  std::span<const std::byte> extra;  // the extra field, whole, or empty
  std::uint8_t os = 255;             // the OS byte (255: unknown)
  std::uint8_t extra_flags = 0;      // the XFL byte, as stored
  bool text = false;                 // the text flag
  bool header_crc = false;           // the header carried its CRC, which matched
};

// What a reader calls with each gzip member's header as it meets it: a
// reference to a callable the caller keeps alive for the call or stream
// (a lambda, a function object: callback(const gzip_header&)), which
// must not throw.  The header's views last until the call returns.
class header_callback {
 public:
  header_callback() noexcept = default;
  template <class F>
  requires std::is_invocable_v<F&, const gzip_header&> &&
      (!std::is_same_v<std::remove_cv_t<F>, header_callback>)header_callback(F& callable) noexcept
      : call_([](void* c, const gzip_header& h) noexcept { (*static_cast<F*>(c))(h); }),
        context_(const_cast<void*>(static_cast<const void*>(&callable))) {}

  explicit operator bool() const noexcept { return call_ != nullptr; }
  void operator()(const gzip_header& header) const noexcept { call_(context_, header); }

 private:
  void (*call_)(void*, const gzip_header&) noexcept = nullptr;
  void* context_ = nullptr;
};

class gzip_index;

struct decompress_options {
  plim::format format = plim::format::automatic;
  int window_bits = 15;  // 8..15: the largest window accepted

  // Given to a wrapped stream whose header asks for a preset dictionary.
  // Copied by the engine.  Only with format wrapped or automatic: with raw
  // or gzip named, a dictionary is refused, stream_error ("a preset
  // dictionary needs the wrapped format"); with automatic, data that turns
  // out raw or gzip is decoded without it.
  std::span<const std::byte> dictionary{};

  // The most output the data may expand to; more is errc::buffer_error
  // ("output exceeds the limit"), found before the excess is produced, so a
  // small input cannot make a one-call decompress() exhaust memory.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();

  // Worker threads for decompress(), decompress_into() and the
  // decompressing streams (not the decompressor engine): 1, the default,
  // decodes on the calling thread; 0 takes as many as there are cores the
  // process may run on (its affinity mask); at most 256 are started.  One
  // stream is shared out over them whoever wrote it (see "Threads" in
  // plim.hpp), with the bytes, the checks and the failures of one thread.
  unsigned threads = 1;

  plim::hooks hooks{};

  // gzip only (plim_index.hpp).  index: the index of this data, which
  // must outlive the call or the stream: decoding on threads starts every
  // chunk at one of its points, and a decompressing stream seeks through
  // them.  record: an index that the decoding fills with its points
  // (emptied first, its spacing kept), complete once the data has ended;
  // the one-call functions, the streams and the engine fill it, on one
  // thread or many, at about 1 % of the time (data that turns out not to
  // be gzip is stream_error, "an index needs gzip data").
  const gzip_index* index = nullptr;
  gzip_index* record = nullptr;

  // gzip: called with each member's header once it has been read whole,
  // before any of that member's data comes out, by the one-call functions,
  // the streams and the decompressor engine.  Reading the headers of every
  // member keeps the decoding on the calling thread, whatever `threads`
  // says.
  header_callback on_header{};

  // The streams: end at the end of the first stream (for gzip, its first
  // member), for formats that embed DEFLATE data, and leave a std::istream
  // source just past its last byte.  The stream reads the source no
  // further than its buffer holds and puts back what it read past the end
  // (else seeks back), so any source whose buffer takes back the bytes it
  // just gave works, a pipe included; one that can do neither fails with
  // file_error ("cannot leave the source past the stream").  Decoding is
  // then on the calling thread.  total_in() is the stream's length.
  bool stop_at_end = false;

  // The one-call functions and the streams: data that is not compressed is
  // given as it is, as a decompressor does at a shell when forced: with
  // automatic, data that is neither gzip nor wrapped (as detect() tells
  // from its first two bytes; data under two bytes too); with gzip or
  // wrapped named, data that is not of that format.  No effect for raw.
  // The limit holds for it as for decoded data.
  bool pass_through = false;

  // As for compression: decompress(), decompress_into(), decompress_to()
  // and the decompressing streams report the compressed bytes taken and
  // the bytes given, and fail with errc::cancelled once `stop` says so.
  // With threads, what a worker has decoded counts once it is handed out.
  // A stream's figures go back with a seek backwards.
  progress_callback progress{};
  stop_signal stop{};
  // As for compression: threads for the decoding on threads come from this
  // pool, at most min(threads, pool size) of them (threads 0: the pool's
  // size), those free when the call or the stream starts, none waited for;
  // with none free it decodes on the calling thread, to the same bytes,
  // checks and failures.  The pool must outlive the call or the stream.
  worker_pool* pool = nullptr;
};

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// The failing statuses of plim.h, with their values, and cancelled.
enum class errc : int {
  need_dictionary = 2,  // a wrapped stream needs a preset dictionary none gave
  file_error = -1,      // reading or writing the underlying stream or file failed
  stream_error = -2,    // a bad option or argument, or a call the state forbids
  data_error = -3,      // corrupt or incomplete input
  memory_error = -4,    // an allocation hook returned null
  buffer_error = -5,    // output past decompress_options::limit or the caller's buffer
  version_error = -6,   // not produced by this interface; listed for completeness
  // C++ only, apart from the C statuses: the options' stop_signal stopped
  // the work.  Answers to std::errc::operation_canceled.
  cancelled = -100,
};

// The category of plim's codes: name() is "plim", message() the status's
// text from plim.h ("data error", "insufficient memory", ...).
PLIM_CXX_API const std::error_category& category() noexcept;

inline std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), category()};
}

// What every throwing function here throws.  what() begins with the
// engine's own text (e.g. "invalid distance too far back: data error").
class PLIM_CXX_API error : public std::system_error {
 public:
  error(std::error_code code, const char* message);
  error(std::error_code code, const std::string& message);
  error(const error&) = default;
  error& operator=(const error&) = default;
  ~error() override;
};

// The outcome of a std::nothrow overload: a value, or the error with the
// engine's text.  A result converts to true when it holds a value, and
// reads like a std::optional of it.
template <class T>
class result {
 public:
  result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}
  result(std::error_code code, const char* message) noexcept : error_(code), message_(message) {}

  explicit operator bool() const noexcept { return value_.has_value(); }
  bool has_value() const noexcept { return value_.has_value(); }
  bool ok() const noexcept { return value_.has_value(); }

  // Only when ok().
  T& value() & noexcept { return *value_; }
  const T& value() const& noexcept { return *value_; }
  T&& value() && noexcept { return std::move(*value_); }
  const T&& value() const&& noexcept { return std::move(*value_); }
  T& operator*() & noexcept { return *value_; }
  const T& operator*() const& noexcept { return *value_; }
  T&& operator*() && noexcept { return std::move(*value_); }
  const T&& operator*() const&& noexcept { return std::move(*value_); }
  T* operator->() noexcept { return &*value_; }
  const T* operator->() const noexcept { return &*value_; }

  // The value, else fallback converted to T: a copy of the value from an
  // lvalue result (which may throw what copying T throws), the value moved
  // out of an rvalue one.
  template <class U>
  T value_or(U&& fallback) const& {
    return value_.value_or(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return std::move(value_).value_or(std::forward<U>(fallback));
  }

  // Empty, and "", when ok().  The text is static: it outlives the result.
  std::error_code error() const noexcept { return error_; }
  const char* message() const noexcept { return message_; }

 private:
  std::optional<T> value_;
  std::error_code error_;
  const char* message_ = "";
};

// ---------------------------------------------------------------------------
// Bytes in
// ---------------------------------------------------------------------------

template <class T>
inline constexpr bool is_byte_v =
    std::is_same_v<T, std::byte> || std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
    std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>;

// A contiguous sized range of one-byte elements: std::span, std::string,
// std::string_view, std::vector and std::array of char, unsigned char or
// std::byte, built-in arrays of them...
template <class R>
concept byte_range =
    std::ranges::contiguous_range<const R&> && std::ranges::sized_range<const R&> &&
    is_byte_v<std::remove_cv_t<std::ranges::range_value_t<const R&>>>;

namespace detail {
// What a string literal is: an array of const char (or const char8_t).
template <class T>
inline constexpr bool is_literal_like_v = std::is_array_v<T> &&
                                          (std::is_same_v<std::remove_extent_t<T>, const char> ||
                                           std::is_same_v<std::remove_extent_t<T>, const char8_t>);
}  // namespace detail

// The bytes of a byte_range: all its elements, with one exception for
// string literals.  An array of const char or const char8_t, which is
// what a literal is, leaves out its last element when that is a zero, the
// terminator; every other array is all of its N bytes, zeros included.  So
// compress("text") takes 4 bytes; a char buffer[16] that fread() filled,
// its 16; char{'a', 'b', 0, 'c'}, its 4.  A const char* is a C string,
// taken up to its first zero (through std::string_view).
template <byte_range R>
std::span<const std::byte> as_byte_span(R&& range) noexcept {
  std::size_t size = std::ranges::size(range);
  if constexpr (detail::is_literal_like_v<std::remove_reference_t<R>>) {
    if (size != 0 && range[size - 1] == 0) --size;
  }
  return {reinterpret_cast<const std::byte*>(std::ranges::data(range)), size};
}

inline std::span<const std::byte> as_byte_span(std::string_view text) noexcept {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------
// One call per buffer
// ---------------------------------------------------------------------------

// The whole input as one stream in options.format (gzip by default), the
// bytes one FLUSH_FINISH call of the C engine writes (for gzip, between the
// same ten-byte header as gzopen() writes, when no name or time is given,
// and the trailer).  Throws plim::error: stream_error for bad options,
// memory_error.
PLIM_CXX_API std::vector<std::byte> compress(std::span<const std::byte> input,
                                             const compress_options& options = {});
[[nodiscard]] PLIM_CXX_API result<std::vector<std::byte>> compress(std::span<const std::byte> input,
                                                                   const compress_options& options,
                                                                   std::nothrow_t) noexcept;

// The data of a whole stream: for gzip all its members, concatenated.  The
// input must hold exactly that: missing bytes are data_error ("unexpected
// end of data"), and so are bytes after the end ("trailing data after the
// end of the stream").  Throws plim::error: data_error for corrupt,
// incomplete or mis-checked data, need_dictionary, buffer_error past
// options.limit, stream_error for bad options, memory_error.
//
// The size is not known beforehand (except from a gzip trailer), so the
// vector is reserved generously, for up to eight times the input, in
// address space: only what the output fills is ever written.  Its
// capacity ends at most half again its size: more spare room is given
// back, at the cost of a copy of the output, which decompress_into()
// never needs.
PLIM_CXX_API std::vector<std::byte> decompress(std::span<const std::byte> input,
                                               const decompress_options& options = {});
[[nodiscard]] PLIM_CXX_API result<std::vector<std::byte>> decompress(
    std::span<const std::byte> input, const decompress_options& options, std::nothrow_t) noexcept;

// The same into the caller's buffer, when the size is known or bounded:
// no allocation beyond the engine's, and no guessing of the size.  Return
// the bytes written; buffer_error ("the output does not fit") when output
// is too small for all of them.
PLIM_CXX_API std::size_t compress_into(std::span<const std::byte> input,
                                       std::span<std::byte> output,
                                       const compress_options& options = {});
[[nodiscard]] PLIM_CXX_API result<std::size_t> compress_into(std::span<const std::byte> input,
                                                             std::span<std::byte> output,
                                                             const compress_options& options,
                                                             std::nothrow_t) noexcept;
PLIM_CXX_API std::size_t decompress_into(std::span<const std::byte> input,
                                         std::span<std::byte> output,
                                         const decompress_options& options = {});
[[nodiscard]] PLIM_CXX_API result<std::size_t> decompress_into(std::span<const std::byte> input,
                                                               std::span<std::byte> output,
                                                               const decompress_options& options,
                                                               std::nothrow_t) noexcept;

// The most compress() and compress_into() write for size bytes of input
// with these options, on any number of threads: a buffer of this size is
// never too small.  A bound, not an estimate, derived from how the engine
// cuts and codes its blocks: at level 0 and the default window, 6 bytes
// per stored block of 32 KiB over the input; at levels 1-9 a little more
// (blocks are as long as the memory level's symbol buffer), and up to an
// eighth more where a block may outgrow the window (a small window, a
// large memory level).  Settings out of range (which the calls
// refuse) are taken as their nearest valid ones.  SIZE_MAX when the bound
// does not fit a size_t.
PLIM_CXX_API std::size_t compress_bound(std::size_t size,
                                        const compress_options& options = {}) noexcept;

// The format of data that starts with these bytes: gzip (1F 8B), wrapped (a
// valid RFC 1950 header), else raw.  automatic when fewer than two bytes
// are given.  A raw stream may, rarely, start like a wrapped one (a first
// stored block with unusual padding bits): name the format when it is known.
PLIM_CXX_API plim::format detect(std::span<const std::byte> prefix) noexcept;

// Running checksums over any length: start from the defaults and pass each
// result back in; pieces give the checksum of their concatenation.
PLIM_CXX_API std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc = 0) noexcept;
PLIM_CXX_API std::uint32_t adler32(std::span<const std::byte> bytes,
                                   std::uint32_t adler = 1) noexcept;

// "1.0.4": the version of the library linked, as plimVersion().
PLIM_CXX_API std::string_view version() noexcept;

// The same for strings, string literals and every other byte_range.
inline std::vector<std::byte> compress(std::string_view input,
                                       const compress_options& options = {}) {
  return compress(as_byte_span(input), options);
}
[[nodiscard]] inline result<std::vector<std::byte>> compress(std::string_view input,
                                                             const compress_options& options,
                                                             std::nothrow_t) noexcept {
  return compress(as_byte_span(input), options, std::nothrow);
}
template <byte_range R>
std::vector<std::byte> compress(R&& input, const compress_options& options = {}) {
  return compress(as_byte_span(input), options);
}
template <byte_range R>
[[nodiscard]] result<std::vector<std::byte>> compress(R&& input, const compress_options& options,
                                                      std::nothrow_t) noexcept {
  return compress(as_byte_span(input), options, std::nothrow);
}

inline std::vector<std::byte> decompress(std::string_view input,
                                         const decompress_options& options = {}) {
  return decompress(as_byte_span(input), options);
}
[[nodiscard]] inline result<std::vector<std::byte>> decompress(std::string_view input,
                                                               const decompress_options& options,
                                                               std::nothrow_t) noexcept {
  return decompress(as_byte_span(input), options, std::nothrow);
}
template <byte_range R>
std::vector<std::byte> decompress(R&& input, const decompress_options& options = {}) {
  return decompress(as_byte_span(input), options);
}
template <byte_range R>
[[nodiscard]] result<std::vector<std::byte>> decompress(R&& input,
                                                        const decompress_options& options,
                                                        std::nothrow_t) noexcept {
  return decompress(as_byte_span(input), options, std::nothrow);
}

template <byte_range R>
std::size_t compress_into(R&& input, std::span<std::byte> output,
                          const compress_options& options = {}) {
  return compress_into(as_byte_span(input), output, options);
}
template <byte_range R>
[[nodiscard]] result<std::size_t> compress_into(R&& input, std::span<std::byte> output,
                                                const compress_options& options,
                                                std::nothrow_t) noexcept {
  return compress_into(as_byte_span(input), output, options, std::nothrow);
}
template <byte_range R>
std::size_t decompress_into(R&& input, std::span<std::byte> output,
                            const decompress_options& options = {}) {
  return decompress_into(as_byte_span(input), output, options);
}
template <byte_range R>
[[nodiscard]] result<std::size_t> decompress_into(R&& input, std::span<std::byte> output,
                                                  const decompress_options& options,
                                                  std::nothrow_t) noexcept {
  return decompress_into(as_byte_span(input), output, options, std::nothrow);
}

template <byte_range R>
plim::format detect(R&& prefix) noexcept {
  return detect(as_byte_span(prefix));
}
template <byte_range R>
std::uint32_t crc32(R&& bytes, std::uint32_t crc = 0) noexcept {
  return crc32(as_byte_span(bytes), crc);
}
template <byte_range R>
std::uint32_t adler32(R&& bytes, std::uint32_t adler = 1) noexcept {
  return adler32(as_byte_span(bytes), adler);
}

// ---------------------------------------------------------------------------
// One call into the caller's container
// ---------------------------------------------------------------------------

// A container the one-call functions can fill: contiguous, of one-byte
// elements, resizable and with a capacity (std::string, std::vector of
// char, unsigned char or std::byte, std::basic_string<unsigned char>...).
template <class C>
concept byte_container = std::ranges::contiguous_range<C> && std::ranges::sized_range<C> &&
    is_byte_v<std::ranges::range_value_t<C>> && requires(C& c, std::size_t n) {
  c.resize(n);
  c.reserve(n);
  { c.capacity() } -> std::convertible_to<std::size_t>;
};

// The container behind the templates below, erased to the few calls the
// library makes as it fills it; each fails (false or null) when the
// container cannot grow.  compress_to() and decompress_to() fill any
// container described so, as compress() and decompress() below do.
struct byte_sink {
  void* target;
  std::byte* (*resize)(void* target, std::size_t size) noexcept;  // data(), or null
  bool (*reserve)(void* target, std::size_t capacity) noexcept;
  std::size_t (*capacity)(void* target) noexcept;
  void (*shrink)(void* target) noexcept;  // capacity down to the size, if it can
};

PLIM_CXX_API result<std::size_t> compress_to(std::span<const std::byte> input, byte_sink out,
                                             const compress_options& options,
                                             std::nothrow_t) noexcept;
PLIM_CXX_API result<std::size_t> decompress_to(std::span<const std::byte> input, byte_sink out,
                                               const decompress_options& options,
                                               std::nothrow_t) noexcept;
PLIM_CXX_API std::size_t compress_to(std::span<const std::byte> input, byte_sink out,
                                     const compress_options& options);
PLIM_CXX_API std::size_t decompress_to(std::span<const std::byte> input, byte_sink out,
                                       const decompress_options& options);

namespace detail {
template <byte_container C>
byte_sink sink_of(C& out) noexcept {
  byte_sink s;
  s.target = &out;
  s.resize = [](void* t, std::size_t n) noexcept -> std::byte* {
    C& c = *static_cast<C*>(t);
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    try {
      c.resize(n);
    } catch (...) {
      return nullptr;
    }
#else
    c.resize(n);
#endif
    return reinterpret_cast<std::byte*>(std::ranges::data(c));
  };
  s.reserve = [](void* t, std::size_t n) noexcept -> bool {
    C& c = *static_cast<C*>(t);
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    try {
      c.reserve(n);
    } catch (...) {
      return false;
    }
#else
    c.reserve(n);
#endif
    return true;
  };
  s.capacity = [](void* t) noexcept -> std::size_t {
    return static_cast<std::size_t>(static_cast<C*>(t)->capacity());
  };
  s.shrink = [](void* t) noexcept {
    if constexpr (requires(C & c) { c.shrink_to_fit(); }) {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
      try {
        static_cast<C*>(t)->shrink_to_fit();
      } catch (...) {
      }
#else
      static_cast<C*>(t)->shrink_to_fit();
#endif
    }
  };
  return s;
}

}  // namespace detail

// The same as compress() and decompress(), into out, whose contents the
// result replaces (its memory is reused when it has the room): sized as
// the vectors are, to at most half again the result, and left empty after
// a failure.  Return the size.  Throws what compress() and decompress()
// throw.
template <byte_range R, byte_container C>
std::size_t compress(R&& input, C& out, const compress_options& options = {}) {
  return compress_to(as_byte_span(input), detail::sink_of(out), options);
}
template <byte_range R, byte_container C>
[[nodiscard]] result<std::size_t> compress(R&& input, C& out, const compress_options& options,
                                           std::nothrow_t) noexcept {
  return compress_to(as_byte_span(input), detail::sink_of(out), options, std::nothrow);
}
template <byte_range R, byte_container C>
std::size_t decompress(R&& input, C& out, const decompress_options& options = {}) {
  return decompress_to(as_byte_span(input), detail::sink_of(out), options);
}
template <byte_range R, byte_container C>
[[nodiscard]] result<std::size_t> decompress(R&& input, C& out, const decompress_options& options,
                                             std::nothrow_t) noexcept {
  return decompress_to(as_byte_span(input), detail::sink_of(out), options, std::nothrow);
}

// The result as a container of the caller's type: plim::compress_as<std::string>(text).
template <byte_container C, byte_range R>
C compress_as(R&& input, const compress_options& options = {}) {
  C out;
  compress(input, out, options);
  return out;
}
template <byte_container C, byte_range R>
C decompress_as(R&& input, const decompress_options& options = {}) {
  C out;
  decompress(input, out, options);
  return out;
}

// ---------------------------------------------------------------------------
// Engines
// ---------------------------------------------------------------------------

// The state behind each object below, opaque.
namespace detail {
struct compressor_core;
struct decompressor_core;
struct decompressor_access;
}  // namespace detail

// What a step did: input bytes taken, output bytes written, and whether the
// stream is complete (every byte of it, trailer included, is out or in).
struct step_result {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;
};

// What a decompressor's sync() did: input bytes skipped, and whether a
// full-flush point was found (decoding goes on right after it).
struct sync_result {
  std::size_t consumed = 0;
  bool found = false;
};

// One compression stream.  Construct it with options, then call step()
// with flush::none while input keeps coming, then with flush::finish until
// it reports ended.  Output that does not fit waits inside: when a step
// fills the output span completely, call again (with the same flush) to
// collect the rest; a step that leaves output space has nothing more.  A
// step makes no progress only when it needs output space (or, for
// flush::none, input).
//
// Memory: all of it at construction, through options.hooks: about
// 2^(window_bits+2) + 2^(memory_level+8) + 7 * 2^(memory_level+6) bytes
// (304 KiB with the defaults), plus the dictionary's copy, the gzip
// header and a few hundred bytes; nothing later.
//
// Move-only.  A moved-from compressor holds nothing: it converts to false,
// and every operation on it fails with stream_error; assigning another to
// it makes it whole again.
class PLIM_CXX_API compressor {
 public:
  // Throws plim::error: stream_error for bad options, memory_error.
  explicit compressor(const compress_options& options = {});
  [[nodiscard]] static result<compressor> make(const compress_options& options,
                                               std::nothrow_t) noexcept;

  compressor(compressor&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  compressor& operator=(compressor&& other) noexcept;
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;
  ~compressor();

  explicit operator bool() const noexcept { return core_ != nullptr; }

  // Compresses from input into output as far as both allow.  After
  // flush::finish has been asked for, only flush::finish is allowed, and
  // once ended a step takes no more input (stream_error).
  step_result step(std::span<const std::byte> input, std::span<std::byte> output,
                   plim::flush mode = plim::flush::none);
  [[nodiscard]] result<step_result> step(std::span<const std::byte> input,
                                         std::span<std::byte> output, plim::flush mode,
                                         std::nothrow_t) noexcept;

  // Changes level and strategy for the input that follows.  When the new
  // level matches another way (levels 0, 1-3 and 4-9 each have their own),
  // the input given so far is first compressed with the old settings and
  // flushed as by flush::partial, at the start of the next step, into its
  // output.  Throws stream_error for a bad level or strategy.
  void params(int level, plim::strategy strategy);
  std::error_code params(int level, plim::strategy strategy, std::nothrow_t) noexcept;

  // Back to the state right after construction (the dictionary loaded
  // again, the current level and strategy kept), keeping the memory.
  void reset();
  std::error_code reset(std::nothrow_t) noexcept;

  // An independent compressor in exactly this state, with memory of its own
  // from the same hooks: both may go on, and give identical output for
  // identical input.
  compressor copy() const;
  [[nodiscard]] result<compressor> copy(std::nothrow_t) const noexcept;

  // Bytes taken and written since construction or reset, in full (the C
  // record's 32-bit totals wrap).
  std::uint64_t total_in() const noexcept;
  std::uint64_t total_out() const noexcept;

 private:
  explicit compressor(detail::compressor_core* core) noexcept : core_(core) {}
  detail::compressor_core* core_ = nullptr;
};

// One decompression stream.  Call step() until it reports ended, with more
// input whenever it consumed all it had and more output space whenever it
// filled all it had.  A step that makes no progress with input left and
// output space free does not happen; with all input given it means the data
// is incomplete.
//
// gzip: the stream is every member in turn.  ended is true whenever the
// input so far ends right after a complete member; a further step with
// more input goes on into the next member (anything else than a member
// there is data_error).  raw and wrapped: once ended, a step consumes
// nothing more (what follows is not part of the stream): the last byte
// consumed is the stream's last, whatever the spans, and total_in() its
// length.
//
// After a failure, total_in() and total_out() include what the failing
// step took and gave.
//
// A wrapped stream that needs a preset dictionary is given
// options.dictionary, or the one of set_dictionary(): the step that reads
// the request stops after it, and the next step gives the dictionary or,
// without one, fails with need_dictionary, having consumed nothing;
// dictionary_id() tells which is wanted: call set_dictionary() and step()
// again.  Any other failure is final until
// reset() or, within the DEFLATE data, sync().  The output of the failing
// step is unspecified.
//
// Memory: about 2^window_bits bytes and a few hundred at construction (for
// automatic, once the format is detected, and 4 KiB more for a gzip file
// name), then while decoding a few KiB per Huffman-coded block, all
// through options.hooks.
class PLIM_CXX_API decompressor {
 public:
  explicit decompressor(const decompress_options& options = {});
  [[nodiscard]] static result<decompressor> make(const decompress_options& options,
                                                 std::nothrow_t) noexcept;

  decompressor(decompressor&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  decompressor& operator=(decompressor&& other) noexcept;
  decompressor(const decompressor&) = delete;
  decompressor& operator=(const decompressor&) = delete;
  ~decompressor();

  explicit operator bool() const noexcept { return core_ != nullptr; }

  step_result step(std::span<const std::byte> input, std::span<std::byte> output);
  [[nodiscard]] result<step_result> step(std::span<const std::byte> input,
                                         std::span<std::byte> output, std::nothrow_t) noexcept;

  // Skips input up to and including the next full-flush point (00 00 FF FF,
  // as flush::full writes) and resumes decoding after it, typically after a
  // data_error; a marker split over calls is found.  found is false when
  // the input ran out first (all of it skipped: call again with more).  The
  // check value restarts there, so a wrapped or gzip stream then ends with
  // "incorrect data check".  data_error outside the DEFLATE data (a header
  // or trailer failed), stream_error before the format is known.
  sync_result sync(std::span<const std::byte> input);
  [[nodiscard]] result<sync_result> sync(std::span<const std::byte> input, std::nothrow_t) noexcept;

  // Replaces the dictionary given to a stream that asks for one; when the
  // stream is waiting for it, it is tried at once (data_error if it does
  // not match; the stream keeps waiting).
  void set_dictionary(std::span<const std::byte> dictionary);
  std::error_code set_dictionary(std::span<const std::byte> dictionary, std::nothrow_t) noexcept;

  // Back to the state right after construction, keeping the memory (with
  // format::automatic the next stream is detected anew).
  void reset();
  std::error_code reset(std::nothrow_t) noexcept;

  // The format being decoded: options.format, or what automatic detected
  // (automatic until two bytes were seen).
  plim::format detected_format() const noexcept;

  // The Adler-32 identifier of the dictionary the stream asks for, 0 when
  // none was asked for.
  std::uint32_t dictionary_id() const noexcept;

  // gzip: the header of the member being read, or of the last one read.
  // The name stays valid until the next step, reset or destruction.
  gzip_header header() const noexcept;

  std::uint64_t total_in() const noexcept;
  std::uint64_t total_out() const noexcept;

 private:
  friend struct detail::decompressor_access;
  explicit decompressor(detail::decompressor_core* core) noexcept : core_(core) {}
  detail::decompressor_core* core_ = nullptr;
};

PLIM_CXX_ABI_END
}  // namespace plim

template <>
struct std::is_error_code_enum<plim::errc> : std::true_type {};

#endif  // C++20
#endif  // PLIM_BUFFERS_HPP
