// What every part of the extension shares: borrowing a caller's buffer,
// building a bytes object in place, leaving the interpreter lock for engine
// work, and the faults that become Python exceptions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace plim::python {

// What went wrong, and so which Python exception it becomes (see
// faults.cpp).  Thrown anywhere in the extension, with or without the
// interpreter lock; converted once the lock is held again.
enum class fault_kind {
  bad_gzip,   // plim.BadGzipFile: not gzip, a bad header, CRC or length
  data,       // plim.error: damaged data of the other formats, trailing data
  limit,      // plim.error: more output than the limit allows
  truncated,  // EOFError: the data ended inside a stream
  finished,   // EOFError: data after the end of a Decompressor's stream
  usage,      // ValueError: a bad argument or a call the state forbids
  memory,     // MemoryError
};

struct fault : std::exception {
  fault(fault_kind k, std::string t) : kind(k), text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  fault_kind kind;
  std::string text;
};

[[noreturn]] inline void fail(fault_kind kind, std::string text) {
  throw fault{kind, std::move(text)};
}

// The standard message for data that stops inside a stream.
inline constexpr const char* TEXT_ENDED_EARLY =
    "Compressed file ended before the end-of-stream marker was reached";

// A contiguous buffer of any exporter (bytes, bytearray, memoryview, array,
// mmap...), held without a copy for as long as this object lives.  Made and
// destroyed with the interpreter lock held.
class input_buffer {
 public:
  input_buffer() = default;
  explicit input_buffer(PyObject* object, bool writable = false);
  input_buffer(input_buffer&& other) noexcept : view_(other.view_), held_(other.held_) {
    other.held_ = false;
  }
  input_buffer& operator=(input_buffer&& other) noexcept {
    if (this != &other) {
      release();
      view_ = other.view_;
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  input_buffer(const input_buffer&) = delete;
  input_buffer& operator=(const input_buffer&) = delete;
  ~input_buffer() { release(); }

  std::span<const std::byte> bytes() const noexcept {
    return {static_cast<const std::byte*>(view_.buf),
            held_ ? static_cast<std::size_t>(view_.len) : 0};
  }
  std::span<std::byte> writable() const noexcept {
    return {static_cast<std::byte*>(view_.buf), held_ ? static_cast<std::size_t>(view_.len) : 0};
  }
  bool held() const noexcept { return held_; }
  void release() noexcept {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A bytes object filled in place and resized as it grows: its memory is
// reallocated (for large sizes, remapped, not copied), and never copied
// into another object.  Made, grown and taken with the interpreter lock.
class output_bytes {
 public:
  explicit output_bytes(std::size_t capacity);
  output_bytes(const output_bytes&) = delete;
  output_bytes& operator=(const output_bytes&) = delete;
  ~output_bytes() { Py_XDECREF(object_); }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::span<std::byte> room() noexcept { return {data() + size_, capacity_ - size_}; }
  std::byte* data() noexcept { return reinterpret_cast<std::byte*>(PyBytes_AS_STRING(object_)); }
  void commit(std::size_t n) noexcept { size_ += n; }
  void append(std::span<const std::byte> bytes);
  void reserve(std::size_t capacity);
  // The bytes object, cut to size; this object is empty afterwards.
  PyObject* take();

 private:
  PyObject* object_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Leaves the interpreter lock for as long as it lives, so other Python
// threads run while the engines work; relock() takes it back for a moment
// (growing an output_bytes, say).
class unlocked {
 public:
  unlocked() noexcept : state_(PyEval_SaveThread()) {}
  unlocked(const unlocked&) = delete;
  unlocked& operator=(const unlocked&) = delete;
  ~unlocked() { PyEval_RestoreThread(state_); }

  template <class F>
  void relock(F&& f) {
    struct again {
      unlocked& u;
      explicit again(unlocked& owner) : u(owner) { PyEval_RestoreThread(u.state_); }
      ~again() { u.state_ = PyEval_SaveThread(); }
    } held(*this);
    f();
  }

 private:
  PyThreadState* state_;
};

// Holds an object's mutex.  Entered with the interpreter lock held: when
// another thread has the mutex (and is perhaps working without the
// interpreter lock) the wait happens without it, so neither thread blocks
// the other for good.
class object_lock {
 public:
  explicit object_lock(std::mutex& mutex) : lock_(mutex, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      unlocked u;
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace plim::python
