// Moving prepared entries into the submission ring and handing them to the kernel.
#pragma once

#include <linux/io_uring.h>

#include <atomic>
#include <cstdint>

#include "kernel/ring/kernel_ring.h"
#include "native/native_error.h"

namespace uring {

// Whether a flush needs io_uring_enter, and with which flags.
struct EnterDecision {
  bool make_call;
  unsigned flags;
  friend bool operator==(const EnterDecision&, const EnterDecision&) = default;
};

// The flush decision, apart from making the call. `sq_flags` is the kernel's SQ flags
// word as read now; `reread_sq_flags()` reads it again after a full fence, which only a
// ring with a polling thread needs. With the module's own rings (no setup flags) the
// call is always made: with no flags, or IORING_ENTER_GETEVENTS while the kernel holds
// overflowed completions, so that it flushes them.
template <class RereadSqFlags>
EnterDecision decide_flush(std::uint32_t setup_flags, std::uint32_t features,
                           std::uint32_t sq_flags, RereadSqFlags reread_sq_flags) {
  const bool overflow = sq_flags & IORING_SQ_CQ_OVERFLOW;
  const bool needs_flush = overflow && (features & IORING_FEAT_NODROP);
  unsigned flags = (overflow || (setup_flags & IORING_SETUP_IOPOLL)) ? IORING_ENTER_GETEVENTS : 0;
  if (setup_flags & IORING_SETUP_SQPOLL) {
    if (reread_sq_flags() & IORING_SQ_NEED_WAKEUP) {
      flags |= IORING_ENTER_SQ_WAKEUP;
    } else if (!needs_flush) {
      // The polling thread is awake and takes the entries by itself.
      return {false, flags};
    }
  }
  return {true, flags};
}

// Hands every queued entry to the kernel; the kernel's count is of no use to callers.
// Never waits for completions (min_complete 0) and never retries.
Result<void> flush_submissions(const KernelRing& ring);

// Copies `entry` into the next free slot and publishes it. The caller made sure there
// is room.
inline void queue_entry(const SubmissionQueue& sq, const io_uring_sqe& entry) {
  const std::uint32_t tail = sq.load_tail();
  sq.slot(tail) = entry;
  sq.publish_tail(tail + 1);
}

// Both entries become visible to the kernel with one tail store, in order, so the
// kernel links the second to the first.
inline void queue_entry_pair(const SubmissionQueue& sq, const io_uring_sqe& first,
                             const io_uring_sqe& second) {
  const std::uint32_t tail = sq.load_tail();
  sq.slot(tail) = first;
  sq.slot(tail + 1) = second;
  sq.publish_tail(tail + 2);
}

// Flushes once to make room for `count` entries, and reports "submission queue full"
// when the kernel still has not taken enough.
Result<void> flush_for_room(const KernelRing& ring, std::uint32_t count);

// Makes room for `count` entries; a system call only when fewer are free.
inline Result<void> reserve_entries(const KernelRing& ring, std::uint32_t count) {
  if (ring.sq().free_entries() >= count) [[likely]] return {};
  return flush_for_room(ring, count);
}

}  // namespace uring
