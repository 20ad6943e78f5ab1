// plim_streams.hpp -- plim's compressing and decompressing streams.
//
// compress_ostream and decompress_istream, and their stream buffers, over
// any other standard stream or a file path (see "Streams" in plim.hpp,
// which includes this header).
#ifndef PLIM_STREAMS_HPP
#define PLIM_STREAMS_HPP

#if __cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#error "plim_streams.hpp needs C++20 or later (std::span, concepts): compile with -std=c++20"
#else

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <streambuf>
#include <system_error>

#include "plim_buffers.hpp"

namespace plim {
PLIM_CXX_ABI_BEGIN

namespace detail {
struct compress_streambuf_core;
struct decompress_streambuf_core;
}  // namespace detail

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------
//
// compress_ostream writes what it is given, compressed, to another
// std::ostream or to a file; decompress_istream reads decompressed data
// from another std::istream or a file.  compress_ostream collects what is
// written in a buffer of buffer_size bytes (64 KiB by default, any size
// down to 1); decompress_istream has one such buffer each way.  Large
// writes and reads go past them, straight between the caller's bytes and
// the engine.
//
// Failures are plim::error exceptions thrown from the stream buffer, which
// the std::ostream and std::istream functions catch: the stream gets
// badbit, and the exception goes on to the caller only when
// exceptions(std::ios::badbit) is set.  error() and message() tell what it
// was.  Code that reads the stream buffer directly
// (std::istreambuf_iterator) gets the exception itself.  Once failed, a
// stream stays failed, and every way to badbit passes through a failure
// kept so: writing after close() ("the stream is closed") or after
// flush::finish, and a put-back that cannot be made.
//
// Putting back.  A decompressing stream takes back the last byte it gave
// (unget(), or putback() of that byte) wherever its buffers stand, as
// std::filebuf does, and more while its buffer still holds them; beyond
// that, or with a different byte, putting back fails the stream with
// stream_error ("nothing to put back", "cannot put back a different
// byte").
//
// Seeking.  tellg() is the offset of the next byte in the decompressed
// data, and seekg() goes to any offset within it, in the input's own
// terms: from a gzip stream with decompress_options::index (the index of
// this data, which must outlive the stream, checked against the source
// the first time it is used: data_error for another file's) from the
// last point before the offset, so that the source must be seekable (a
// file, or a std::istream whose seekg works; the data may start anywhere
// in it); without one, forward by decoding up to the offset, back from
// the start of the data, or from the last point decompress_options::record
// holds so far when it is recording.  (A seek back ends the recording: the
// index is complete only if the decoding had reached the end before.)
// std::ios::end is the end of the data, known only from an index.  A seek
// that cannot be made (a source that cannot seek, an offset past the end
// of the data) returns -1, so seekg() sets failbit and the stream stays
// where it was, or at the end; one that meets damaged data fails the
// stream as a read would.  After a seek, decoding goes on on the calling
// thread, whatever `threads` says.
//
// Reading never takes damage for a clean end: data that stops inside a
// stream, a bad check value or length in a trailer, and bytes after the end
// that are not another gzip member are errors, so a read loop that ends
// with eof() and not bad() has every byte of a whole, verified stream.  The
// source is read to its end.
//
// A compressing stream's bytes are those of compress() with the same
// options over all that was written (until an explicit flush), whatever
// the sizes of the writes and of the buffer: it holds back input until
// its engine's window can be refilled whole, as in one call.  Its memory:
// the compressor's, the two buffers, and up to 4 window sizes and 68 KiB
// (at level 0, 450 KiB more) of input and output waiting; with threads,
// see "Threads" in plim.hpp.
//
// The flush() of std::ostream (and std::endl) hands what has been
// compressed so far to the destination and flushes it, but does not force
// the engine: output stays as compact as without it.  flush(plim::flush)
// forces it, e.g. flush::sync to make everything written so far decodable
// at the other end.

class PLIM_CXX_API compress_streambuf : public std::streambuf {
 public:
  static constexpr std::size_t default_buffer_size = 64 * 1024;

  // Writes to sink, which must outlive this buffer.
  explicit compress_streambuf(std::ostream& sink, const compress_options& options = {},
                              std::size_t buffer_size = default_buffer_size);
  // Creates or truncates the file at path.  Throws plim::error with the
  // system's errno code when it cannot be opened.
  explicit compress_streambuf(const std::filesystem::path& path,
                              const compress_options& options = {},
                              std::size_t buffer_size = default_buffer_size);
  // Closes the stream when close() was not called, ignoring any failure --
  // unless the buffer is destroyed by an exception unwinding the stack: then
  // the stream is left unfinished (so that reading it reports the damage)
  // instead of being made to look complete.
  ~compress_streambuf() override;

  compress_streambuf(const compress_streambuf&) = delete;
  compress_streambuf& operator=(const compress_streambuf&) = delete;
  // Moves take the stream, its buffer and its state, leaving a buffer that
  // holds nothing: every write to it fails with stream_error.  Assigning
  // first ends this buffer's own stream as the destructor does.
  compress_streambuf(compress_streambuf&& other) noexcept;
  compress_streambuf& operator=(compress_streambuf&& other) noexcept;

