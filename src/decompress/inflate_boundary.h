// Stopping a decompressor at a block boundary, for the index of seek
// points (src/cxx/index_core.h): a position in the data from which a
// decoder can start with nothing but the history before it.  The caller
// lets inflate run freely until it nears a point, arms the stop, and
// inflate then returns at every block header it reaches, before reading
// it, until disarmed: decoding between points pays nothing, and a point
// costs a few early returns and updates of the window.
#pragma once

#include <cstdint>

#include "plim.h"

namespace plim {

// Where a decompressor stands at a block boundary.
struct InflateBoundary {
  // The unused high bits of the last input byte consumed (count 0..7):
  // the next block starts with them, count bits before the input's next
  // byte.
  std::uint32_t bits = 0;
  std::uint32_t count = 0;
  // Bytes decoded before the boundary that inflate has not delivered yet
  // (the output was full).
  std::uint32_t pending = 0;
};

// Arms the stop: from now on inflate returns at every block header it
// reaches, until disarmed.  True, filling *at, when stream (raw data, in
// its blocks) stands at a boundary not yet reported: that header is then
// read by the next call, which stops at the one after.  Does nothing
// outside the blocks (a header, a trailer, the end).
bool inflateBoundaryArm(StreamRecord* stream, InflateBoundary* at) noexcept;

// After an inflate call: whether it returned at a boundary (filling *at).
bool inflateBoundaryStopped(StreamRecord* stream, InflateBoundary* at) noexcept;

// Lets inflate run through block headers again.
void inflateBoundaryDisarm(StreamRecord* stream) noexcept;

}  // namespace plim
