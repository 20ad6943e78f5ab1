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

// The header fields of a member that may also carry its file's name.
struct GzipHeaderFields {
  unsigned flags = 0;
  std::uint32_t mtime = 0;
  unsigned extra_flags = 0;
  unsigned os = 0;
  std::string name;  // empty when none is stored
};

// As above, but the header may store a name (and no other optional field);
// its fields go to header.
Bytes readGzipMember(const Bytes& file, const std::string& what, GzipHeaderFields& header);

}  // namespace plim_test
