// The gzip member format as the command writes and reads it, over the
// library's raw deflate and inflate.
//
// The command frames members itself, for two reasons.  Writing, it stores
// what a user of a gzip tool expects in the header: the original name and
// time (unless told not to), the extra flags of the level and this
// system's code.  Reading, it must stop exactly where the last member ends:
// whatever follows was never compressed and is never delivered, so the
// reader tells the caller what it found there instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "parallel/parallel_inflate.h"
#include "plim.h"
#include "plim.hpp"
#include "plim_index.hpp"

namespace plim_cli {

// Takes each piece of output; reports its own failure and returns false.
using Sink = std::function<bool(const unsigned char* data, std::size_t n)>;

// The header fields the command writes, and those it uses when reading.
struct MemberHeader {
  std::uint32_t mtime = 0;          // seconds since 1970; 0 when none is stored
  std::optional<std::string> name;  // the original file name (FNAME), if stored
  unsigned char extra_flags = 0;    // XFL
  unsigned char os = 0;             // OS
};

// The OS code of RFC 1952 for the system the command runs on.
#if defined(__unix__) || defined(__APPLE__)
constexpr unsigned char OS_THIS_SYSTEM = 3;  // Unix
#elif defined(_WIN32)
constexpr unsigned char OS_THIS_SYSTEM = 11;  // NTFS
#else
constexpr unsigned char OS_THIS_SYSTEM = 255;  // unknown
#endif

// XFL for a level: 2 for the slowest, best level, 4 for the fastest, 0 else.
unsigned char extraFlagsForLevel(int level);

// Compresses members, one at a time, on `threads` workers (levels 4-9; the
// bytes do not depend on the count, and equal what the library's one call
// writes for the same data).  For each member: begin(), then either the
// whole input at once with writeWhole(), or write() in pieces and
// finish().  The header goes out with the first output.
//
// A writer is meant to be kept for member after member: the engine of
// writeWhole() stays set up between members, so that many small files cost
// one engine, not one each.
class MemberWriter {
 public:
  MemberWriter();
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;
  ~MemberWriter();

  void begin(int level, const MemberHeader& header, unsigned threads = 1);
  // Each false after a fault, with the reason in error; error stays empty
  // when the sink failed (it reported its own failure).
  bool write(const unsigned char* data, std::size_t n, const Sink& sink, std::string& error);
  // The rest of the compressed data, then the trailer.
  bool finish(const Sink& sink, std::string& error);
  // The whole member for input that is all here, in one call of the
  // engine, handed to the sink in one piece.  At most WHOLE_MAX bytes.
  bool writeWhole(const unsigned char* data, std::size_t n, const Sink& sink, std::string& error);

  static constexpr std::size_t WHOLE_MAX = 256 * 1024;

 private:
  class SinkBuffer;
  bool start(const Sink& sink, std::string& error);
  bool failed(std::string& error);
  void dropStream();

  int level_ = 6;
  unsigned threads_ = 1;
  std::vector<unsigned char> header_;  // encoded, until it has been sent
  std::unique_ptr<SinkBuffer> to_sink_;
  std::unique_ptr<std::ostream> to_sink_stream_;
  std::unique_ptr<plim::compress_ostream> deflating_;
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;  // modulo 2^32, as the trailer holds it

  // writeWhole()'s engine, kept from member to member, and its output.
  StreamRecord whole_{};
  int whole_level_ = -1;  // the level it was set up for; -1: none
  std::vector<unsigned char> whole_out_;
};

// What follows the last member.
enum class Trailing {
  none,   // the input ends with a member
  zeros,  // only zero bytes, as archivers pad with: ignored silently
  data,   // anything else: ignored, with a warning
};

// Reads the members of a gzip input from a descriptor and decompresses
// them.  One reader serves input after input (each from start()), with the
// same buffers and engine.
class MemberReader {
 public:
  MemberReader();
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;
  ~MemberReader();

  // Reads the first member's header from fd, a new input.  False, with the
  // reason in error, when the input is empty, not gzip, or its header is
  // bad; notGzip() then tells whether it was the first two.
  bool start(int fd, std::string& error);
  bool notGzip() const { return not_gzip_; }

  // After a start() that found no gzip data: the input as it is, from its
  // first byte to its end, to sink.  False on a fault, as run().
  bool copy(const Sink& sink, std::string& error);
  const MemberHeader& header() const { return first_; }

  // Decompresses every member, each piece to sink, and checks every
  // header and trailer.  False on a fault, with the reason in error; error
  // stays empty when the sink failed (it reported its own failure).  With
  // more than one thread the data is decoded on that many workers, to the
  // same bytes, checks and failures, starting each chunk at a point of
  // index when one is given (the input's own).
  bool run(const Sink& sink, std::string& error, unsigned threads = 1,
           const plim::gzip_index* index = nullptr);

  Trailing trailing() const { return trailing_; }
  // Input bytes taken so far: headers, compressed data, trailers.
  std::uint64_t consumed() const;
  // Input bytes read from the descriptor, some perhaps not yet taken.
  std::uint64_t readTotal() const { return read_total_; }
  std::uint64_t produced() const { return produced_; }
  std::uint32_t crc() const { return total_crc_; }  // CRC-32 of all the output

 private:
  // Refills the buffer once it is used up; false at the end of the input
  // or after a read error (read_errno_).
  bool fill();
  // The next input byte, or -1 where fill() fails.
  int nextByte();
  // The reason the input stopped: the read error, or its premature end.
  std::string endText() const;
  bool readHeader(MemberHeader& header, std::string& error);
  bool inflateMember(const Sink& sink, std::string& error);
  // run() on threads: the whole input, from its first byte (still in the
  // buffer), goes to the parallel decoder.
  bool runOnThreads(unsigned threads, const Sink& sink, std::string& error,
                    const plim::gzip_index* index);
  // After a member: true when another one follows (its magic consumed).
  bool anotherMember();

  int fd_ = -1;
  bool not_gzip_ = false;
  unsigned char lead_[2] = {0, 0};  // what start() took of a new input
  unsigned lead_count_ = 0;
  std::vector<unsigned char> in_;
  std::size_t at_ = 0, end_ = 0;
  bool ended_ = false;
  int read_errno_ = 0;
  std::uint64_t read_total_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t total_crc_ = 0;
  Trailing trailing_ = Trailing::none;
  MemberHeader first_;
  StreamRecord stream_{};
  bool inflating_ = false;
  std::vector<unsigned char> out_;
  // On threads: the engine while it runs, and what it consumed.
  const plim::ParallelInflate* engine_ = nullptr;
  std::optional<std::uint64_t> consumed_;
};

}  // namespace plim_cli
