// A `bytes` argument whose type has been checked, borrowed for the duration of a call.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace uring {

class ArgReader;

// Only the argument reader fills one, after PyBytes_Check, so whoever holds a non-empty
// handle may use the bytes object's buffer without checking again. The caller keeps the
// object alive for the call; an operation that lends it to the kernel takes its own
// reference.
class CheckedBytes {
 public:
  CheckedBytes() = default;  // empty: refers to nothing
  // `object` checked here, for callers that take no Python arguments (the ring's seam):
  // empty when it is no bytes object.
  static CheckedBytes of(PyObject* object) {
    return PyBytes_Check(object) ? CheckedBytes(object) : CheckedBytes();
  }
  PyObject* get() const { return object_; }
  std::uint64_t address() const {
    return reinterpret_cast<std::uintptr_t>(PyBytes_AS_STRING(object_));
  }
  std::uint64_t size() const { return static_cast<std::uint64_t>(PyBytes_GET_SIZE(object_)); }

 private:
  friend class ArgReader;
  explicit CheckedBytes(PyObject* bytes) : object_(bytes) {}
  PyObject* object_ = nullptr;
};

}  // namespace uring
