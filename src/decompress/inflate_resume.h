// Starting a decompressor in the middle of a stream: at a block boundary,
// with the history that the data before it left, as if everything before
// had been decoded and delivered.  For the parallel decoder, whose threads
// find where the stream stands at such a boundary and hand the rest of
// the stream to one engine when a stream turns out damaged (which then
// reports what decoding it from the start reports).
#pragma once

#include <cstdint>

#include "plim.h"

namespace plim {

// stream: a decompressor fresh from inflateInit2_ or inflateReset.  From
// now on it decodes block data from a block header (a wrapped stream
// skips its header: the trailer still ends it).  bits: the unused high
// bits of the last input byte before in_next (count 0..7), which the next
// block starts with.  history: the last history_length bytes decoded
// before the boundary (at most the window's size are kept), which matches
// may reach.  check: a wrapped stream's Adler-32 of all the data before
// the boundary.  STATUS_OK, or STATUS_STREAM_ERROR for a stream in
// another state or a count above 7.
int inflateResumeAt(StreamRecord* stream, std::uint32_t bits, std::uint32_t count,
                    const unsigned char* history, std::uint32_t history_length,
                    std::uint32_t check) noexcept;

}  // namespace plim
