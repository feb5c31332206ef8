// The operations on ordinary descriptors that lend the kernel no memory. Each takes
// converted arguments and has the shape of submit_one (push.h).
#pragma once

#include <cstdint>

#include "ring/ring_state.h"

namespace uring {

Result<std::uint64_t> submit_close(RingState& ring, std::int32_t fd);
Result<std::uint64_t> submit_fsync(RingState& ring, std::int32_t fd, bool datasync);
Result<std::uint64_t> submit_ftruncate(RingState& ring, std::int32_t fd, std::uint64_t len);
Result<std::uint64_t> submit_cancel(RingState& ring, std::uint64_t target);

}  // namespace uring
