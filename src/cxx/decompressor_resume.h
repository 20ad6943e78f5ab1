// A decompressor set down in the middle of a stream, as if it had decoded
// everything before: for the parallel decoder, which hands the rest of a
// stream to one engine when it turns out damaged, so that what follows
// (the bytes, the failure and its text) is exactly what one engine
// decoding it from the start gives.
#pragma once

#include <cstdint>
#include <span>

#include "common/outcome.h"
#include "plim.hpp"

namespace plim {

// Whether data beginning with prefix is given as it is under
// options.pass_through (which this does not look at).  complete: the
// prefix is all the data; otherwise a prefix of one byte is judged by
// whether it may begin a compressed stream.
// gzip: the decompressor ends after one member, consuming nothing more, as
// it does after raw or wrapped data.
void decompressorOneMember(decompressor& d) noexcept;

bool decompressPassesThrough(std::span<const std::byte> prefix, const decompress_options& options,
                             bool complete) noexcept;

struct DecompressorResume {
  format active = format::raw;  // raw, wrapped or gzip: the stream's
  // gzip: the next input byte starts a member header (a later member's).
  bool member_header = false;
  // Otherwise a block boundary: the last byte's unused bits, and the
  // history the data before left (see inflateResumeAt).
  std::uint32_t bits = 0;
  std::uint32_t count = 0;
  const unsigned char* history = nullptr;
  std::uint32_t history_length = 0;
  std::uint32_t check = 0;        // wrapped: Adler-32 so far; gzip: the member's CRC-32
  bool unchecked = false;         // gzip: check not known, the member's trailer goes unchecked
  std::uint32_t member_size = 0;  // gzip: the member's data so far, modulo 2^32
  bool later_member = false;      // gzip: a member has ended before
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
};

// Whether options are valid for decompression.
Outcome decompressOptionsCheck(const decompress_options& options) noexcept;

// d: fresh from options naming r.active (not automatic), never stepped.
Outcome decompressorResume(decompressor& d, const DecompressorResume& r) noexcept;

class IndexRecorder;

// Ends the recording of options.record, if any: what it holds stays.
void decompressorStopRecording(decompressor& d) noexcept;

// Tells the boundaries and the output of d to another decoder's recorder
// (which takes the input and the end itself), from now on.
void decompressorRecordWith(decompressor& d, IndexRecorder* recorder) noexcept;

// gzip: how many bytes of a later member's magic number d has taken, when
// it stands within them (0 elsewhere).  Where the input ends there, those
// bytes are no member: what follows the last one.
unsigned decompressorMagicTaken(const decompressor& d) noexcept;

}  // namespace plim
