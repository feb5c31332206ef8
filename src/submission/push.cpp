#include "submission/push.h"

#include "submission/submission_queue.h"

namespace uring {

Result<std::uint64_t> push_sqe(RingState& ring, const io_uring_sqe& entry,
                               std::uint64_t user_data) {
  if (auto room = reserve_entries(ring.ring, 1); !room) [[unlikely]] {
    ring.pending.remove(user_data);
    return std::unexpected(room.error());
  }
  queue_entry(ring.ring.sq(), entry);
  return user_data;
}

Result<void> push_sqe_pair(const KernelRing& ring, const io_uring_sqe& first,
                           const io_uring_sqe& second) {
  if (auto room = reserve_entries(ring, 2); !room) return room;
  queue_entry_pair(ring.sq(), first, second);
  return ok();
}

Result<std::uint64_t> store_and_push(RingState& ring, std::uint64_t user_data, PendingOp op,
                                     const io_uring_sqe& entry) {
  ring.pending.insert(user_data, std::move(op));
  return push_sqe(ring, entry, user_data);
}

Result<std::monostate> submit(RingState& ring) {
  if (auto flushed = flush_submissions(ring.ring); !flushed) {
    return std::unexpected(flushed.error());
  }
  return std::monostate{};
}

}  // namespace uring
