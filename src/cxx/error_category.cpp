// plim's error category and exception.
//
// The category's codes are the statuses of plim.h, so a code's message is
// the status text the C interface has for it, and cancelled, which only
// this side reports.  The memory, argument and file failures, damaged data
// and a cancellation also answer to the portable conditions, so that code
// which knows nothing of plim can still tell them apart.
#include <string>

#include "common/outcome.h"
#include "frame/frame.h"
#include "plim.h"
#include "plim.hpp"

namespace plim {

namespace {

class PlimCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "plim"; }

  std::string message(int code) const override {
    if (code == STATUS_OK) return "no error";
    if (code == static_cast<int>(errc::cancelled)) return TEXT_CANCELLED;
    const char* text = statusText(code);
    return *text != '\0' ? text : "unknown plim status " + std::to_string(code);
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case STATUS_MEMORY_ERROR:
        return std::errc::not_enough_memory;
      case STATUS_STREAM_ERROR:
        return std::errc::invalid_argument;
      case STATUS_FILE_ERROR:
        return std::errc::io_error;
      case STATUS_DATA_ERROR:
        return std::errc::bad_message;
      case static_cast<int>(errc::cancelled):
        return std::errc::operation_canceled;
      default:
        return {code, *this};
    }
  }
};

static_assert(static_cast<int>(errc::need_dictionary) == STATUS_NEED_DICTIONARY);
static_assert(static_cast<int>(errc::file_error) == STATUS_FILE_ERROR);
static_assert(static_cast<int>(errc::stream_error) == STATUS_STREAM_ERROR);
static_assert(static_cast<int>(errc::data_error) == STATUS_DATA_ERROR);
static_assert(static_cast<int>(errc::memory_error) == STATUS_MEMORY_ERROR);
static_assert(static_cast<int>(errc::buffer_error) == STATUS_BUFFER_ERROR);
static_assert(static_cast<int>(errc::version_error) == STATUS_VERSION_ERROR);

}  // namespace

PLIM_CXX_ABI_BEGIN
const std::error_category& category() noexcept {
  static const PlimCategory instance;
  return instance;
}
PLIM_CXX_ABI_END

error::error(std::error_code code, const char* message)
    : std::system_error(code, message != nullptr ? message : "") {}

error::error(std::error_code code, const std::string& message) : std::system_error(code, message) {}

// Out of line, so that the vtable and type information live in the library.
error::~error() = default;

}  // namespace plim
