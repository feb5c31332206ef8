// Turning posted completions into Python values.
#pragma once

#include "python/py_ref.h"
#include "ring/ring_state.h"
#include "seam/ring_seam.h"

namespace uring {

// Ring.reap(): every posted completion as a (user_data, result, payload) tuple, in ring
// order. The completion ring is handed back to the kernel before any object is made.
// A failure is the panic of a null object; the records of every consumed completion are
// released either way.
Result<OwnedRef> reap(RingState& ring);

// The same completions without their tuples, for the native seam: at most `capacity`
// of them leave the completion ring, into `out`, each with its payload as reap() makes
// it (a new reference) but for a short read's, which is its buffer shrunk in place
// rather than a copy; the count taken. On failure none is left to the caller and the
// records of all taken are released.
Result<std::uint32_t> reap_into(RingState& ring, seam::Completion* out, std::uint32_t capacity);

}  // namespace uring
