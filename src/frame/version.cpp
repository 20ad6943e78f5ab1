// The version text and the gate every init function passes first.
//
// The gate protects the caller's record: a program compiled against another
// major version, or with another record layout, would have the library write
// fields where the caller has none.  So nothing of the record is touched
// until both the version's first character and the record size match, and
// that test comes before the test for a null record.
#include "frame/frame.h"

namespace plim {

int initGate(StreamRecord* stream, const char* version, int record_size) noexcept {
  if (version == nullptr || version[0] != VERSION_STRING[0] || record_size != STREAM_RECORD_SIZE) {
    return STATUS_VERSION_ERROR;
  }
  if (stream == nullptr) return STATUS_STREAM_ERROR;
  stream->message = nullptr;
  if (stream->alloc_hook == nullptr) {
    stream->alloc_hook = defaultAlloc;
    stream->hook_context = nullptr;
  }
  if (stream->free_hook == nullptr) stream->free_hook = defaultFree;
  return STATUS_OK;
}

}  // namespace plim

extern "C" const char* plimVersion(void) noexcept {
  return VERSION_STRING;
}
