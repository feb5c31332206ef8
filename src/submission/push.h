// Queuing prepared entries for the operations, with the rollback of a failed push.
#pragma once

#include <linux/io_uring.h>

#include <cstdint>
#include <variant>

#include "ring/ring_state.h"

namespace uring {

// Queues `entry`, whose record the caller stored under `user_data`. A full ring is
// flushed once; when that fails or leaves no room, the record is removed and released
// and the error returned.
Result<std::uint64_t> push_sqe(RingState& ring, const io_uring_sqe& entry,
                               std::uint64_t user_data);

// Queues a linked pair, both entries or neither. The caller removes the two records
// when it fails.
Result<void> push_sqe_pair(const KernelRing& ring, const io_uring_sqe& first,
                           const io_uring_sqe& second);

// Stores `op` under `user_data` and pushes `entry`, whose addresses point into the op's
// heap memory (which stays put when the record moves into the table).
Result<std::uint64_t> store_and_push(RingState& ring, std::uint64_t user_data, PendingOp op,
                                     const io_uring_sqe& entry);

// Ring.submit(): hands everything queued to the kernel.
Result<std::monostate> submit(RingState& ring);

}  // namespace uring
