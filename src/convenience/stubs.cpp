// NOT BUILT YET: placeholders for the one-shot and gzip file exports, so
// that the library's export list is complete.  Each refuses (an error status
// or a null handle) until the convenience layer lands and this file is
// removed.
#include "plim.h"

extern "C" {

int ravo_compress(unsigned char*, uint32_t*, const unsigned char*, uint32_t) noexcept {
  return STATUS_STREAM_ERROR;
}
int ravo_uncompress(unsigned char*, uint32_t*, const unsigned char*, uint32_t) noexcept {
  return STATUS_STREAM_ERROR;
}
CompressedFile* gzopen(const char*, const char*) noexcept {
  return nullptr;
}
CompressedFile* gzdopen(int, const char*) noexcept {
  return nullptr;
}
int gzread(CompressedFile*, void*, uint32_t) noexcept {
  return STATUS_STREAM_ERROR;
}
int gzwrite(CompressedFile*, const void*, uint32_t) noexcept {
  return STATUS_STREAM_ERROR;
}
int gzflush(CompressedFile*, int) noexcept {
  return STATUS_STREAM_ERROR;
}
int gzclose(CompressedFile*) noexcept {
  return STATUS_STREAM_ERROR;
}
const char* gzerror(CompressedFile*, int* status) noexcept {
  if (status != nullptr) *status = STATUS_STREAM_ERROR;
  return "stream error";
}

}  // extern "C"
