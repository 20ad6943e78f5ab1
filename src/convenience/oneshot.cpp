// One-shot buffers: a whole RFC 1950 stream compressed or decompressed in
// one call, on a stream record of the call's own with the default hooks.
//
// Both run the engine once with FLUSH_FINISH: the caller gave all input and
// all output space up front, so anything short of STATUS_STREAM_END means
// the result did not fit (or, decompressing, the input did not hold a whole
// stream), and the destination length is written back only on success.
#include <cstdint>

#include "plim.h"

namespace {

StreamRecord oneShotRecord(unsigned char* destination, std::uint32_t capacity,
                           const unsigned char* source, std::uint32_t source_length) {
  StreamRecord stream{};
  stream.in_next = source;
  stream.in_left = source_length;
  stream.out_next = destination;
  stream.out_left = capacity;
  return stream;
}

}  // namespace

extern "C" int ravo_compress(unsigned char* destination, uint32_t* destination_length,
                             const unsigned char* source, uint32_t source_length) noexcept {
  if (destination_length == nullptr) return STATUS_STREAM_ERROR;
  StreamRecord stream = oneShotRecord(destination, *destination_length, source, source_length);
  int status = deflateInit_(&stream, LEVEL_DEFAULT, VERSION_STRING, STREAM_RECORD_SIZE);
  if (status != STATUS_OK) return status;
  status = deflate(&stream, FLUSH_FINISH);
  if (status != STATUS_STREAM_END) {
    deflateEnd(&stream);
    return status == STATUS_OK ? STATUS_BUFFER_ERROR : status;
  }
  *destination_length = stream.out_total;
  return deflateEnd(&stream);
}

extern "C" int ravo_uncompress(unsigned char* destination, uint32_t* destination_length,
                               const unsigned char* source, uint32_t source_length) noexcept {
  if (destination_length == nullptr) return STATUS_STREAM_ERROR;
  StreamRecord stream = oneShotRecord(destination, *destination_length, source, source_length);
  int status = inflateInit_(&stream, VERSION_STRING, STREAM_RECORD_SIZE);
  if (status != STATUS_OK) return status;
  status = inflate(&stream, FLUSH_FINISH);
  if (status != STATUS_STREAM_END) {
    inflateEnd(&stream);
    return status == STATUS_OK ? STATUS_BUFFER_ERROR : status;
  }
  *destination_length = stream.out_total;
  return inflateEnd(&stream);
}
