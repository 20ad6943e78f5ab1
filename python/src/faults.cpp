// The exceptions of the package, and the translation of the extension's
// faults and of the library's plim::error into them.
#include <pybind11/pybind11.h>

#include <plim.hpp>

#include "module.h"
#include "py_support.h"

namespace py = pybind11;

namespace plim::python {

namespace {

// Both stay null until defineFaults() has run; the raise() overloads read them with no null check,
// so the types must exist before the translator is registered.
PyObject* error_type = nullptr;
PyObject* bad_gzip_type = nullptr;

constexpr const char* ERROR_DOC =
    "Damaged or incomplete compressed data of any format, or output past a limit.\n\n"
    "An OSError, as reading a damaged file is; BadGzipFile, for gzip data,\n"
    "is a kind of it.";
constexpr const char* BAD_GZIP_DOC =
    "Data that is not a valid gzip file: a bad magic number, method, CRC or\n"
    "length, or damaged DEFLATE data inside a member.  An OSError.";

// Sets the Python error indicator and returns; nothing is thrown from here. The PyErr calls need
// the interpreter lock.
void raise(const fault& f) {
  switch (f.kind) {
    case fault_kind::bad_gzip:
      PyErr_SetString(bad_gzip_type, f.text.c_str());
      return;
    case fault_kind::data:
    case fault_kind::limit:
      PyErr_SetString(error_type, f.text.c_str());
      return;
    case fault_kind::truncated:
    case fault_kind::finished:
      PyErr_SetString(PyExc_EOFError, f.text.c_str());
      return;
    case fault_kind::usage:
      PyErr_SetString(PyExc_ValueError, f.text.c_str());
      return;
    case fault_kind::memory:
      // The fault's text is dropped here, so throwers can leave it empty, as failFrom() does.
      PyErr_NoMemory();
      return;
  }
}

void raise(const plim::error& e) {
  switch (static_cast<plim::errc>(e.code().value())) {
    case plim::errc::stream_error:
      PyErr_SetString(PyExc_ValueError, e.what());
      return;
    case plim::errc::memory_error:
      PyErr_NoMemory();
      return;
    case plim::errc::file_error:
      PyErr_SetString(PyExc_OSError, e.what());
      return;
    // A code with no case above lands here and becomes plim.error.
    default:
      PyErr_SetString(error_type, e.what());
      return;
  }
}

}  // namespace

void defineFaults(py::module_& m) {
  error_type = PyErr_NewExceptionWithDoc("plim.error", ERROR_DOC, PyExc_OSError, nullptr);
  if (error_type == nullptr) throw py::error_already_set();
  // Takes error_type as its base, so it has to be created second. A failed CRC check, raised as
  // BadGzipFile, is thus also caught by handlers for plim.error and OSError.
  bad_gzip_type = PyErr_NewExceptionWithDoc("plim.BadGzipFile", BAD_GZIP_DOC, error_type, nullptr);
  if (bad_gzip_type == nullptr) throw py::error_already_set();
  // The module holds them for good: the references above are never dropped.
  m.attr("error") = py::reinterpret_borrow<py::object>(error_type);
  m.attr("BadGzipFile") = py::reinterpret_borrow<py::object>(bad_gzip_type);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception of another type leaves this lambda uncaught, and pybind11 then offers it to
      // the translators registered earlier.
      if (p) std::rethrow_exception(p);
    } catch (const fault& f) {
      raise(f);
    } catch (const plim::error& e) {
      raise(e);
    }
  });
}

}  // namespace plim::python
