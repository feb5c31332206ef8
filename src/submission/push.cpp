#include "submission/push.h"

#include "kernel/submission_queue.h"

namespace uring {

Result<void> push_sqe_pair(const KernelRing& ring, const io_uring_sqe& first,
                           const io_uring_sqe& second) {
  if (auto room = reserve_entries(ring, 2); !room) return room;
  queue_entry_pair(ring.sq(), first, second);
  return ok();
}

Result<std::monostate> submit(RingState& ring) {
  if (auto flushed = flush_submissions(ring.ring); !flushed) {
    return std::unexpected(flushed.error());
  }
  return std::monostate{};
}

}  // namespace uring
