// The result ints of failed operations, made once per ring.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

#include "python/py_ref.h"

namespace uring {

// Results from 0 to 256 are the interpreter's own cached ints, but every -errno would be
// a fresh allocation, and a batch of failures (closing what is already closed, cancelled
// reads) has the same few values over and over. An int is immutable, so the tuples may
// share one.
class ResultInts {
 public:
  // The int of `result`, or an empty ref with the exception set.
  OwnedRef make(std::int32_t result) {
    if (result >= 0 || result < -kept_count) return OwnedRef::steal(PyLong_FromLong(result));
    OwnedRef& kept = negative_[static_cast<std::size_t>(-result - 1)];
    if (!kept) kept = OwnedRef::steal(PyLong_FromLong(result));
    return OwnedRef::incref(kept.get());
  }

 private:
  // Past the largest errno Linux defines (133).
  static constexpr std::int32_t kept_count = 160;
  std::array<OwnedRef, kept_count> negative_;
};

}  // namespace uring
