// Turning posted completions into Python values.
#pragma once

#include "python/py_ref.h"
#include "ring/ring_state.h"

namespace uring {

// Ring.reap(): every posted completion as a (user_data, result, payload) tuple, in ring
// order. The completion ring is handed back to the kernel before any object is made.
// A failure is the panic of a null object; the records of every consumed completion are
// released either way.
Result<OwnedRef> reap(RingState& ring);

}  // namespace uring
