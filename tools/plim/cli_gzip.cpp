/*
 * Writes and reads gzip members, with all output going through a caller's sink whose false return
 * stops the work. On the writing side, begin() prepares a header, then either writeWhole() emits
 * the member in one go or write() calls followed by finish() stream it. On the reading side,
 * start() takes the magic and the first header, after which run() decodes member after member, or
 * copy() passes the input through unchanged. The reader's steps share one input buffer, in which
 * at_ and end_ bound the bytes not yet used, so each step picks up exactly where the last one
 * stopped.
 */
#include "cli_gzip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli_io.h"
#include "cxx/index_core.h"

namespace plim_cli {

namespace {

// Bytes per read, and per piece of output: large enough that system calls
// cost nothing next to the codec, small enough to keep progress lively.
constexpr std::size_t CHUNK = 256 * 1024;

// RFC 1952 header flags.
constexpr unsigned FLAG_HCRC = 0x02;
constexpr unsigned FLAG_EXTRA = 0x04;
constexpr unsigned FLAG_NAME = 0x08;
constexpr unsigned FLAG_COMMENT = 0x10;
constexpr unsigned FLAG_RESERVED = 0xe0;

// A stored name longer than any path is no name a file could take; the
// rest of it is skipped.
constexpr std::size_t NAME_MAX_KEPT = 4096;

// Appends the least significant byte first whatever the host's byte order: 0x12345678 goes out as
// 78 56 34 12.
void putLittle32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint32_t crcOf(std::uint32_t crc, const unsigned char* data, std::size_t n) {
  // The checksum takes 32-bit lengths; pieces here are far smaller, but a
  // caller's buffer need not be.
  while (n > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(n, 1u << 30));
    crc = crc32(crc, data, piece);
    data += piece;
    n -= piece;
  }
  return crc;
}

}  // namespace

// These are the values RFC 1952 gives the extra flags byte: 2 for the strongest compression, 4 for
// the fastest, and 0 where neither applies.
unsigned char extraFlagsForLevel(int level) {
  if (level == 9) return 2;
  if (level == 1) return 4;
  return 0;
}

// ---------------------------------------------------------------------------
// Writing

// The compressing stream writes its raw data here, straight to the sink.
class MemberWriter::SinkBuffer : public std::streambuf {
 public:
  explicit SinkBuffer(Sink sink) : sink_(std::move(sink)) {}
  bool failed() const { return failed_; }
  // Sets the same flag as a failed sink, so later writes are refused without the sink being
  // called.
  void abandon() { failed_ = true; }

 protected:
  // All or nothing, and a failure sticks: returning 0 makes the stream above go bad, and the sink
  // is not tried again.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failed_ || !sink_(reinterpret_cast<const unsigned char*>(s), static_cast<std::size_t>(n))) {
      failed_ = true;
      return 0;
    }
    return n;
  }
  // No put area is ever set up, so single characters land here and go out as one-byte writes. An
  // eof argument carries no character and counts as success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
  }

 private:
  Sink sink_;
  bool failed_ = false;
};

MemberWriter::MemberWriter() = default;

MemberWriter::~MemberWriter() {
  dropStream();
  // A level of -1 or below means whole_ holds no codec state, so there is nothing to release.
  if (whole_level_ >= 0) deflateEnd(&whole_);
}

void MemberWriter::dropStream() {
  // An unfinished member stays unfinished: nothing more reaches the sink
  // (the output is removed anyway, and standard output gets no ending that
  // would make part of the data look whole).
  if (to_sink_ != nullptr) to_sink_->abandon();
  // Torn down from user to used: the compressing stream writes to the ostream, which points at the
  // buffer, so anything flushed during destruction still finds both alive.
  deflating_.reset();
  to_sink_stream_.reset();
  to_sink_.reset();
}

// Must be called before each member, since both ways of writing use up header_ and a finished
// stream stays in place until it is dropped here. Nothing reaches the sink yet.
void MemberWriter::begin(int level, const MemberHeader& header, unsigned threads) {
  dropStream();
  level_ = level;
  threads_ = threads;
  crc_ = 0;
  size_ = 0;
  // The fixed part of the header is ten bytes: two of magic, method, flags, four of time, extra
  // flags and system. The name flag must agree with whether a name is appended below, or a reader
  // would take the name for compressed data.
  header_ = {0x1f, 0x8b, METHOD_DEFLATED, static_cast<unsigned char>(header.name ? FLAG_NAME : 0)};
  putLittle32(header_, header.mtime);
  header_.push_back(header.extra_flags);
  header_.push_back(header.os);
  if (header.name) {
    header_.insert(header_.end(), header.name->begin(), header.name->end());
    header_.push_back(0);
  }
}

