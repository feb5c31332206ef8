#include "ring/ring_state.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <csignal>

#include "ring/io_uring_syscalls.h"
#include "submission/descriptor_entries.h"
#include "submission/submission_queue.h"

namespace uring {

Result<RingState> RingState::create(std::uint32_t entries) {
  auto ring = KernelRing::create(entries);
  if (!ring) return std::unexpected(ring.error());

  UniqueFd event_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (event_fd.get() < 0) return std::unexpected(NativeError::system(errno));

  // Locals are released in reverse order on the way out: the eventfd, then the ring.
  const std::int32_t registered_fd = event_fd.get();
  if (sys::io_uring_register(ring->fd(), IORING_REGISTER_EVENTFD, &registered_fd, 1) < 0) {
    return std::unexpected(NativeError::system(errno));
  }

  io_uring_rsrc_register sparse{};
  sparse.nr = direct_descriptor_slots;
  sparse.flags = IORING_RSRC_REGISTER_SPARSE;
  // A kernel without sparse tables still gives a working ring, only without slots.
  const bool slots_registered =
      sys::io_uring_register(ring->fd(), IORING_REGISTER_FILES2, &sparse, sizeof sparse) >= 0;

  return RingState(std::move(*ring), std::move(event_fd),
                   slots_registered ? direct_descriptor_slots : 0);
}

RingState::~RingState() {
  const bool kernel_done = await_completions_for_teardown(ring, pending.size());
  eventfd.reset();
  ring.close();
  read_buffers.release_all();
  if (kernel_done) {
    pending.release_all();
  } else {
    // The kernel may still write into these buffers: keeping them is the only safe
    // choice once it refused to wait.
    new PendingTable(std::move(pending));
  }
}

namespace {

// Completions posted so far are consumed unread; returns how many.
std::uint32_t discard_completions(const CompletionQueue& cq) {
  const std::uint32_t head = cq.load_head();
  const std::uint32_t tail = cq.load_tail();
  cq.publish_head(tail);
  return tail - head;
}

unsigned teardown_enter_flags(const KernelRing& ring) {
  unsigned flags = IORING_ENTER_GETEVENTS;
  if (ring.params().flags & IORING_SETUP_SQPOLL) {
    // Orders the tail stores before the read of the wakeup flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ring.sq().load_flags() & IORING_SQ_NEED_WAKEUP) flags |= IORING_ENTER_SQ_WAKEUP;
  }
  return flags;
}

// One pass: submit what is queued and wait for at least one completion, for at most a
// second where the kernel supports a timeout. Returns 0, or the failing errno.
int enter_and_wait(const KernelRing& ring) {
  const unsigned flags = teardown_enter_flags(ring);
  const std::uint32_t to_submit = ring.sq().queued();
  int result;
  if (ring.params().features & IORING_FEAT_EXT_ARG) {
    __kernel_timespec one_second{.tv_sec = 1, .tv_nsec = 0};
    io_uring_getevents_arg wait{};
    wait.sigmask_sz = _NSIG / 8;
    wait.ts = reinterpret_cast<std::uintptr_t>(&one_second);
    result = sys::io_uring_enter(ring.fd(), to_submit, 1, flags | IORING_ENTER_EXT_ARG, &wait,
                                 sizeof wait);
  } else {
    result = sys::io_uring_enter(ring.fd(), to_submit, 1, flags, nullptr,
                                 sys::enter_sigset_size);
  }
  return result < 0 ? errno : 0;
}

}  // namespace

bool await_completions_for_teardown(const KernelRing& ring, std::uint64_t expected) {
  while (expected > 0) {
    const int error = enter_and_wait(ring);
    if (error != 0 && error != EINTR && error != ETIME) return false;
    const std::uint32_t arrived = discard_completions(ring.cq());
    if (arrived >= expected) return true;
    expected -= arrived;
    if (error == ETIME && arrived == 0 && ring.sq().free_entries() > 0) {
      // A quiet second: something may never complete (a read from a silent pipe).
      // Cancel all that is outstanding; the cancel posts a completion of its own.
      queue_entry(ring.sq(), cancel_sqe(0, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL));
      ++expected;
    }
  }
  return true;
}

}  // namespace uring