  // Drops the stream without ending it: what has been handed to the
  // destination stays there, the rest is discarded, no last block or
  // trailer is written, and a file opened by path is closed.  The threads
  // and the engine's memory are given back at once; later writes fail
  // ("the stream is closed"), and the destructor writes nothing.
  void abandon() noexcept;

  // Compresses everything written so far with the given flush and hands it
  // to the destination.  flush::finish ends the stream (no more writes).
  void flush(plim::flush mode);

  // Finishes the stream (last block, trailer), flushes the destination and
  // closes the file opened by path.  Throws plim::error when any of it
  // failed, or when the stream failed before: the data is then not all
  // there.  Later calls do nothing.
  void close();
  bool is_open() const noexcept;

  // What made the stream fail, or an empty code; and its text, or "" (a
  // plim::error's what(): the engine's text, then the code's, e.g. "cannot
  // write the compressed stream: file error"; or the what() of what the
  // destination threw).  The text lives as long as the buffer.
  std::error_code error() const noexcept;
  const char* message() const noexcept;

  std::uint64_t total_in() const noexcept;   // bytes written to the stream
  std::uint64_t total_out() const noexcept;  // compressed bytes handed on

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;

 private:
  detail::compress_streambuf_core* core_ = nullptr;
};

class PLIM_CXX_API decompress_streambuf : public std::streambuf {
 public:
  static constexpr std::size_t default_buffer_size = 64 * 1024;

  // Reads from source, which must outlive this buffer.
  explicit decompress_streambuf(std::istream& source, const decompress_options& options = {},
                                std::size_t buffer_size = default_buffer_size);
  // Reads the file at path; throws plim::error with the system's errno code
  // when it cannot be opened.
  explicit decompress_streambuf(const std::filesystem::path& path,
                                const decompress_options& options = {},
                                std::size_t buffer_size = default_buffer_size);
  ~decompress_streambuf() override;

  decompress_streambuf(const decompress_streambuf&) = delete;
  decompress_streambuf& operator=(const decompress_streambuf&) = delete;
  // As compress_streambuf's: a moved-from buffer fails every read.
  decompress_streambuf(decompress_streambuf&& other) noexcept;
  decompress_streambuf& operator=(decompress_streambuf&& other) noexcept;

  // gzip: the header of the member being read (see decompressor::header).
  gzip_header header() const noexcept;

  // As compress_streambuf's (e.g. "invalid block type: data error").
  std::error_code error() const noexcept;
  const char* message() const noexcept;

  std::uint64_t total_in() const noexcept;   // compressed bytes consumed
  std::uint64_t total_out() const noexcept;  // bytes decompressed

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  int_type pbackfail(int_type c) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which = std::ios_base::in) override;

 private:
  detail::decompress_streambuf_core* core_ = nullptr;
};

class PLIM_CXX_API compress_ostream : public std::ostream {
 public:
  explicit compress_ostream(std::ostream& sink, const compress_options& options = {},
                            std::size_t buffer_size = compress_streambuf::default_buffer_size);
  explicit compress_ostream(const std::filesystem::path& path, const compress_options& options = {},
                            std::size_t buffer_size = compress_streambuf::default_buffer_size);
  ~compress_ostream() override;

  // Moves take the buffer (see compress_streambuf) and the stream's state.
  compress_ostream(compress_ostream&& other) noexcept;
  compress_ostream& operator=(compress_ostream&& other) noexcept;

  using std::ostream::flush;
  // As compress_streambuf::flush; a failure sets badbit and is rethrown.
  compress_ostream& flush(plim::flush mode);

  // As compress_streambuf::close; a failure sets badbit (without throwing
  // for it) and the plim::error is thrown.
  void close();
  // As compress_streambuf::abandon.
  void abandon() noexcept { buf_.abandon(); }

  std::error_code error() const noexcept { return buf_.error(); }
  const char* message() const noexcept { return buf_.message(); }
  compress_streambuf* rdbuf() const noexcept { return const_cast<compress_streambuf*>(&buf_); }

 private:
  compress_streambuf buf_;
};

class PLIM_CXX_API decompress_istream : public std::istream {
 public:
  explicit decompress_istream(std::istream& source, const decompress_options& options = {},
                              std::size_t buffer_size = decompress_streambuf::default_buffer_size);
  explicit decompress_istream(const std::filesystem::path& path,
                              const decompress_options& options = {},
                              std::size_t buffer_size = decompress_streambuf::default_buffer_size);
  ~decompress_istream() override;

  decompress_istream(decompress_istream&& other) noexcept;
  decompress_istream& operator=(decompress_istream&& other) noexcept;

  gzip_header header() const noexcept { return buf_.header(); }
  std::error_code error() const noexcept { return buf_.error(); }
  const char* message() const noexcept { return buf_.message(); }
  decompress_streambuf* rdbuf() const noexcept { return const_cast<decompress_streambuf*>(&buf_); }

 private:
  decompress_streambuf buf_;
};

PLIM_CXX_ABI_END
}  // namespace plim

#endif  // C++20
#endif  // PLIM_STREAMS_HPP
