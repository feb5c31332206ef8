#include "kernel/descriptor_entries.h"
#include "submission/operations.h"
#include "submission/push.h"

namespace uring {

// These operations lend the kernel no memory; the empty record still makes them count
// in inflight, be waited for at teardown and be found by reap().
Result<std::uint64_t> submit_close(RingState& ring, std::int32_t fd) {
  const std::uint64_t user_data = ring.take_user_data();
  return store_and_push(ring, user_data, EmptyOp{}, close_sqe(user_data, fd));
}

Result<std::uint64_t> submit_fsync(RingState& ring, std::int32_t fd, bool datasync) {
  const std::uint64_t user_data = ring.take_user_data();
  return store_and_push(ring, user_data, EmptyOp{}, fsync_sqe(user_data, fd, datasync));
}

Result<std::uint64_t> submit_ftruncate(RingState& ring, std::int32_t fd, std::uint64_t len) {
  const std::uint64_t user_data = ring.take_user_data();
  return store_and_push(ring, user_data, EmptyOp{}, ftruncate_sqe(user_data, fd, len));
}

Result<std::uint64_t> submit_cancel(RingState& ring, std::uint64_t target) {
  const std::uint64_t user_data = ring.take_user_data();
  return store_and_push(ring, user_data, EmptyOp{}, cancel_sqe(user_data, target));
}

}  // namespace uring
