// The Ring class: its instances, its type object and the entry sequence of every call.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "ring/ring_state.h"

namespace uring {

struct RingObject {
  PyObject_HEAD
  // Constructed in place once the kernel resources exist; destroyed only by the owner.
  alignas(RingState) unsigned char state_storage[sizeof(RingState)];
  // 0 free, -1 borrowed by a running method, n > 0 shared by n getters or drains.
  std::atomic<std::int64_t> borrow_flag;
  std::uint64_t owner_thread;

  RingState& state() { return *std::launder(reinterpret_cast<RingState*>(state_storage)); }
};

// The Ring type, built once per process on first use; a borrowed reference, or null
// with RuntimeError "An error occurred while initializing class Ring" set.
PyObject* ring_type();

}  // namespace uring
