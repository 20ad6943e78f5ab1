// A reader of gzip members that shares no code with the library: the
// member format and the CRC-32 are checked here from their definitions, and
// the DEFLATE data goes through the compressor tests' own reader.
#pragma once

#include <string>

#include "test_support.h"

namespace plim_test {

// The data of the single gzip member that file holds, exactly, with a
// failure recorded (naming what) when anything about it is wrong.
Bytes readGzipMember(const Bytes& file, const std::string& what);

}  // namespace plim_test
