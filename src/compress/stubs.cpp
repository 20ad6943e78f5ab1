// NOT BUILT YET: placeholders for the compressor's exports, so that the
// library's export list is complete.  Each refuses with STATUS_STREAM_ERROR
// until the compressor lands and this file is removed.
#include "frame/frame.h"
#include "plim.h"

extern "C" {

// The inits pass the version gate first, as the real ones will.
int deflateInit2_(StreamRecord* stream, int, int, int, int, int, const char* version,
                  int record_size) noexcept {
  const int status = plim::initGate(stream, version, record_size);
  return status != STATUS_OK ? status : STATUS_STREAM_ERROR;
}
int deflateInit_(StreamRecord* stream, int level, const char* version, int record_size) noexcept {
  return deflateInit2_(stream, level, METHOD_DEFLATED, 15, 8, STRATEGY_DEFAULT, version,
                       record_size);
}
int deflate(StreamRecord*, int) noexcept {
  return STATUS_STREAM_ERROR;
}
int deflateReset(StreamRecord*) noexcept {
  return STATUS_STREAM_ERROR;
}
int deflateParams(StreamRecord*, int, int) noexcept {
  return STATUS_STREAM_ERROR;
}
int deflateSetDictionary(StreamRecord*, const unsigned char*, uint32_t) noexcept {
  return STATUS_STREAM_ERROR;
}
int deflateEnd(StreamRecord*) noexcept {
  return STATUS_STREAM_ERROR;
}
int deflateCopy(StreamRecord*, const StreamRecord*) noexcept {
  return STATUS_STREAM_ERROR;
}

}  // extern "C"
