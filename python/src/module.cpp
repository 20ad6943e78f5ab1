// plim._plim: the engines of the plim package.  The Python layer (plim/)
// holds the public calls and their documentation; this module does the
// work, without the interpreter lock.
#include <pybind11/pybind11.h>

#include <plim.hpp>

#include "module.h"
#include "py_support.h"

namespace py = pybind11;

namespace plim::python {

namespace {

// Below this many bytes a checksum costs less than leaving the interpreter
// lock and taking it back.
constexpr std::size_t CHECKSUM_UNLOCKED_MIN = 16 * 1024;

template <std::uint32_t (*Sum)(std::span<const std::byte>, std::uint32_t) noexcept>
std::uint32_t checksum(py::buffer data, py::int_ value) {
  const std::uint32_t start = static_cast<std::uint32_t>(PyLong_AsUnsignedLongMask(value.ptr()));
  if (PyErr_Occurred()) throw py::error_already_set();
  const input_buffer input(data.ptr());
  if (input.bytes().size() < CHECKSUM_UNLOCKED_MIN) return Sum(input.bytes(), start);
  unlocked u;
  return Sum(input.bytes(), start);
}

}  // namespace

}  // namespace plim::python

PYBIND11_MODULE(_plim, m) {
  using namespace plim::python;
  m.doc() = "The engines of the plim package (private: use plim).";
  defineFaults(m);
  defineInflation(m);
  defineDeflation(m);
  m.def("crc32", &checksum<plim::crc32>, py::arg("data"), py::arg("value") = 0,
        "crc32(data, value=0) -> int\n\n"
        "The CRC-32 of data (any bytes-like object), going on from value, the CRC-32 of\n"
        "the data before it: crc32(b + c) == crc32(c, crc32(b)).  An unsigned 32-bit int.");
  m.def("adler32", &checksum<plim::adler32>, py::arg("data"), py::arg("value") = 1,
        "adler32(data, value=1) -> int\n\n"
        "The Adler-32 of data (any bytes-like object), going on from value, the Adler-32\n"
        "of the data before it: adler32(b + c) == adler32(c, adler32(b)).  An unsigned\n"
        "32-bit int.");
  m.attr("library_version") = std::string(plim::version());
}
