// plim.hpp -- the C++ interface of plim, a lossless compression library.
//
// The same engines as plim.h, for C++20: DEFLATE data (RFC 1951) raw, in the
// RFC 1950 stream format ("wrapped") or as gzip members (RFC 1952), in
// memory or through the standard streams.  Link the CMake target plim::cxx
// (or plim::cxx_static) of find_package(plim REQUIRED COMPONENTS cxx), or
// `pkg-config --cflags --libs plimcxx` (plimcxx-static for the archive).
//
// Two lighter headers hold its parts: plim_buffers.hpp everything but the
// streams (settings, errors, one call, engines), which is enough for most
// uses and compiles in a fraction of the time, having no <filesystem> and
// no iostreams; plim_streams.hpp the streams.  This header includes both.
//
// Three ways in, from the simplest:
//
//   1. One call per buffer: compress() and decompress() take any contiguous
//      range of bytes and return a std::vector<std::byte>; compress_into()
//      and decompress_into() fill the caller's buffer instead.
//   2. Engines: compressor and decompressor, move-only owners of one stream
//      each, whose step() takes what input and fills what output it can and
//      resumes there on the next call, with spans as small as one byte.
//   3. Streams: compress_ostream and decompress_istream, a std::ostream and
//      a std::istream over any other stream or a file path.
//
// Errors.  Every failure is a plim::error, a std::system_error whose code()
// belongs to plim::category() (plim::errc values, one per status of plim.h)
// and whose what() carries the engine's text, "invalid block type" and the
// like.  The codes compare equal to the portable conditions where one fits:
// errc::memory_error == std::errc::not_enough_memory, errc::stream_error ==
// std::errc::invalid_argument, errc::file_error == std::errc::io_error,
// errc::data_error == std::errc::bad_message, errc::cancelled ==
// std::errc::operation_canceled.  A file that cannot be
// opened, read, written or closed gives a plim::error whose code() is the
// system's errno value (e.g. std::errc::no_such_file_or_directory, or
// std::errc::no_space_on_device for a full disk); another stream that
// fails, errc::file_error.
//
// Without exceptions.  The one-call functions and every engine operation
// have an overload taking std::nothrow that reports failures in a result or
// a std::error_code instead, and nothing in this header throws, so code
// built with -fno-exceptions uses those.  The streams report failures by
// exceptions, which the standard streams turn into badbit (see below).
//
// Memory.  The engines, the streams and their buffers obtain their memory
// through the hooks of their options (the C allocator by default) and give
// it all back when destroyed; only the vectors the one-call functions
// return, and the texts of exceptions, come from the standard allocator.
//
// Threads.  Separate objects are independent; one object is used by one
// thread at a time.  Only the one-call functions and the streams start
// threads.  Compressing: compress(), compress_into() and the compressing
// streams, only when their options' `threads` asks for
// more than one at levels 4-9 (or level 0 in one call), and the input is
// large enough to share out: workers that live as long as the call or the
// stream and are stopped and joined before it returns or is destroyed,
// failures included.  A stream starts them once about 330 KiB have been
// written to it; a stream that ends before then is compressed on the
// calling thread, with the memory of one engine.  The bytes never depend on
// the count: on any number of threads they are exactly those of one
// deflate() call with FLUSH_FINISH over the whole input (a stream's,
// however it is written).  The hooks are still called from the calling
// thread only (each thread's own small record comes from the C++ runtime).
// Memory with threads is bounded by their count, never by the input: about
// 3.2 MiB per worker and 4.3 MiB besides with the default window and
// memory level (a smaller window or memory level takes less).  The
// one-call functions compress inputs under 512 KiB on the calling thread,
// and a stream goes on on the calling thread after an explicit flush
// (flush::partial, sync or full).
//
// Decompressing: decompress(), decompress_into() and the decompressing
// streams, when their options' `threads` asks for more than one and the
// input reaches 1 MiB (a stream: 1.25 MiB, see below).  The
// compressed data is cut into chunks of 1 MiB; workers decode each from a
// block boundary they find in it, not knowing the history before it, and
// the calling thread confirms each chunk where the previous one's
// decoding arrives, fills in the history, checks the CRC-32 or Adler-32
// and lengths from the chunks' checksums and hands the bytes out in
// order.  A wrong guess costs time, never correctness: the bytes are
// those of one thread, and so is a failure, found where one thread finds
// it, with the bytes before it and the same text (the rest of the stream
// is then decoded on the calling thread).  Workers live as long as the
// call or the stream and are stopped and joined before it returns or is
// destroyed.  The hooks are called from the calling thread only.  Memory
// is bounded by the count, never by the data: about 11 MiB per worker
// and 35 MiB besides (196 MiB on 15 threads), and a stream holds the
// decoded bytes not yet read besides, at most a few chunks' worth.  A
// stream reads its first 1.25 MiB of compressed data before it gives any
// byte, and one that ends before then is decoded on the calling thread,
// with the memory of one engine and 2.5 MiB.  A decompressor engine
// (the class below) always decodes on the calling thread.
//
// A shared pool.  A plim::worker_pool, given as the options' `pool`, lends
// its threads to the work on threads instead of each call or stream
// starting its own: compression (levels 4-9, and level 0 in one call) and
// decoding alike, any number of calls and streams at once from any
// threads.  `threads` then counts the pool's threads a call may use, 0
// meaning the pool's size: it takes at most min(threads, pool size), and
// only the threads free when it starts its workers (a compressing stream:
// once its first 330 KiB are in; a decompressing stream: when made; a
// call: as it begins), which it keeps until it ends (a stream: until
// closed or destroyed).  It never waits for one: with none free, it runs
// on the calling thread.  So calls sharing a pool never wait for one
// another's work, whatever holds its threads (an idle open stream
// included), and the bytes, checks and failures are the same as without
// a pool, on any count of threads.  The pool must outlive the work using
// it.
//
// Progress and cancellation.  The one-call functions and the streams, on
// one thread or many, report the bytes taken and given to the options'
// `progress` as they go, and ask their `stop` (a copy of a
// std::stop_token, say) before they start and after each piece of work:
// once it says stop, the call fails with errc::cancelled ("operation
// cancelled") within a piece of work (about 16 KiB of output on one
// thread; a segment or a chunk on threads), its workers stopped and joined
// and its memory given back, and a stream fails so from then on, left
// unfinished.  Both are called on the calling thread only; a stop may be
// asked from any thread, or from the progress callback itself.  Without
// them the work goes as before, at the same speed.  Level 0 on threads in
// one call copies its blocks at memory speed: it asks before the copy and
// reports once after it.
//
// Bytes.  For the same input and settings the compressed bytes are those of
// the C interface, however the input is handed over: a wrapped or raw
// stream from compress() equals what one deflate() call with FLUSH_FINISH
// writes, and a gzip stream carries that raw data between its header and
// trailer.
//
// With the C interface.  libplimcxx holds its own copy of the engines and
// exports only names in namespace plim, so a program may link it beside
// libplim (for plim.h) without either seeing the other's symbols; the two
// share no state.  A stream made by one is decoded by the other, of course.
#ifndef PLIM_HPP
#define PLIM_HPP

// The interface is made of std::span, concepts and designated
// initialisers: under an older standard one clear error, not hundreds.
#if __cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#error "plim.hpp needs C++20 or later (std::span, concepts): compile with -std=c++20"
#else

#include "plim_buffers.hpp"
#include "plim_streams.hpp"

#endif  // C++20
#endif  // PLIM_HPP
