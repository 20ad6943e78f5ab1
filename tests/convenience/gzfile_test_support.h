// gzip member builders and a whole-handle reader for the file-layer tests.
#pragma once

#include <cstdint>

#include "plim.h"
#include "test_support.h"

namespace plim_test {

// Raw DEFLATE data of data, from the project's compressor.
Bytes rawDeflate(const Bytes& data, int level = 6);

// The little-endian trailer of a member holding data.
Bytes gzipTrailer(const Bytes& data);

// A whole member: the ten-byte header this library writes (or the given
// one), the raw data and the trailer.
Bytes gzipMember(const Bytes& data, const Bytes& header = {});

// Reads a handle to its end with reads of the given size; status is the
// last gzread result (0 at a clean end, -1 after an error).
Bytes gzReadAll(CompressedFile* file, std::uint32_t chunk, int* last = nullptr);

}  // namespace plim_test
