// Clearing the eventfd that the kernel signals for every completion.
#pragma once

#include <variant>

#include "ring/ring_state.h"

namespace uring {

// Ring.drain_eventfd(): reads until a read returns anything other than 8 bytes.
Result<std::monostate> drain_eventfd(const RingState& ring);

}  // namespace uring
