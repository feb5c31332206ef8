// Turning completions into Python values, and clearing the eventfd.
#pragma once

#include <Python.h>

#include <cstddef>
#include <variant>

#include "ring/ring_state.h"

namespace uring {

// Ring.reap(): every posted completion as a (user_data, result, payload) tuple, in ring
// order. The completion ring is handed back to the kernel before any object is made.
Result<PyObject*> reap(RingState& ring);

// The 13-tuple of a statx buffer the kernel filled; null with an exception set.
PyObject* statx_tuple(const std::byte* buffer);

// Ring.drain_eventfd(): reads until a read returns anything other than 8 bytes.
Result<std::monostate> drain_eventfd(const RingState& ring);

}  // namespace uring
