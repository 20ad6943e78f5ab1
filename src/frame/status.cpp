// Status texts.  The compressor stores these very pointers in message, and
// gzerror falls back on them, so each text exists once.
#include "frame/frame.h"

namespace plim {

const char* const statusMessages[STATUS_MESSAGE_COUNT] = {
    "need dictionary",       // STATUS_NEED_DICTIONARY
    "stream end",            // STATUS_STREAM_END
    "",                      // STATUS_OK
    "file error",            // STATUS_FILE_ERROR
    "stream error",          // STATUS_STREAM_ERROR
    "data error",            // STATUS_DATA_ERROR
    "insufficient memory",   // STATUS_MEMORY_ERROR
    "buffer error",          // STATUS_BUFFER_ERROR
    "incompatible version",  // STATUS_VERSION_ERROR
    "",
};

const char* statusText(int status) noexcept {
  const int index = 2 - status;
  if (index < 0 || index >= STATUS_MESSAGE_COUNT) return statusMessages[STATUS_MESSAGE_COUNT - 1];
  return statusMessages[index];
}

}  // namespace plim
