#include "ring/teardown_cancel.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace uring {
namespace {

TEST(TeardownCancel, RefusedMatchAnyFallsBackToEachUserData) {
  EXPECT_EQ(next_teardown_cancel(TeardownCancel::any, -EINVAL), TeardownCancel::each);
}

TEST(TeardownCancel, OtherResultsKeepTheWayOfCancelling) {
  // Found and cancelled, nothing left to cancel, already running, and any count.
  for (const std::int32_t result : {0, -ENOENT, -EALREADY, 3}) {
    EXPECT_EQ(next_teardown_cancel(TeardownCancel::any, result), TeardownCancel::any) << result;
    EXPECT_EQ(next_teardown_cancel(TeardownCancel::each, result), TeardownCancel::each) << result;
  }
  // A refused cancel of one user_data leaves nothing better to fall back to.
  EXPECT_EQ(next_teardown_cancel(TeardownCancel::each, -EINVAL), TeardownCancel::each);
}

TEST(TeardownCancel, EntriesCarryTheTeardownUserData) {
  const io_uring_sqe any = teardown_cancel_any_sqe();
  EXPECT_EQ(any.opcode, IORING_OP_ASYNC_CANCEL);
  EXPECT_EQ(any.user_data, teardown_user_data);
  EXPECT_EQ(any.cancel_flags, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
  EXPECT_EQ(any.fd, -1);

  const io_uring_sqe one = teardown_cancel_one_sqe(77);
  EXPECT_EQ(one.opcode, IORING_OP_ASYNC_CANCEL);
  EXPECT_EQ(one.user_data, teardown_user_data);
  EXPECT_EQ(one.addr, 77u);
  EXPECT_EQ(one.cancel_flags, 0u);
}

}  // namespace
}  // namespace uring
