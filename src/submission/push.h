// Queuing prepared entries for the operations, with the rollback of a failed push.
#pragma once

#include <linux/io_uring.h>

#include <cstdint>
#include <utility>
#include <variant>

#include "kernel/submission_queue.h"
#include "ring/ring_state.h"

namespace uring {

// Queues `entry`, whose record the caller stored under `user_data`. A full ring is
// flushed once; when that fails or leaves no room, the record is removed and released
// and the error returned.
inline Result<std::uint64_t> push_sqe(RingState& ring, const io_uring_sqe& entry,
                                      std::uint64_t user_data) {
  if (auto room = reserve_entries(ring.ring, 1); !room) [[unlikely]] {
    ring.pending.remove(user_data);
    return std::unexpected(room.error());
  }
  queue_entry(ring.ring.sq(), entry);
  return user_data;
}

// Queues a linked pair, both entries or neither. The caller removes the two records
// when it fails.
Result<void> push_sqe_pair(const KernelRing& ring, const io_uring_sqe& first,
                           const io_uring_sqe& second);

// Stores `op` under `user_data` and pushes `entry`, whose addresses point into the op's
// heap memory (which stays put when the record moves into the table). Inline, so that
// the record is built in its table slot without passing through a PendingOp on the way.
template <class Op>
Result<std::uint64_t> store_and_push(RingState& ring, std::uint64_t user_data, Op&& op,
                                     const io_uring_sqe& entry) {
  ring.pending.insert(user_data, std::forward<Op>(op));
  return push_sqe(ring, entry, user_data);
}

// Ring.submit(): hands everything queued to the kernel.
Result<std::monostate> submit(RingState& ring);

}  // namespace uring
