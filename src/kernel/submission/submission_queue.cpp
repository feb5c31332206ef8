#include "kernel/submission/submission_queue.h"

#include <cerrno>

#include "kernel/ring/io_uring_syscalls.h"

namespace uring {

Result<void> flush_submissions(const KernelRing& ring) {
  const SubmissionQueue& sq = ring.sq();
  const std::uint32_t to_submit = sq.queued();
  const EnterDecision decision =
      decide_flush(ring.params().flags, ring.params().features, sq.load_flags(), [&sq] {
        // Orders the tail store above before the read of the wakeup flag; the polling
        // thread has the matching fence between clearing the flag and re-reading the tail.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return sq.load_flags();
      });
  if (!decision.make_call) return ok();
  if (sys::io_uring_enter(ring.fd(), to_submit, 0, decision.flags, nullptr,
                          sys::kernel_sigset_size) < 0) {
    return std::unexpected(NativeError::system(errno));
  }
  return ok();
}

Result<void> flush_for_room(const KernelRing& ring, std::uint32_t count) {
  if (auto flushed = flush_submissions(ring); !flushed) return flushed;
  if (ring.sq().free_entries() < count) {
    return std::unexpected(NativeError::detected("submission queue full"));
  }
  return ok();
}

}  // namespace uring
