// How a teardown cancels operations that stay silent. Pure, so that the fallback for
// kernels older than this one can be tried without them.
#pragma once

#include <linux/io_uring.h>

#include <cerrno>
#include <cstdint>

#include "kernel/submission/descriptor_entries.h"

namespace uring {

// The user_data of the teardown's own cancels. The ring issues user_data from 1, so no
// operation of the caller carries it.
inline constexpr std::uint64_t teardown_user_data = 0;

enum class TeardownCancel : std::uint8_t {
  any,   // one entry cancelling every outstanding operation
  each,  // one entry per outstanding user_data
};

// The way to cancel after a teardown cancel completed with `result`. Kernels before 5.19
// refuse the match-anything cancel with EINVAL; cancelling each user_data works on all.
constexpr TeardownCancel next_teardown_cancel(TeardownCancel current, std::int32_t result) {
  if (current == TeardownCancel::any && result == -EINVAL) return TeardownCancel::each;
  return current;
}

inline io_uring_sqe teardown_cancel_any_sqe() {
  return cancel_sqe(teardown_user_data, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
}

inline io_uring_sqe teardown_cancel_one_sqe(std::uint64_t target) {
  return cancel_sqe(teardown_user_data, target);
}

}  // namespace uring
