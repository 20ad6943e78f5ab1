// NOT BUILT YET: placeholders for the decompressor's exports, so that the
// library's export list is complete.  Each refuses with STATUS_STREAM_ERROR
// until the decompressor lands and this file is removed.
#include "frame/frame.h"
#include "plim.h"

extern "C" {

// The inits pass the version gate first, as the real ones will.
int inflateInit2_(StreamRecord* stream, int, const char* version, int record_size) noexcept {
  const int status = plim::initGate(stream, version, record_size);
  return status != STATUS_OK ? status : STATUS_STREAM_ERROR;
}
int inflateInit_(StreamRecord* stream, const char* version, int record_size) noexcept {
  return inflateInit2_(stream, 15, version, record_size);
}
int inflate(StreamRecord*, int) noexcept {
  return STATUS_STREAM_ERROR;
}
int inflateReset(StreamRecord*) noexcept {
  return STATUS_STREAM_ERROR;
}
int inflateEnd(StreamRecord*) noexcept {
  return STATUS_STREAM_ERROR;
}
int inflateSetDictionary(StreamRecord*, const unsigned char*, uint32_t) noexcept {
  return STATUS_STREAM_ERROR;
}
int inflateSync(StreamRecord*) noexcept {
  return STATUS_STREAM_ERROR;
}

}  // extern "C"
