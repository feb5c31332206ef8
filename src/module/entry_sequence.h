// The steps every call on a Ring goes through, in order: argument matching, the owner
// thread check, the borrow, argument conversion and the body, then the release of the
// borrow on every way out. A body returns a Result; its error becomes the call's one
// exception here, at the boundary.
#pragma once

#include <Python.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "module/arguments.h"
#include "module/errors.h"
#include "module/ring_class.h"
#include "module/thread_identity.h"

namespace uring {

inline bool check_owner_thread(RingObject* ring,
                               std::source_location where = std::source_location::current()) {
  const std::uint64_t caller = current_thread_id();
  if (caller == ring->owner_thread) [[likely]] return true;
  char message[160];
  std::snprintf(message, sizeof message,
                "assertion `left == right` failed: _uring::Ring is unsendable, but sent to "
                "another thread\n  left: %" PRIu64 "\n right: %" PRIu64,
                caller, ring->owner_thread);
  raise_native_error(NativeError::panic(message, where));
  return false;
}

// Holds one borrow of a Ring for the duration of a call.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(RingObject* ring) : ring_(ring) {
    std::int64_t expected = 0;
    // Acquire on success: pairs with the release that ended the previous borrow
    // (exclusive or shared), so its writes to the state are seen. A failed attempt reads
    // nothing through the flag, hence relaxed.
    held_ = ring->borrow_flag.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                                      std::memory_order_relaxed);
    if (!held_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() {
    // Release: this call's writes to the state happen before the next borrow's acquire.
    if (held_) ring_->borrow_flag.store(0, std::memory_order_release);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const { return held_; }

 private:
  RingObject* ring_;
  bool held_;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(RingObject* ring) : ring_(ring) {
    // Relaxed: only a first guess for the exchange below, which checks it again.
    std::int64_t current = ring->borrow_flag.load(std::memory_order_relaxed);
    while (true) {
      if (current == -1) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return;
      }
      // Acquire on success: pairs with the release that ended the last exclusive borrow,
      // so its writes to the state are seen. A failure only refreshes the guess.
      if (ring->borrow_flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
        held_ = true;
        return;
      }
    }
  }
  ~SharedBorrow() {
    // Release: pairs with the acquire of the next exclusive borrow, which must see this
    // reader finished.
    if (held_) ring_->borrow_flag.fetch_sub(1, std::memory_order_release);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const { return held_; }

 private:
  RingObject* ring_;
  bool held_ = false;
};

inline PyObject* to_python(OwnedRef object) { return object.release(); }
inline PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_python(std::pair<std::uint64_t, std::uint64_t> ids) {
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(ids.first),
                       static_cast<unsigned long long>(ids.second));
}
inline PyObject* to_python(std::monostate) { Py_RETURN_NONE; }

template <class T>
PyObject* finish(Result<T>&& result) {
  if (!result) {
    raise_native_error(result.error());
    return nullptr;
  }
  return to_python(std::move(*result));
}

// A method with parameters: `body(RingState&, ArgReader&)` converts its arguments with
// the reader and does the work.
template <const ArgSpec& Spec, class Body>
PyObject* call_with_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, Body body) {
  PyObject* slots[max_parameters];
  if (!match_fastcall(Spec, args, nargs, kwnames, slots)) return nullptr;
  auto* ring = reinterpret_cast<RingObject*>(self);
  if (!check_owner_thread(ring)) return nullptr;
  ExclusiveBorrow borrow(ring);
  if (!borrow) return nullptr;
  ArgReader reader(Spec, slots);
  return finish(body(ring->state(), reader));
}

template <class Borrow, class Body>
PyObject* call_without_arguments(PyObject* self, Body body) {
  auto* ring = reinterpret_cast<RingObject*>(self);
  if (!check_owner_thread(ring)) return nullptr;
  Borrow borrow(ring);
  if (!borrow) return nullptr;
  return finish(body(ring->state()));
}

}  // namespace uring
