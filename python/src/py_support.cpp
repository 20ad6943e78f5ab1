// Buffers borrowed from and bytes built for Python.
#include "py_support.h"

#include <algorithm>
#include <cstring>

#include <pybind11/pybind11.h>

namespace plim::python {

input_buffer::input_buffer(PyObject* object, bool writable) {
  // PyBUF_SIMPLE asks for one contiguous run of bytes: any exporter that
  // has it gives it without a copy, others fail with a TypeError.
  if (PyObject_GetBuffer(object, &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0) {
    throw pybind11::error_already_set();
  }
  held_ = true;
}

output_bytes::output_bytes(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 64);
  object_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (object_ == nullptr) throw pybind11::error_already_set();
  capacity_ = capacity;
}

void output_bytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX)) fail(fault_kind::memory, "");
  if (_PyBytes_Resize(&object_, static_cast<Py_ssize_t>(capacity)) != 0) {
    // The object is gone: keep this one whole for its destructor.
    object_ = PyBytes_FromStringAndSize(nullptr, 0);
    size_ = capacity_ = 0;
    PyErr_Clear();
    fail(fault_kind::memory, "");
  }
  capacity_ = capacity;
}

void output_bytes::append(std::span<const std::byte> bytes) {
  // An empty span may have no address, which memcpy must not be given.
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_)
    reserve(std::max(size_ + bytes.size(), capacity_ + capacity_ / 2));
  std::memcpy(data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

PyObject* output_bytes::take() {
  if (size_ != capacity_ && _PyBytes_Resize(&object_, static_cast<Py_ssize_t>(size_)) != 0) {
    object_ = nullptr;
    throw pybind11::error_already_set();
  }
  PyObject* result = std::exchange(object_, nullptr);
  object_ = PyBytes_FromStringAndSize(nullptr, 0);
  size_ = capacity_ = 0;
  return result;
}

}  // namespace plim::python
