/*
 * Queues a linked pair whole or not at all, and flushes queued entries on request.
 */
#include "submission/push.h"

namespace uring {

Result<void> push_sqe_pair(RingState& ring, const io_uring_sqe& first, const io_uring_sqe& second) {
  // Room for both is secured before either is written, so a failure leaves no half pair queued.
  if (auto room = reserve_entries(ring.kernel, 2); !room) {
    ring.pending.remove(first.user_data);
    ring.pending.remove(second.user_data);
    return room;
  }
  queue_entry_pair(ring.kernel.sq(), first, second);
  return ok();
}

Result<std::monostate> submit(RingState& ring) {
  if (auto flushed = flush_submissions(ring.kernel); !flushed) {
    return std::unexpected(flushed.error());
  }
  return std::monostate{};
}

}  // namespace uring