// Builds header, compressed data and trailer in one buffer and calls the sink once. The length
// must fit in 32 bits, because the codec is given all the input in a single 32-bit count.
bool MemberWriter::writeWhole(const unsigned char* data, std::size_t n, const Sink& sink,
                              std::string& error) {
  // The codec state is kept between members and only reset while the level stays the same.
  // whole_level_ is set to -1 before a new set-up, so if that fails the destructor releases
  // nothing and the next call starts afresh.
  if (whole_level_ != level_) {
    if (whole_level_ >= 0) deflateEnd(&whole_);
    whole_ = StreamRecord{};
    whole_level_ = -1;
    // The negative window size asks for raw deflate with a 32 KiB window; the gzip header and
    // trailer are added by this method.
    if (deflateInit2(&whole_, level_, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT) != STATUS_OK) {
      error = "out of memory";
      return false;
    }
    whole_level_ = level_;
  } else if (deflateReset(&whole_) != STATUS_OK) {
    error = "compression failed";
    return false;
  }
  const auto size = static_cast<std::uint32_t>(n);
  const std::size_t head = header_.size();
  // Room for all but the most incompressible data; that gets more as it
  // needs it (the bytes do not depend on the room).
  if (whole_out_.size() < head + n + n / 8 + 1024) whole_out_.resize(head + n + n / 8 + 1024);
  std::memcpy(whole_out_.data(), header_.data(), head);
  whole_.in_next = data;
  whole_.in_left = size;
  for (;;) {
    // Worked out again each round, because growing the buffer may move it. out_total says how far
    // the earlier rounds got, so compression resumes right behind their output.
    const std::size_t at = head + whole_.out_total;
    whole_.out_next = whole_out_.data() + at;
    // Eight bytes are always held back, so the trailer fits without another check.
    whole_.out_left = static_cast<std::uint32_t>(whole_out_.size() - 8 - at);
    const int status = deflate(&whole_, FLUSH_FINISH);
    if (status == STATUS_STREAM_END) break;
    // With all input given and a finish requested, stopping short of the end is only legitimate
    // when the output room has run out. Room left over therefore means a real failure.
    if (whole_.out_left != 0 || (status != STATUS_OK && status != STATUS_BUFFER_ERROR)) {
      error = "compression failed";
      return false;
    }
    whole_out_.resize(whole_out_.size() * 2);
  }
  std::size_t length = head + whole_.out_total;
  crc_ = crcOf(0, data, n);
  size_ = size;
  for (const std::uint32_t word : {crc_, size_}) {
    for (int i = 0; i < 4; ++i) whole_out_[length++] = static_cast<unsigned char>(word >> (8 * i));
  }
  header_.clear();
  return sink(whole_out_.data(), length);
}

// The header, then the compressing stream over the sink.
bool MemberWriter::start(const Sink& sink, std::string& error) {
  // The sink of the first call is copied into the stream and receives all compressed data of the
  // member, while finish() sends the trailer to the sink it is given. Callers should pass the same
  // one throughout.
  if (deflating_ != nullptr) return true;
  if (!sink(header_.data(), header_.size())) return false;
  header_.clear();
  try {
    to_sink_ = std::make_unique<SinkBuffer>(sink);
    to_sink_stream_ = std::make_unique<std::ostream>(to_sink_.get());
    plim::compress_options options;
    // Raw, because the header has just gone out and finish() appends the trailer.
    options.format = plim::format::raw;
    options.level = level_;
    options.threads = threads_;
    deflating_ = std::make_unique<plim::compress_ostream>(*to_sink_stream_, options, CHUNK);
  } catch (const plim::error& e) {
    error = e.what();
    return false;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
  return true;
}

// Returns false in every case, so callers can return its result directly. The error text is left
// alone when the sink was the cause.
bool MemberWriter::failed(std::string& error) {
  // A failing sink has reported itself.
  if (!to_sink_->failed()) {
    const std::error_code code = deflating_->error();
    error = code ? code.message() : "compression failed";
  }
  return false;
}

bool MemberWriter::write(const unsigned char* data, std::size_t n, const Sink& sink,
                         std::string& error) {
  if (!start(sink, error)) return false;
  crc_ = crcOf(crc_, data, n);
  // Counts uncompressed bytes modulo 2^32, as the gzip trailer wants: 5 GiB of data is recorded as
  // 1 GiB.
  size_ += static_cast<std::uint32_t>(n);
  deflating_->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!*deflating_) return failed(error);
  return true;
}

