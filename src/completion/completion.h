// Turning completions into Python values, and clearing the eventfd.
#pragma once

#include <Python.h>

#include <cstddef>
#include <variant>

#include "python/py_ref.h"
#include "ring/ring_state.h"

namespace uring {

// Ring.reap(): every posted completion as a (user_data, result, payload) tuple, in ring
// order. The completion ring is handed back to the kernel before any object is made.
// A failure is the panic of a null object; the records of every consumed completion are
// released either way.
Result<OwnedRef> reap(RingState& ring);

// The 13-tuple of a statx buffer the kernel filled. On failure the interpreter's
// exception is set and nothing made is kept.
Result<OwnedRef> statx_tuple(const std::byte* buffer);

// Ring.drain_eventfd(): reads until a read returns anything other than 8 bytes.
Result<std::monostate> drain_eventfd(const RingState& ring);

}  // namespace uring
