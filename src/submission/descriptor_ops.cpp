#include "submission/descriptor_ops.h"

#include "kernel/submission/descriptor_entries.h"
#include "submission/push.h"

namespace uring {
namespace {

// These operations lend the kernel no memory; the empty record still makes them count
// in inflight, be waited for at teardown and be found by reap().
EmptyOp no_parts() { return {}; }

}  // namespace

Result<std::uint64_t> submit_close(RingState& ring, std::int32_t fd) {
  return submit_one(ring, no_parts,
                    [&](std::uint64_t user_data, EmptyOp&) { return close_sqe(user_data, fd); });
}

Result<std::uint64_t> submit_fsync(RingState& ring, std::int32_t fd, bool datasync) {
  return submit_one(ring, no_parts, [&](std::uint64_t user_data, EmptyOp&) {
    return fsync_sqe(user_data, fd, datasync);
  });
}

Result<std::uint64_t> submit_ftruncate(RingState& ring, std::int32_t fd, std::uint64_t len) {
  return submit_one(ring, no_parts, [&](std::uint64_t user_data, EmptyOp&) {
    return ftruncate_sqe(user_data, fd, len);
  });
}

Result<std::uint64_t> submit_cancel(RingState& ring, std::uint64_t target) {
  return submit_one(ring, no_parts, [&](std::uint64_t user_data, EmptyOp&) {
    return cancel_sqe(user_data, target);
  });
}

}  // namespace uring
