// Owning and borrowed handles for PyObject pointers.
//
// OwnedRef holds one strong reference and releases it when it goes; BorrowedRef is a
// plain view that never touches the count. Keeping them as different types means an
// early return can neither leak a reference nor release one it never owned.
#pragma once

#include <Python.h>

#include <utility>
#include <vector>

#include "native/native_memory.h"

namespace uring {

class BorrowedRef {
 public:
  constexpr BorrowedRef() = default;
  constexpr explicit BorrowedRef(PyObject* object) : object_(object) {}
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

class OwnedRef {
 public:
  constexpr OwnedRef() = default;
  // Takes over a new reference (the result of an object-creating call).
  static OwnedRef steal(PyObject* object) { return OwnedRef(object); }
  // Takes a new reference to an object somebody else owns.
  static OwnedRef incref(PyObject* object) {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  // A reference to None. None is immortal, so, as with Py_RETURN_NONE, its count is left
  // alone, and releasing the reference changes nothing.
  static OwnedRef none() { return OwnedRef(Py_None); }

  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    OwnedRef(std::move(other)).swap(*this);
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller, who becomes responsible for it.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit OwnedRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Strong references in order, as a vectored write keeps them.
using OwnedRefList = std::vector<OwnedRef, AbortingAllocator<OwnedRef>>;

}  // namespace uring