bool MemberWriter::finish(const Sink& sink, std::string& error) {
  // With no write() before it, this still sends the header, so empty input becomes a complete
  // member with zero checksum and length.
  if (!start(sink, error)) return false;
  try {
    // Closing pushes out the last compressed bytes, so it has to come before the trailer.
    deflating_->close();
  } catch (...) {
    return failed(error);
  }
  std::vector<unsigned char> trailer;
  putLittle32(trailer, crc_);
  putLittle32(trailer, size_);
  return sink(trailer.data(), trailer.size());
}

// ---------------------------------------------------------------------------
// Reading

MemberReader::MemberReader() : in_(CHUNK), out_(CHUNK) {}

MemberReader::~MemberReader() {
  if (inflating_) inflateEnd(&stream_);
}

// Overwrites the buffer from its start, so call it only when at_ has reached end_. The end of
// input and a read error are both final; only read_errno_ tells them apart.
bool MemberReader::fill() {
  if (ended_) return false;
  const ssize_t n = readSome(fd_, in_.data(), in_.size());
  if (n <= 0) {
    if (n < 0) read_errno_ = errno;
    ended_ = true;
    return false;
  }
  at_ = 0;
  end_ = static_cast<std::size_t>(n);
  read_total_ += static_cast<std::uint64_t>(n);
  return true;
}

int MemberReader::nextByte() {
  if (at_ == end_ && !fill()) return -1;
  return in_[at_++];
}

std::string MemberReader::endText() const {
  return read_errno_ != 0 ? std::strerror(read_errno_) : "unexpected end of file";
}

// While the parallel decoder runs, its own progress counts; after it, the figure saved from it.
// Otherwise it is what was read less what is still buffered: 262144 read with 1000 unused gives
// 261144.
std::uint64_t MemberReader::consumed() const {
  if (engine_ != nullptr) return plim::inflateStatus(*engine_).progress;
  if (consumed_) return *consumed_;
  return read_total_ - (end_ - at_);
}

// Resets all per-file state, so one reader can serve several inputs in turn; the inflate state is
// kept for reuse. not_gzip_ is set only for a wrong or incomplete magic, not for a read error or a
// bad header after it.
bool MemberReader::start(int fd, std::string& error) {
  fd_ = fd;
  consumed_.reset();
  at_ = end_ = 0;
  ended_ = false;
  read_errno_ = 0;
  read_total_ = produced_ = 0;
  total_crc_ = 0;
  trailing_ = Trailing::none;
  first_ = MemberHeader{};
  not_gzip_ = false;
  lead_count_ = 0;
  for (const int magic : {0x1f, 0x8b}) {
    const int b = nextByte();
    if (b < 0) {
      if (read_errno_ != 0) {
        error = endText();
        return false;
      }
      // Too short for gzip data, down to nothing at all.
      not_gzip_ = true;
      error = lead_count_ == 0 ? "unexpected end of file" : "not in gzip format";
      return false;
    }
    // Kept because these bytes are already taken from the buffer, and copy() must give them out
    // again. For input "Hi", 'H' is stored here and copy() continues from 'i'.
    lead_[lead_count_++] = static_cast<unsigned char>(b);
    if (b != magic) {
      not_gzip_ = true;
      error = "not in gzip format";
      return false;
    }
  }
  return readHeader(first_, error);
}

bool MemberReader::copy(const Sink& sink, std::string& error) {
  if (lead_count_ != 0 && !sink(lead_, lead_count_)) return false;
  lead_count_ = 0;
  for (;;) {
    if (at_ < end_) {
      if (!sink(in_.data() + at_, end_ - at_)) return false;
      at_ = end_;
    }
    if (!fill()) break;
  }
  if (read_errno_ != 0) {
    error = endText();
    return false;
  }
  return true;
}

