// A Python object created once per process, on first use, even when several threads
// (or interpreters) ask at the same time; the others wait and share the result.
#pragma once

#include <Python.h>

#include <atomic>

namespace uring {

class OnceObject {
 public:
  // Returns a borrowed reference to the object, creating it with `make` (which returns a
  // new reference or null with an exception set) the first time. A failed creation is
  // not remembered: the next caller tries again.
  template <class Make>
  PyObject* get(Make make) {
    // Acquire: pairs with the creator's release below, so a non-null pointer comes with
    // the object it points to fully built.
    if (PyObject* ready = object_.load(std::memory_order_acquire)) return ready;
    // PyMutex detaches the waiting thread from the interpreter, so a creator that needs
    // the interpreter (or a stop-the-world pause) is never blocked by the waiters.
    PyMutex_Lock(&mutex_);
    // Relaxed: the mutex orders this read after any creator's store, which happened
    // while that creator held it.
    PyObject* object = object_.load(std::memory_order_relaxed);
    if (object == nullptr) {
      object = make();
      // Release: pairs with the acquire load above in other threads; the object is fully
      // built before they can see the pointer.
      if (object != nullptr) object_.store(object, std::memory_order_release);
    }
    PyMutex_Unlock(&mutex_);
    return object;
  }

 private:
  std::atomic<PyObject*> object_{nullptr};
  PyMutex mutex_{};
};

}  // namespace uring
