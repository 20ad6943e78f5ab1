// Compression for Python: the one call, and the object behind both
// Compressor and the gzip file writer.
//
// Both are the library's own calls: plim::compress for the one call and a
// plim::compress_ostream for the object, so the DEFLATE data is the
// library's byte for byte, on any number of threads.  A gzip member in the
// standard module's header (its OS byte and XFL, a time and a name of the
// caller's) is that raw data between a header the caller gives and the
// trailer made here.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <streambuf>
#include <string>

#include <plim.hpp>

#include "decoder.h"
#include "module.h"
#include "py_support.h"

namespace py = pybind11;

namespace plim::python {

namespace {

plim::format libraryFormat(stream_format f) {
  return f == stream_format::gzip      ? plim::format::gzip
         : f == stream_format::wrapped ? plim::format::wrapped
                                       : plim::format::raw;
}

unsigned threadCount(long long threads) {
  if (threads < 0) fail(fault_kind::usage, "threads must not be negative");
  return static_cast<unsigned>(std::min<long long>(threads, std::numeric_limits<unsigned>::max()));
}

[[noreturn]] void failFrom(std::error_code code, const char* message) {
  if (code == plim::errc::memory_error) fail(fault_kind::memory, "");
  if (code == plim::errc::stream_error) fail(fault_kind::usage, message);
  fail(fault_kind::data, message);
}

void store32(std::byte* out, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

// compress(data, level, format, threads, header): with a header (gzip
// only), the member is header + raw data + trailer; without, the library's
// stream in that format.
py::object compressWhole(py::buffer data, int level, const std::string& format_name,
                         long long threads, py::object header) {
  stream_format format = formatNamed(format_name, false);
  input_buffer input(data.ptr());
  input_buffer head;
  if (!header.is_none()) {
    if (format != stream_format::gzip) fail(fault_kind::usage, "a header is for gzip only");
    head = input_buffer(header.ptr());
    format = stream_format::raw;
  }
  plim::compress_options o;
  o.format = libraryFormat(format);
  o.level = level;
  o.threads = threadCount(threads);
  const std::span<const std::byte> in = input.bytes();
  std::optional<plim::result<std::vector<std::byte>>> packed;
  std::uint32_t crc = 0;
  {
    unlocked u;
    packed.emplace(plim::compress(in, o, std::nothrow));
    if (head.held()) crc = plim::crc32(in);
  }
  if (!*packed) failFrom(packed->error(), packed->message());
  const std::vector<std::byte>& body = packed->value();
  const std::size_t head_size = head.bytes().size();
  const std::size_t tail_size = head.held() ? 8 : 0;
  output_bytes out(head_size + body.size() + tail_size);
  out.append(head.bytes());
  out.append(body);
  if (head.held()) {
    std::byte tail[8];
    store32(tail, crc);
    store32(tail + 4, static_cast<std::uint32_t>(in.size()));
    out.append(tail);
  }
  return py::reinterpret_steal<py::object>(out.take());
}

// Collects what the compressing stream writes, for the caller to take.
class byte_sink : public std::streambuf {
 public:
  std::string taken;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      taken.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char_type* s, std::streamsize n) override {
    taken.append(s, static_cast<std::size_t>(n));
    return n;
  }
};

plim::compress_options streamOptions(int level, stream_format format, long long threads,
                                     std::span<const std::byte> dictionary, const std::string& name,
                                     std::uint32_t mtime) {
  plim::compress_options o;
  o.format = libraryFormat(format);
  o.level = level;
  o.threads = threadCount(threads);
  o.dictionary = dictionary;
  o.name = name;
  o.mtime = mtime;
  return o;
}

class deflater {
 public:
  deflater(int level, const std::string& format_name, long long threads, py::object dictionary,
           py::bytes name, std::uint32_t mtime)
      : deflater(level, formatNamed(format_name, false), threads, bytesOf(dictionary),
                 std::string(name), mtime) {}

  py::object compress(py::buffer data) {
    object_lock lock(mutex_);
    if (finished_) fail(fault_kind::usage, "compress() after the stream was finished");
    input_buffer input(data.ptr());
    const std::span<const std::byte> in = input.bytes();
    if (!in.empty()) {
      unlocked u;
      run([&] {
        stream_.write(reinterpret_cast<const char*>(in.data()),
                      static_cast<std::streamsize>(in.size()));
      });
      crc_ = plim::crc32(in, crc_);
      size_ += in.size();
    }
    return take();
  }

  // mode: 1 partial, 2 sync, 3 full, 4 finish, as in plim.h.
  py::object flush(int mode) {
    object_lock lock(mutex_);
    if (finished_) return py::bytes();
    if (mode < 1 || mode > 4) fail(fault_kind::usage, "unknown flush mode");
    {
      unlocked u;
      run([&] {
        if (mode == 4) {
          stream_.close();
        } else {
          stream_.flush(mode == 1   ? plim::flush::partial
                        : mode == 2 ? plim::flush::sync
                                    : plim::flush::full);
        }
      });
    }
    if (mode == 4) finished_ = true;
    return take();
  }

  std::uint32_t crc() const noexcept { return crc_; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  deflater(int level, stream_format format, long long threads, std::vector<std::byte> dictionary,
           std::string name, std::uint32_t mtime)
      : dictionary_(std::move(dictionary)),
        name_(std::move(name)),
        sink_(&buffer_),
        stream_(sink_, streamOptions(level, format, threads, dictionary_, name_, mtime)) {
    stream_.exceptions(std::ios::badbit);
  }

  static std::vector<std::byte> bytesOf(const py::object& o) {
    if (o.is_none()) return {};
    const input_buffer view(o.ptr());
    return {view.bytes().begin(), view.bytes().end()};
  }

  // Runs f on the stream; a failure fails this object for good.
  template <class F>
  void run(F&& f) {
    if (failed_) fail(fault_kind::usage, "the stream failed before");
    try {
      f();
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  py::object take() {
    py::bytes out(buffer_.taken.data(), buffer_.taken.size());
    buffer_.taken.clear();
    return py::object(std::move(out));
  }

  std::mutex mutex_;
  std::vector<std::byte> dictionary_;
  std::string name_;
  byte_sink buffer_;
  std::ostream sink_;
  plim::compress_ostream stream_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace

void defineDeflation(py::module_& m) {
  m.def("compress", &compressWhole, py::arg("data"), py::arg("level"), py::arg("format"),
        py::arg("threads"), py::arg("header"));
  py::class_<deflater>(m, "_Deflater")
      .def(py::init<int, const std::string&, long long, py::object, py::bytes, std::uint32_t>(),
           py::arg("level"), py::arg("format"), py::arg("threads"), py::arg("dictionary"),
           py::arg("name"), py::arg("mtime"))
      .def("compress", &deflater::compress, py::arg("data"))
      .def("flush", &deflater::flush, py::arg("mode"))
      .def_property_readonly("crc", &deflater::crc)
      .def_property_readonly("size", &deflater::size);
}

}  // namespace plim::python
