// How the C++ side reports failures inside the library: an Outcome (a code
// of plim::errc and a static text) from every operation that may fail, the
// texts of the failures this side finds itself, and the conversions to the
// two faces of the interface, the plim::error exception and the result of
// a std::nothrow overload.
#pragma once

#include <new>

#include "plim.hpp"

namespace plim {

struct Outcome {
  errc code{};                    // 0: no failure
  const char* message = nullptr;  // static text; null exactly when code is 0

  bool failed() const noexcept { return message != nullptr; }
};

inline constexpr Outcome OUTCOME_OK{};

inline Outcome outcomeOf(errc code, const char* message) noexcept {
  return {code, message};
}

// Texts of the failures found on this side of the engines.
inline constexpr const char* TEXT_TRUNCATED = "unexpected end of data";
inline constexpr const char* TEXT_TRAILING = "trailing data after the end of the stream";
inline constexpr const char* TEXT_LIMIT = "output exceeds the limit";
inline constexpr const char* TEXT_NO_ROOM = "the output does not fit";
inline constexpr const char* TEXT_NOT_GZIP = "not in gzip format";
inline constexpr const char* TEXT_GZIP_METHOD = "unknown compression method";
inline constexpr const char* TEXT_GZIP_FLAGS = "unknown header flags set";
inline constexpr const char* TEXT_HEADER_CHECK = "incorrect header check";
inline constexpr const char* TEXT_DATA_CHECK = "incorrect data check";
inline constexpr const char* TEXT_LENGTH_CHECK = "incorrect length check";
inline constexpr const char* TEXT_DICTIONARY_MISMATCH = "dictionary does not match";
inline constexpr const char* TEXT_NEED_DICTIONARY = "need dictionary";
inline constexpr const char* TEXT_MOVED_FROM = "the object was moved from";
inline constexpr const char* TEXT_ENDED = "input after the end of the stream";
inline constexpr const char* TEXT_NO_PROGRESS = "the engine made no progress";
inline constexpr const char* TEXT_MEMORY = "insufficient memory";
inline constexpr const char* TEXT_CANCELLED = "operation cancelled";
inline constexpr const char* TEXT_WRITE = "cannot write the compressed stream";
inline constexpr const char* TEXT_READ = "cannot read the compressed stream";
inline constexpr const char* TEXT_CLOSE = "cannot close the file";
inline constexpr const char* TEXT_CLOSED = "the stream is closed";
inline constexpr const char* TEXT_NOTHING_TO_PUT_BACK = "nothing to put back";
inline constexpr const char* TEXT_PUT_BACK_DIFFERENT = "cannot put back a different byte";

[[noreturn]] void outcomeThrow(const Outcome& outcome);

inline void outcomeCheck(const Outcome& outcome) {
  if (outcome.failed()) outcomeThrow(outcome);
}

template <class T>
result<T> outcomeResult(const Outcome& outcome) noexcept {
  return result<T>(make_error_code(outcome.code), outcome.message);
}

inline std::error_code outcomeCode(const Outcome& outcome) noexcept {
  return outcome.failed() ? make_error_code(outcome.code) : std::error_code{};
}

}  // namespace plim