// Reads a header from its method byte on (the magic is already taken).
bool MemberReader::readHeader(MemberHeader& header, std::string& error) {
  static constexpr unsigned char MAGIC[2] = {0x1f, 0x8b};
  // The header's checksum covers it from the very first byte, so it starts with the two magic
  // bytes already taken by the caller.
  std::uint32_t header_crc = crc32(0, MAGIC, 2);
  bool cut = false;
  // Each header byte, also into the header's own CRC.
  auto take = [&]() -> unsigned {
    const int b = nextByte();
    if (b < 0) {
      cut = true;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(b);
    header_crc = crc32(header_crc, &byte, 1);
    return byte;
  };
  auto takeLittle = [&](int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= take() << (8 * i);
    return value;
  };
  // A zero-terminated field, kept (up to a bound) when wanted.
  auto takeText = [&](std::string* kept) {
    for (;;) {
      const unsigned c = take();
      if (cut || c == 0) return;
      if (kept != nullptr && kept->size() < NAME_MAX_KEPT) kept->push_back(static_cast<char>(c));
    }
  };

  const unsigned method = take();
  const unsigned flags = take();
  if (cut) {
    error = endText();
    return false;
  }
  if (method != METHOD_DEFLATED) {
    error = "unknown compression method";
    return false;
  }
  if ((flags & FLAG_RESERVED) != 0) {
    error = "unknown header flags set";
    return false;
  }
  header = MemberHeader{};
  header.mtime = takeLittle(4);
  header.extra_flags = static_cast<unsigned char>(take());
  header.os = static_cast<unsigned char>(take());
  if ((flags & FLAG_EXTRA) != 0) {
    // The cut test ends the loop at the end of input instead of counting down up to 65535 missing
    // bytes.
    for (std::uint32_t length = takeLittle(2); length > 0 && !cut; --length) take();
  }
  if ((flags & FLAG_NAME) != 0) {
    // Set even before any character is read, so a stored empty name stays distinct from no name.
    header.name.emplace();
    takeText(&*header.name);
  }
  if ((flags & FLAG_COMMENT) != 0) takeText(nullptr);
  if ((flags & FLAG_HCRC) != 0) {
    // Must be saved before the stored value is read, since taking those two bytes also changes
    // header_crc. Only the low 16 bits are stored in a header.
    const std::uint32_t expected = header_crc & 0xffff;
    if (takeLittle(2) != expected && !cut) {
      error = "incorrect header check";
      return false;
    }
  }
  if (cut) {
    error = endText();
    return false;
  }
  return true;
}

// Decodes one member's raw deflate data and then checks its trailer. Output goes to the sink as it
// is produced, so a failed check is reported after the data has been passed on.
bool MemberReader::inflateMember(const Sink& sink, std::string& error) {
  const int ready = inflating_ ? inflateReset(&stream_) : inflateInit2(&stream_, -15);
  if (ready != STATUS_OK) {
    error = "out of memory";
    return false;
  }
  inflating_ = true;
  // These two cover this member alone, for its trailer; total_crc_ and produced_ run on across all
  // members.
  std::uint32_t crc = 0, size = 0;
  for (;;) {
    if (at_ == end_ && !fill()) {
      error = endText();
      return false;
    }
    stream_.in_next = in_.data() + at_;
    stream_.in_left = static_cast<std::uint32_t>(end_ - at_);
    stream_.out_next = out_.data();
    stream_.out_left = static_cast<std::uint32_t>(out_.size());
    const int status = inflate(&stream_, FLUSH_NONE);
    // Whatever inflate left unused stays in the buffer. With end_ at 1000 and 20 bytes left, at_
    // becomes 980: the trailer takes 980 to 987 and the next member may begin at 988.
    at_ = end_ - stream_.in_left;
    const std::size_t n = out_.size() - stream_.out_left;
    if (n > 0) {
      crc = crcOf(crc, out_.data(), n);
      total_crc_ = crcOf(total_crc_, out_.data(), n);
      size += static_cast<std::uint32_t>(n);
      produced_ += n;
      if (!sink(out_.data(), n)) {
        // An empty error tells the caller that the sink has already reported the problem.
        error.clear();
        return false;
      }
    }
    if (status == STATUS_STREAM_END) break;
    if (status == STATUS_MEMORY_ERROR) {
      error = "out of memory";
      return false;
    }
    // Lack of input shows as a buffer error: the loop reads more.  Any
    // other failure is in the data.
    if (status != STATUS_OK && !(status == STATUS_BUFFER_ERROR && at_ == end_)) {
      error = stream_.message != nullptr ? stream_.message : "invalid compressed data";
      return false;
    }
  }
  std::uint32_t trailer[2] = {0, 0};
  for (int i = 0; i < 8; ++i) {
    // Taken byte by byte because the trailer may be split between two reads.
    const int b = nextByte();
    if (b < 0) {
      error = endText();
      return false;
    }
    trailer[i / 4] |= static_cast<std::uint32_t>(b) << (8 * (i % 4));
  }
  if (trailer[0] != crc) {
    error = "incorrect data check";
    return false;
  }
  if (trailer[1] != size) {
    error = "incorrect length check";
    return false;
  }
  return true;
}

// On true the magic has been consumed, which is where readHeader() expects to begin. False covers
// a read error too, so the caller must look at read_errno_ afterwards.
bool MemberReader::anotherMember() {
  const int b = nextByte();
  if (b < 0) return false;
  if (b == 0x1f) {
    if (nextByte() == 0x8b) return true;
    trailing_ = Trailing::data;
    return false;
  }
  if (b != 0) {
    trailing_ = Trailing::data;
    return false;
  }
  // Zeros to the end are padding; the first other byte makes it data, and
  // nothing after that needs reading.
  do {
    if (std::any_of(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                    in_.begin() + static_cast<std::ptrdiff_t>(end_),
                    [](unsigned char c) { return c != 0; })) {
      trailing_ = Trailing::data;
      return false;
    }
    at_ = end_;
  } while (fill());
  trailing_ = Trailing::zeros;
  return false;
}

namespace {

// Thrown through the parallel decoder when the sink fails (it has said
// why itself).
struct SinkFailed {};

// Adapts the decoder's function-and-context callback to a Sink. The context must be the address of
// a Sink that outlives the decoding.
void toSink(void* context, const unsigned char* bytes, std::size_t size) {
  if (!(*static_cast<const Sink*>(context))(bytes, size)) throw SinkFailed{};
}

// The command's words for the decoder's failures, where they differ.
std::string failureText(const char* message) {
  // Gives truncated input the same wording here as endText() gives it in the single-threaded path.
  if (std::strcmp(message, "unexpected end of data") == 0) return "unexpected end of file";
  return message;
}

}  // namespace

// Hands the decoder the entire input, so headers, member boundaries and trailers are its work, and
// the member loop in run() is bypassed.
bool MemberReader::runOnThreads(unsigned threads, const Sink& sink, std::string& error,
                                const plim::gzip_index* index) {
  plim::InflateSettings settings;
  settings.format = plim::format::gzip;
  settings.threads = threads;
  settings.stop_at_trailing = true;
  if (index != nullptr) settings.index = plim::detail::index_access::core(*index);
  plim::ParallelInflate* engine = nullptr;
  bool ok = false;
  try {
    engine = plim::inflateCreate(settings, {toSink, const_cast<Sink*>(&sink)});
    engine_ = engine;
    // The input from its first byte: the header read so far is part of it.
    plim::inflateWrite(*engine, in_.data(), end_);
    for (;;) {
      // Reads directly rather than through fill(), so the running total is kept by hand below.
      const ssize_t n = readSome(fd_, in_.data(), in_.size());
      if (n < 0) {
        read_errno_ = errno;
        error = endText();
        break;
      }
      if (n == 0) {
        plim::inflateFinish(*engine);
        ok = true;
        break;
      }
      read_total_ += static_cast<std::uint64_t>(n);
      plim::inflateWrite(*engine, in_.data(), static_cast<std::size_t>(n));
    }
  } catch (const SinkFailed&) {
    error.clear();
  } catch (const plim::InflateFailure& f) {
    error = failureText(f.outcome.message);
  } catch (const plim::error& e) {
    error = e.code() == plim::errc::memory_error ? "out of memory" : e.what();
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  // Cleared before the engine is destroyed, so that consumed() cannot reach it afterwards and uses
  // the figure saved below.
  engine_ = nullptr;
  if (engine != nullptr) {
    const plim::InflateStatus status = plim::inflateStatus(*engine);
    consumed_ = ok ? status.consumed : status.progress;
    produced_ = status.total_out;
    total_crc_ = status.crc;
    trailing_ = status.trailing == plim::InflateTrailing::data    ? Trailing::data
                : status.trailing == plim::InflateTrailing::zeros ? Trailing::zeros
                                                                  : Trailing::none;
    plim::inflateDestroy(engine);
  }
  // The buffer now holds bytes the decoder has already seen; emptying it and marking the end keeps
  // later reads from using them again.
  at_ = end_ = 0;
  ended_ = true;
  return ok;
}

bool MemberReader::run(const Sink& sink, std::string& error, unsigned threads,
                       const plim::gzip_index* index) {
  // The parallel decoder takes the input from its first byte, which the
  // buffer still holds when the first header came in one read.
  if (threads > 1 && read_total_ == end_) return runOnThreads(threads, sink, error, index);
  MemberHeader header;
  for (bool first = true;; first = false) {
    // start() has already read the first header. Later ones go into a local, so first_ keeps
    // describing the first member.
    if (!first && !readHeader(header, error)) return false;
    if (!inflateMember(sink, error)) return false;
    if (!anotherMember()) break;
  }
  if (read_errno_ != 0) {
    error = endText();
    return false;
  }
  return true;
}

}  // namespace plim_cli
